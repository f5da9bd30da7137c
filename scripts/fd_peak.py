#!/usr/bin/env python3
"""Runs one conversion and prints its peak of open descriptors with its counts.

  fd_peak.py [--nofile N] [--every SECONDS] [--strace] [--said FILE] BIN ARGS...   (ARGS hold --out DIR)

The peak is the most entries /proc/PID/fd held at any sample (every 2 ms by
default; a descriptor opened and closed between two samples is missed, so it is
a lower bound). With --strace the run goes under `strace -f` instead and the peak
is the highest descriptor number returned plus one: descriptors are handed out
lowest first, so that many were open at once (also a lower bound, but it misses
nothing). --nofile sets the soft and hard limit of open descriptors (prlimit);
--said keeps what the run wrote to its standard output and error in FILE.
Prints one line: peak, exit status, items written, failed and skipped (from the
log's run totals), wall seconds.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

LOG = os.path.join("Converted Data", "Detailed Conversion Report.txt")
TOTAL = re.compile(r"^Total number of items (processed|failed|skipped) in all files:\s*(\d+)")
# Calls that return a new descriptor, and their return values in strace's lines.
FD_CALLS = re.compile(r"\b(open|openat|openat2|creat|dup|dup2|dup3|fcntl|socket|accept4?|pipe2?|eventfd2?|"
                      r"epoll_create1?|inotify_init1?|memfd_create|signalfd4?|timerfd_create|pidfd_open)\(")
RETURNED = re.compile(r"= (\d+)(?: <|$| \()")
PIPE_FDS = re.compile(r"pipe2?\(\[(\d+), (\d+)\]")


def totals(out):
    found = {"processed": 0, "failed": 0, "skipped": 0}
    try:
        with open(os.path.join(out, LOG), encoding="utf-8", errors="replace") as f:
            for line in f:
                m = TOTAL.match(line)
                if m:
                    found[m.group(1)] = int(m.group(2))
    except OSError:
        return None
    return found


def highest_fd(trace):
    top = -1
    with open(trace, errors="replace") as f:
        for line in f:
            if "fcntl(" in line and "F_DUPFD" not in line:
                continue
            m = PIPE_FDS.search(line)
            if m:
                top = max(top, int(m.group(1)), int(m.group(2)))
                continue
            if FD_CALLS.search(line):
                m = RETURNED.search(line.rstrip())
                if m:
                    top = max(top, int(m.group(1)))
    return top + 1


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--nofile", type=int)
    p.add_argument("--every", type=float, default=0.002)
    p.add_argument("--strace", action="store_true")
    p.add_argument("--said", help="file that receives what the run writes to its standard streams")
    p.add_argument("cmd", nargs=argparse.REMAINDER)
    a = p.parse_args()
    cmd = a.cmd
    out = cmd[cmd.index("--out") + 1]
    if a.nofile:
        cmd = ["prlimit", "--nofile=%d:%d" % (a.nofile, a.nofile)] + cmd
    trace = None
    if a.strace:
        fd, trace = tempfile.mkstemp(prefix="fd_peak.", suffix=".strace")
        os.close(fd)
        cmd = ["strace", "-f", "-qq", "-o", trace] + cmd
    env = dict(os.environ, LC_ALL="C.UTF-8")
    t0 = time.monotonic()
    said = open(a.said, "wb") if a.said else subprocess.DEVNULL
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=said, stderr=said, env=env)
    peak = 0
    fd_dir = "/proc/%d/fd" % proc.pid
    while proc.poll() is None:
        if not a.strace:
            try:
                peak = max(peak, len(os.listdir(fd_dir)))
            except OSError:
                pass
        time.sleep(a.every)
    wall = time.monotonic() - t0
    if a.said:
        said.close()
    if trace:
        peak = highest_fd(trace)
        os.unlink(trace)
    t = totals(out)
    if t is None:
        print("peak %d exit %d written - failed - skipped - wall %.2f (no log)" % (peak, proc.returncode, wall))
    else:
        print("peak %d exit %d written %d failed %d skipped %d wall %.2f"
              % (peak, proc.returncode, t["processed"], t["failed"], t["skipped"], wall))
    return 0


if __name__ == "__main__":
    sys.exit(main())
