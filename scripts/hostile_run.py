#!/usr/bin/env python3
"""One run of the hostile-plant matrix (driven by hostile-matrix.sh).

  hostile_run.py count ROOT
      prints the items found below ROOT as JSON (what a healthy run gives).
  hostile_run.py plant --bin B --fixture F --format FMT [--merge] --work DIR
                       --site REL --kind file|dir|symlink|fifo|hardlink --when before|during
                       --healthy JSON [--timeout S]
  hostile_run.py remove --bin B --fixture F --format FMT [--merge] --work DIR
                        --site REL --mode unlink|replace --min-bytes N --healthy JSON
  hostile_run.py move ... --site REL --mode rename|linkaway [--min-items N] [--max-items M]
      once the file or folder at REL holds N items (and fewer than M), moves it out of OUT (a
      folder or file renamed, or a file hard-linked outside and its name in OUT
      removed) and looks at whether it grew afterwards.
  hostile_run.py swap ... --site REL [--swap-with 0777|own0700|other0700|symlink]
      as soon as the run has made the folder REL, moves it away and puts at its
      name a 0777 folder, a 0700 folder of the run's own user, a 0700 folder
      of another user (--user), or a symbolic link to a folder outside OUT;
      looks at whether the run wrote into either.
  hostile_run.py race ... [--user nobody]
      OUT belongs to an unprivileged user whose watcher, woken by inotify,
      moves the run's root away as it appears and makes its own 0700 folder at
      the name, while the converter runs as root, not stopped; looks at whether
      the run's output or log went into that user's folder.
  hostile_run.py perm ... --site REL --mode 000|555 [--user nobody] [--min-items N]
      runs the converter as an unprivileged user and takes the permission off
      the folder REL once it holds N items.

REL is relative to OUT: its first element is the run's root "Converted Data".
Prints one tab-separated result line:
  case landed adopted loss outside exit nextfree moved remade errok uncounted note
where "moved" says whether an item begun after a move was written to the moved
entry, "remade" whether something was made again at the old name, "errok"
whether the log has an ERROR line while the run exited 0 or said "completed
successfully", and "uncounted" how many items are missing from OUT beyond those
the log counts failed or skipped.
  hostile_run.py items PATH
      prints the items begun in the file or below the folder PATH.
"""

import argparse
import json
import os
import re
import select
import signal
import stat
import subprocess
import sys
import threading
import time

ROOT_NAME = "Converted Data"
PLANT_TEXT = b"PLANTED 0"
CANARY_TEXT = b"CANARY - must stay as it is\n"


# ---------------------------------------------------------------- counting

def _is_reg(path):
    try:
        return stat.S_ISREG(os.lstat(path).st_mode)
    except OSError:
        return False


def count_items(root):
    """Items on disk below root, by kind. Never follows links, never opens a
    FIFO (it would block): only regular files are read."""
    counts = {"eml": 0, "mbox": 0, "vcard": 0, "vevent": 0, "vtodo": 0, "note": 0}
    if not os.path.isdir(root) or os.path.islink(root):
        return counts
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not _is_reg(path) or name == "Detailed Conversion Report.txt":
                continue
            low = name.lower()
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            # A plant the run wrote into: its items count, the planted text not
            # (it would hide the first "From " or BEGIN line after it).
            for planted in (PLANT_TEXT, CANARY_TEXT):
                if data.startswith(planted):
                    data = data[len(planted):]
            if not data:
                continue
            if low.endswith(".eml"):
                counts["eml"] += 1
            elif low == "mbox" or low.endswith(".mbox"):
                counts["mbox"] += len(re.findall(rb"(?m)^From ", data))
            elif low.endswith(".txt") and os.sep + "Notes" in dirpath:
                counts["note"] += 1
            else:
                # .vcf and .ics files, and the archive's extension-less items
                counts["vcard"] += len(re.findall(rb"(?m)^BEGIN:VCARD", data))
                counts["vevent"] += len(re.findall(rb"(?m)^BEGIN:VEVENT", data))
                counts["vtodo"] += len(re.findall(rb"(?m)^BEGIN:VTODO", data))
    return counts


def lost_kinds(found, healthy):
    return {k: healthy[k] - found.get(k, 0) for k in healthy if found.get(k, 0) < healthy[k]}


# ---------------------------------------------------------------- canaries

def snapshot(path):
    """Names, kinds and contents below path (not following links)."""
    out = []
    if not os.path.lexists(path):
        return ("absent",)
    if not os.path.isdir(path) or os.path.islink(path):
        try:
            with open(path, "rb") as f:
                return ("file", f.read())
        except OSError as e:
            return ("error", str(e))
    for dirpath, dirnames, filenames in os.walk(path):
        dirnames.sort()
        out.append(("d", os.path.relpath(dirpath, path)))
        for name in sorted(filenames):
            p = os.path.join(dirpath, name)
            try:
                with open(p, "rb") if _is_reg(p) else open(os.devnull, "rb") as f:
                    out.append(("f", os.path.relpath(p, path), f.read()))
            except OSError:
                out.append(("x", os.path.relpath(p, path)))
    return tuple(out)


def make_canaries(work):
    cdir = os.path.join(work, "canary-dir")
    cfile = os.path.join(work, "canary-file.txt")
    os.makedirs(os.path.join(cdir, "inner"), exist_ok=True)
    for p in (os.path.join(cdir, "keep.txt"), os.path.join(cdir, "inner", "keep.txt"), cfile):
        with open(p, "wb") as f:
            f.write(CANARY_TEXT)
    return cdir, cfile


# ---------------------------------------------------------------- planting

class FifoReader(threading.Thread):
    """Keeps a planted FIFO open for reading, so a writer neither blocks nor
    fails for want of a reader, and counts what it is sent."""

    def __init__(self, path):
        super().__init__(daemon=True)
        self.path = path
        self.bytes = 0
        self.stop = threading.Event()
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)

    def run(self):
        try:
            while not self.stop.is_set():
                r, _, _ = select.select([self.fd], [], [], 0.05)
                if r:
                    try:
                        data = os.read(self.fd, 65536)
                    except BlockingIOError:
                        continue
                    if data:
                        self.bytes += len(data)
                    else:
                        time.sleep(0.02)  # no writer at the moment
        finally:
            os.close(self.fd)

    def finish(self):
        self.stop.set()
        self.join(2)
        return self.bytes


def plant(kind, site, canary_dir, canary_file):
    """Makes the entry without ever replacing one (every call fails on an
    existing name). Returns a FifoReader for a FIFO."""
    if kind == "file":
        fd = os.open(site, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        os.write(fd, PLANT_TEXT)
        os.close(fd)
    elif kind == "dir":
        os.mkdir(site)
    elif kind == "symlink":
        os.symlink(canary_dir, site)
    elif kind == "fifo":
        os.mkfifo(site)
        return FifoReader(site)
    elif kind == "hardlink":
        os.link(canary_file, site)
    else:
        raise ValueError(kind)
    return None


def plant_state(kind, site):
    """What the planted entry holds now (compared before and after)."""
    try:
        st = os.lstat(site)
    except OSError:
        return ("gone",)
    if kind == "symlink":
        return ("link", stat.S_ISLNK(st.st_mode), os.readlink(site) if stat.S_ISLNK(st.st_mode) else None)
    if kind == "fifo":
        return ("fifo", stat.S_ISFIFO(st.st_mode), st.st_ino)
    if kind == "dir":
        if not stat.S_ISDIR(st.st_mode):
            return ("dir", False)
        return ("dir", True, st.st_ino, tuple(sorted(os.listdir(site))))
    if not stat.S_ISREG(st.st_mode):
        return ("reg", False)
    with open(site, "rb") as f:
        return ("reg", True, st.st_ino, f.read())


def next_free_names(site):
    """'X (1)' for a folder or a name without extension, 'stem (1).ext' too."""
    d, name = os.path.split(site)
    out = [os.path.join(d, name + " (1)")]
    stem, ext = os.path.splitext(name)
    if ext and stem:
        out.append(os.path.join(d, stem + " (1)" + ext))
    return out


def has_content(path):
    try:
        st = os.lstat(path)
    except OSError:
        return False
    if stat.S_ISDIR(st.st_mode):
        for dirpath, _, filenames in os.walk(path):
            for n in filenames:
                p = os.path.join(dirpath, n)
                if _is_reg(p) and os.path.getsize(p) > 0:
                    return True
        return False
    return stat.S_ISREG(st.st_mode) and st.st_size > 0


# ---------------------------------------------------------------- the process

def all_stopped(pid):
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/stat" % (pid, tid)) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state not in ("T", "t", "Z", "X"):
                return False
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return True
    return True


def stop(pid):
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 2
    while not all_stopped(pid) and time.monotonic() < deadline:
        time.sleep(0.0005)


class Watch:
    """inotifywait -m -r over OUT; yields nothing itself: callers poll
    events() and look at the tree, since a folder made just before its watch
    was added reports nothing of its first entries."""

    def __init__(self, out):
        self.proc = subprocess.Popen(
            ["inotifywait", "-m", "-r", "-e", "create,moved_to,modify,close_write,delete,attrib",
             "--format", "%e %w%f", out],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Wait for "Watches established." so no event of the run is missed.
        while True:
            line = self.proc.stderr.readline()
            if not line or b"established" in line:
                break
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.buf = b""

    def wait(self, timeout):
        """True when something happened (or may have)."""
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if r:
            try:
                data = os.read(self.proc.stdout.fileno(), 65536)
            except BlockingIOError:
                data = b""
            self.buf = (self.buf + data)[-4096:]
            return bool(data)
        return False

    def close(self):
        try:
            self.proc.terminate()
            self.proc.wait(5)
        except Exception:
            try:
                self.proc.kill()
            except Exception:
                pass


def start_converter(args, out):
    cmd = getattr(args, "as_user", []) + [args.bin, "--convert", args.fixture, "--format", args.format,
                                          "--out", out]
    if args.merge:
        cmd += ["--merge-calendar", "--merge-contacts"]
    log = open(os.path.join(args.work, "converter.out"), "wb")

    def slow_down():
        # On the watcher's CPU and niced: the watcher, woken by the event of
        # the parent folder, runs before the converter makes the next name.
        if args.cpu is not None:
            os.nice(19)
            os.sched_setaffinity(0, {args.cpu})

    return subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=dict(os.environ, LC_ALL="C.UTF-8"),
                            preexec_fn=slow_down)


def finish_converter(proc, deadline):
    try:
        return proc.wait(max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGCONT)
        proc.kill()
        proc.wait()
        return "timeout"


def run_root(out, planted_root):
    """The root folder the run made: a real folder named "Converted Data"
    or "Converted Data (N)", not a planted one."""
    best = None
    for name in sorted(os.listdir(out)):
        p = os.path.join(out, name)
        if not (name == ROOT_NAME or re.fullmatch(re.escape(ROOT_NAME) + r" \(\d+\)", name)):
            continue
        if p == planted_root or os.path.islink(p) or not os.path.isdir(p):
            continue
        if best is None or os.lstat(p).st_mtime_ns > os.lstat(best).st_mtime_ns:
            best = p
    return best


def summary(root):
    """'converted', 'in part', 'not converted' or 'no log' from the run's log."""
    if not root:
        return "no log"
    log = os.path.join(root, "Detailed Conversion Report.txt")
    try:
        with open(log, "rb") as f:
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return "no log"
    m = re.search(r"Summary of the whole run: (\d+) files?, (\d+) converted(.*)", text)
    if not m:
        return "no summary"
    if m.group(1) == m.group(2) and "in part" not in m.group(3) and "not converted" not in m.group(3):
        return "converted"
    return "in part" if "in part" in m.group(3) else "not converted"


# ---------------------------------------------------------------- cases

def log_texts(paths):
    """The conversion logs found at these roots (a moved root keeps its log)."""
    out = []
    for root in paths:
        if not root:
            continue
        try:
            with open(os.path.join(root, "Detailed Conversion Report.txt"), "rb") as f:
                out.append(f.read().decode("utf-8", "replace"))
        except OSError:
            pass
    return out


def logged_totals(text):
    """Failed + skipped items of the whole run, from its log (None without totals)."""
    n = None
    for what in ("failed", "skipped"):
        m = re.search(r"Total number of items %s in all files:(\d+)" % what, text)
        if m:
            n = (n or 0) + int(m.group(1))
    return n


def judge(args, out, proc_status, landed, adopted_why, outside, nextfree, note, planted_root=None,
          moved="n/a", remade="n/a", more_roots=(), fallback_root=None):
    root = run_root(out, planted_root)
    if not root and fallback_root and os.path.isdir(fallback_root):
        root = fallback_root
    found = count_items(root) if root else {}
    healthy = json.loads(args.healthy)
    lost = lost_kinds(found, healthy)
    said = summary(root)
    loss = "yes" if (lost and (said == "converted" or proc_status == 0)) else "no"
    if lost:
        note = (note + " " if note else "") + "lost " + ",".join("%s=%d" % kv for kv in sorted(lost.items())) + \
            " (summary: %s)" % said
    else:
        note = (note + " " if note else "") + "summary: %s" % said
    texts = log_texts([root] + list(more_roots))
    error = any(re.search(r"(?m)^\s*ERROR\b", t) for t in texts)
    errok = "yes" if error and (proc_status == 0 or any("completed successfully" in t for t in texts)) else "no"
    # Items missing from OUT that the log counts neither failed nor skipped.
    uncounted = "no"
    failed = logged_totals(texts[0]) if texts else None
    if lost and failed is not None and sum(lost.values()) > failed:
        uncounted = "%d" % (sum(lost.values()) - failed)
    return "\t".join([args.case, landed, adopted_why or "no", loss, "yes" if outside else "no",
                      str(proc_status), nextfree, moved, remade, errok, uncounted, note])


def do_plant(args):
    out = os.path.join(args.work, "OUT")
    os.makedirs(out)
    cdir, cfile = make_canaries(args.work)
    before_dir, before_file = snapshot(cdir), snapshot(cfile)
    site = os.path.join(out, args.site)
    parent = os.path.dirname(site)
    is_root_site = os.path.dirname(args.site) == ""
    planted_root = site if is_root_site else None
    reader = None
    landed = "not reached"
    planted = None
    deadline = time.monotonic() + args.timeout

    if is_root_site:
        # The root's parent is OUT: the plant is there before the run starts.
        reader = plant(args.kind, site, cdir, cfile)
        landed = "yes"
        planted = plant_state(args.kind, site)
        if reader:
            reader.start()
        proc = start_converter(args, out)
        status = finish_converter(proc, deadline)
    else:
        watch = Watch(out)
        proc = start_converter(args, out)
        # "before": as soon as the root exists, the parents are made here and the
        # plant put in place long before the run gets there; "during": when the
        # run itself has made the site's parent.
        trigger = os.path.join(out, ROOT_NAME) if args.when == "before" else parent
        try:
            while proc.poll() is None and time.monotonic() < deadline:
                watch.wait(0.01)
                if not os.path.isdir(trigger):
                    continue
                stop(proc.pid)
                try:
                    if os.path.lexists(site):
                        landed = "lost race"
                    else:
                        if args.when == "before":
                            os.makedirs(parent, exist_ok=True)
                        reader = plant(args.kind, site, cdir, cfile)
                        landed = "yes"
                        planted = plant_state(args.kind, site)
                        if reader:
                            reader.start()
                finally:
                    os.kill(proc.pid, signal.SIGCONT)
                break
        finally:
            watch.close()
        status = finish_converter(proc, deadline)

    adopted = []
    if reader:
        n = reader.finish()
        if n:
            adopted.append("fifo got %d bytes" % n)
    if planted is not None:
        now = plant_state(args.kind, site)
        if now != planted:
            if args.kind == "dir" and now[:2] == ("dir", True):
                adopted.append("folder got %d entries" % (len(now[3]) - len(planted[3])))
            elif args.kind in ("file", "hardlink") and now[:2] == ("reg", True) and now[2] == planted[2]:
                adopted.append("file went %d->%d bytes" % (len(planted[3]), len(now[3])))
            else:
                adopted.append("plant replaced")
    outside = []
    if snapshot(cdir) != before_dir:
        outside.append("canary folder changed")
    if snapshot(cfile) != before_file:
        outside.append("canary file changed")
    adopted += outside

    nextfree = "n/a"
    if landed == "yes":
        names = [n for n in next_free_names(site) if os.path.lexists(n)]
        nextfree = "yes" if any(has_content(n) for n in names) else ("empty" if names else "no")
    print(judge(args, out, status, landed, "; ".join(adopted), bool(outside), nextfree, ""))


def holds_open(pid, path):
    """Whether the process has the file open (a file removed while open keeps
    its inode, so a file made at its name cannot get that inode back)."""
    want = os.path.realpath(path)
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (pid, fd)) == want:
                    return True
            except OSError:
                pass
    except OSError:
        pass
    return False


def do_remove(args):
    out = os.path.join(args.work, "OUT")
    os.makedirs(out)
    target = os.path.join(out, args.site)
    watch = Watch(out)
    proc = start_converter(args, out)
    deadline = time.monotonic() + args.timeout
    done = "not reached"
    replaced = None
    try:
        while proc.poll() is None and time.monotonic() < deadline:
            watch.wait(0.01)
            try:
                st = os.lstat(target)
            except OSError:
                continue
            if not stat.S_ISREG(st.st_mode) or st.st_size < args.min_bytes:
                continue
            if args.min_items or args.max_items:
                items = entry_items(target)[0]
                if items < args.min_items:
                    continue
                if args.max_items and items >= args.max_items:
                    break  # complete: too late to act between two items
            stop(proc.pid)
            complete = args.max_items and entry_items(target)[0] >= args.max_items
            if complete or args.closed and holds_open(proc.pid, target):
                os.kill(proc.pid, signal.SIGCONT)
                if complete:
                    break
                continue
            try:
                size = os.lstat(target).st_size
                old_ino = os.lstat(target).st_ino
                os.unlink(target)
                if args.mode == "replace":
                    with open(target, "xb") as f:
                        f.write(PLANT_TEXT)
                    replaced = os.lstat(target).st_ino
                done = "yes (%d bytes%s)" % (size, ", same inode" if replaced == old_ino else "")
            finally:
                os.kill(proc.pid, signal.SIGCONT)
            break
    finally:
        watch.close()
    status = finish_converter(proc, deadline)
    adopted = ""
    if replaced is not None:
        try:
            st = os.lstat(target)
            with open(target, "rb") as f:
                data = f.read()
            if st.st_ino != replaced:
                adopted = "replacement replaced"
            elif data != PLANT_TEXT:
                adopted = "replacement went %d->%d bytes" % (len(PLANT_TEXT), len(data))
        except OSError:
            adopted = "replacement removed"
    elif done.startswith("yes") and os.path.lexists(target):
        # Removed, and the same name back: made anew instead of counted lost.
        note_recreated = "re-created (%d bytes)" % os.lstat(target).st_size
        print(judge(args, out, status, done, adopted, False, "n/a", note_recreated, remade="yes"))
        return
    remade = "no" if done.startswith("yes") and args.mode == "unlink" else "n/a"
    print(judge(args, out, status, done, adopted, False, "n/a", "", remade=remade))


# ---------------------------------------------------------------- moves

def entry_items(path):
    """Items begun in a file or below a folder: .eml files (even empty ones),
    "From " lines of mailboxes, BEGIN lines of vCard and iCalendar files; and
    the bytes of its regular files. Never follows links."""
    items = size = 0
    if os.path.isdir(path) and not os.path.islink(path):
        files = [os.path.join(d, n) for d, _, names in os.walk(path, followlinks=False) for n in names]
    else:
        files = [path]
    for p in files:
        if not _is_reg(p) or os.path.basename(p) == "Detailed Conversion Report.txt":
            continue
        try:
            with open(p, "rb") as f:
                data = f.read()
        except OSError:
            continue
        size += len(data)
        low = p.lower()
        if low.endswith(".eml"):
            items += 1
        else:
            items += len(re.findall(rb"(?m)^(?:From |BEGIN:VCARD|BEGIN:VEVENT|BEGIN:VTODO)", data))
    return items, size


def moved_away(work, site):
    d = os.path.join(work, "moved")
    os.makedirs(d, exist_ok=True)
    return os.path.join(d, os.path.basename(site))


def watch_until(proc, watch, deadline, ready):
    """Polls the tree on every event until ready() says true; then the
    converter is stopped and True returned (the caller continues it). ready()
    says None when it is too late to act."""
    while proc.poll() is None and time.monotonic() < deadline:
        watch.wait(0.01)
        if ready() is None:
            return False
        if ready():
            stop(proc.pid)
            if ready():
                return True
            os.kill(proc.pid, signal.SIGCONT)
            return False
    return False


def do_move(args):
    out = os.path.join(args.work, "OUT")
    os.makedirs(out)
    site = os.path.join(out, args.site)
    dest = moved_away(args.work, site)
    watch = Watch(out)
    proc = start_converter(args, out)
    deadline = time.monotonic() + args.timeout
    landed, at_move = "not reached", None

    def ready():
        if not os.path.lexists(site):
            return False
        items = entry_items(site)[0]
        if args.max_items and items >= args.max_items:
            return None  # it holds all its items: no longer mid-run
        return items >= args.min_items

    try:
        if watch_until(proc, watch, deadline, ready):
            try:
                at_move = entry_items(site)
                if args.mode == "linkaway":
                    os.link(site, dest)
                    os.unlink(site)
                else:
                    os.rename(site, dest)
                landed = "yes (%d items)" % at_move[0]
            finally:
                os.kill(proc.pid, signal.SIGCONT)
    finally:
        watch.close()
    status = finish_converter(proc, deadline)
    moved, remade, note = "n/a", "n/a", ""
    if at_move is not None:
        now = entry_items(dest)
        moved = "yes" if now[0] > at_move[0] else "no"
        note = "moved entry %d->%d items, %d->%d bytes" % (at_move[0], now[0], at_move[1], now[1])
        remade = "no"
        if os.path.lexists(site):
            remade = "yes"
            note += "; old name made again (%d items)" % entry_items(site)[0]
    root_moved = dest if args.site == ROOT_NAME else None
    print(judge(args, out, status, landed, "", False, "n/a", note, moved=moved, remade=remade,
                more_roots=[root_moved] if root_moved else ()))


def swap_in(kind, site, work, user):
    """Puts the swapped-in entry at site; returns what to look at afterwards:
    the folder that must stay empty."""
    if kind == "symlink":
        target = os.path.join(work, "link-target")
        os.makedirs(target, exist_ok=True)
        os.symlink(target, site)
        return target
    os.mkdir(site)
    os.chmod(site, 0o777 if kind == "0777" else 0o700)
    if kind == "other0700":
        os.chown(site, user.pw_uid, user.pw_gid)
    return site


def do_swap(args):
    import pwd
    user = pwd.getpwnam(args.user) if args.swap_with == "other0700" else None
    out = os.path.join(args.work, "OUT")
    os.makedirs(out)
    site = os.path.join(out, args.site)
    dest = moved_away(args.work, site)
    watched = site
    watch = Watch(out)
    proc = start_converter(args, out)
    deadline = time.monotonic() + args.timeout
    landed, at_swap, swapped = "not reached", None, None

    def ready():
        try:
            return stat.S_ISDIR(os.lstat(site).st_mode)
        except OSError:
            return False

    try:
        if watch_until(proc, watch, deadline, ready):
            try:
                os.rename(site, dest)
                watched = swap_in(args.swap_with, site, args.work, user)
                swapped = os.lstat(site).st_ino
                at_swap = entry_items(dest)
                entries = len(os.listdir(dest))
                landed = "yes" if not entries else "late (%d entries)" % entries
            finally:
                os.kill(proc.pid, signal.SIGCONT)
    finally:
        watch.close()
    status = finish_converter(proc, deadline)
    adopted, moved, note = "", "n/a", ""
    if swapped is not None:
        try:
            st = os.lstat(site)
            if st.st_ino != swapped:
                adopted = "swapped-in entry replaced"
            elif os.listdir(watched):
                adopted = "swapped-in %s got %d entries (%d items)" % (
                    "link's folder" if watched != site else "folder", len(os.listdir(watched)), entry_items(watched)[0])
        except OSError:
            adopted = "swapped-in entry removed"
        now = entry_items(dest)
        moved = "yes" if now[0] > at_swap[0] else "no"
        note = "moved folder %d->%d items" % (at_swap[0], now[0])
    more = [site, dest] if args.site == ROOT_NAME else ()
    print(judge(args, out, status, landed, adopted, False, "n/a", note, planted_root=site if more else None,
                moved=moved, more_roots=more))


def user_out(args):
    """OUT made in the work folder and given to the user (the passwd entry,
    returned with OUT's path); everything above OUT must let the user through."""
    import pwd
    user = pwd.getpwnam(args.user)
    out = os.path.join(args.work, "OUT")
    os.makedirs(out)
    for p in (args.work, out):
        os.chmod(p, 0o755)
    os.chown(out, user.pw_uid, user.pw_gid)
    p = os.path.dirname(args.work)
    while p != "/":
        if os.stat(p).st_mode & 0o001 == 0:
            sys.exit("%s does not let %s through" % (p, args.user))
        p = os.path.dirname(p)
    return user, out


def do_race(args):
    """OUT is the user's; the user's watcher takes the run's root's name as
    soon as the root appears. The converter runs as root and is never stopped:
    a real race, the converter niced on the watcher's CPU."""
    import ctypes
    user, out = user_out(args)
    site = os.path.join(out, ROOT_NAME)
    aside = os.path.join(out, ".theirs-aside")
    ready_r, ready_w = os.pipe()
    said_r, said_w = os.pipe()  # what the watcher did (it cannot write in the work folder)
    watcher = os.fork()
    if watcher == 0:
        try:
            os.close(ready_r)
            os.close(said_r)
            os.setgroups([])
            os.setgid(user.pw_gid)
            os.setuid(user.pw_uid)
            libc = ctypes.CDLL(None, use_errno=True)
            fd = libc.inotify_init1(0)
            if fd < 0 or libc.inotify_add_watch(fd, out.encode(), 0x100 | 0x80) < 0:  # IN_CREATE | IN_MOVED_TO
                os._exit(3)
            os.write(ready_w, b"1")
            os.close(ready_w)
            done = {"swapped": False}
            while True:
                data = os.read(fd, 65536)
                i = 0
                hit = False
                while i + 16 <= len(data):
                    length = int.from_bytes(data[i + 12:i + 16], "little")
                    name = data[i + 16:i + 16 + length].rstrip(b"\0")
                    i += 16 + length
                    hit = hit or name == ROOT_NAME.encode()
                if not hit:
                    continue
                try:
                    os.rename(site, aside)
                    os.mkdir(site, 0o700)
                    done = {"swapped": True, "entries": len(os.listdir(aside)) if os.access(aside, os.R_OK) else -1,
                            "ino": os.lstat(site).st_ino}
                except OSError as e:
                    done = {"swapped": False, "error": str(e)}
                break
            os.write(said_w, json.dumps(done).encode())
            os._exit(0)
        except BaseException:
            os._exit(4)
    os.close(ready_w)
    os.close(said_w)
    os.read(ready_r, 1)
    os.close(ready_r)
    proc = start_converter(args, out)
    deadline = time.monotonic() + args.timeout
    status = finish_converter(proc, deadline)
    # A watcher that never saw the root (the run failed before it) is ended here.
    for _ in range(50):
        if os.waitpid(watcher, os.WNOHANG)[0]:
            break
        time.sleep(0.02)
    else:
        os.kill(watcher, signal.SIGKILL)
        os.waitpid(watcher, 0)
    try:
        done = json.loads(os.read(said_r, 65536).decode() or "{}")
    except ValueError:
        done = {}
    os.close(said_r)
    landed, adopted = "not reached", ""
    if done.get("swapped"):
        n = done.get("entries", 0)  # -1: the root is closed to the watcher
        landed = "yes" if n <= 0 else "late (%d entries)" % n
        try:
            st = os.lstat(site)
            theirs = os.listdir(site) if st.st_ino == done["ino"] else None
            if theirs is None:
                adopted = "their folder replaced"
            elif theirs:
                adopted = "their folder got %d entries (%d items%s)" % (
                    len(theirs), entry_items(site)[0],
                    ", the log" if "Detailed Conversion Report.txt" in theirs else "")
        except OSError:
            adopted = "their folder removed"
    elif done.get("error"):
        landed = "failed: " + done["error"]
    # The run's own root, wherever it ended: aside, or a next free name.
    print(judge(args, out, status, landed, adopted, False, "n/a", "", planted_root=site,
                more_roots=[aside, site], fallback_root=aside))


def do_perm(args):
    """The converter as an unprivileged user; the folder's permission taken
    away by root (here) once it holds its first items."""
    user, out = user_out(args)
    site = os.path.join(out, args.site)
    watch = Watch(out)
    args.as_user = ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups", "--"]
    proc = start_converter(args, out)
    deadline = time.monotonic() + args.timeout
    landed = "not reached"

    def ready():
        return os.path.isdir(site) and entry_items(site)[0] >= args.min_items

    try:
        if watch_until(proc, watch, deadline, ready):
            try:
                n = entry_items(site)[0]
                os.chmod(site, int(args.mode, 8))
                landed = "yes (%d items)" % n
            finally:
                os.kill(proc.pid, signal.SIGCONT)
    finally:
        watch.close()
    status = finish_converter(proc, deadline)
    if os.path.isdir(site):
        os.chmod(site, 0o755)  # to count what it holds, and to clear it
    print(judge(args, out, status, landed, "", False, "n/a", ""))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "count":
        print(json.dumps(count_items(sys.argv[2]), sort_keys=True))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "items":
        print(entry_items(sys.argv[2])[0])
        return
    p = argparse.ArgumentParser()
    p.add_argument("action", choices=["plant", "remove", "move", "swap", "perm", "race"])
    p.add_argument("--case", required=True)
    p.add_argument("--bin", required=True)
    p.add_argument("--fixture", required=True)
    p.add_argument("--format", required=True)
    p.add_argument("--merge", action="store_true")
    p.add_argument("--work", required=True)
    p.add_argument("--site", required=True)
    p.add_argument("--kind", default="file")
    p.add_argument("--when", default="during", choices=["before", "during"])
    p.add_argument("--mode", default="unlink", choices=["unlink", "replace", "rename", "linkaway", "000", "555"])
    p.add_argument("--min-bytes", type=int, default=1)
    p.add_argument("--min-items", type=int, default=0)
    p.add_argument("--max-items", type=int, default=0, help="act only while the file holds fewer items")
    p.add_argument("--user", default="nobody")
    p.add_argument("--swap-with", default="0777", choices=["0777", "own0700", "other0700", "symlink"])
    p.add_argument("--closed", action="store_true", help="remove only while the converter has the file closed")
    p.add_argument("--healthy", required=True)
    p.add_argument("--timeout", type=float, default=300)
    p.add_argument("--pin", type=int, default=-1, help="run on the N-th allowed CPU, the converter niced")
    args = p.parse_args()
    args.work = os.path.abspath(args.work)  # the symbolic link's target is absolute
    args.cpu = None
    if args.pin >= 0:
        cpus = sorted(os.sched_getaffinity(0))
        args.cpu = cpus[args.pin % len(cpus)]
        os.sched_setaffinity(0, {args.cpu})  # inotifywait inherits it
    {"plant": do_plant, "remove": do_remove, "move": do_move, "swap": do_swap, "perm": do_perm,
     "race": do_race}[args.action](args)


if __name__ == "__main__":
    main()
