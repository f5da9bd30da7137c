#!/usr/bin/env bash
# Paired wall time of two builds of the converter: A and B in turn (A B A B ...)
# on each file, every run into a fresh output folder removed after it (outside
# the timing), and the ratio A/B taken pair by pair, so a drift of the machine's
# speed during the call moves both sides alike; the same ratio of user+system
# seconds too, which a busy machine disturbs less than wall. Prints figures only.
#
#   scripts/bench-vs.sh BIN_A BIN_B
#
# Environment:
#   RUNS=N        counted pairs per file and format (default 21), after one warm-up pair
#   WARMUP=0      no warm-up pair (for runs of minutes, whose start-up does not count)
#   CASES="..."   file:format pairs (default "enron.pst:eml mtnman1965@outlook.com.ost:eml"); a
#                 file is a fixture's name or an absolute path
#   FIXTURES=DIR  the fixtures folder (default ../shared/fixtures, or $ORV_FIXTURES_DIR)
#   SCRATCH=DIR   where the output folders are made (default a new one under /tmp)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_A BIN_B" >&2; exit 2; }
A=$1 B=$2
for b in "$A" "$B"; do [ -x "$b" ] || { echo "bench-vs: no converter at $b" >&2; exit 2; }; done
RUNS=${RUNS:-21}
CASES=${CASES:-enron.pst:eml mtnman1965@outlook.com.ost:eml}
FIXTURES=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
command -v python3 >/dev/null || { echo "bench-vs: python3 is needed" >&2; exit 2; }
if [ -n "${SCRATCH:-}" ]; then mkdir -p "$SCRATCH"; base=$(mktemp -d "$SCRATCH/bench-vs.XXXXXX")
else base=$(mktemp -d /tmp/bench-vs.XXXXXX); fi
trap 'rm -rf "$base"' EXIT

echo "A: $A"
echo "B: $B"
warm=" after one warm-up pair"
[ "${WARMUP:-1}" = 0 ] && warm=
echo "$RUNS pairs$warm; wall seconds (median, min-max), A/B pair by pair"
for c in $CASES; do
  file=${c%:*} format=${c##*:}
  case $file in /*) ;; *) file=$FIXTURES/$file ;; esac
  [ -f "$file" ] || { echo "bench-vs: $file not found" >&2; exit 2; }
  python3 - "$A" "$B" "$file" "$format" "$RUNS" "$base" "${WARMUP:-1}" <<'PY'
import os, shutil, statistics, sys, tempfile, time

bin_a, bin_b, fixture, fmt, runs, base, warmup = sys.argv[1:8]
runs = int(runs)

def one(binary):
    """Wall, user+system seconds and exit status of one run, from the fork to the reaping."""
    out = tempfile.mkdtemp(dir=base)
    argv = [binary, "--convert", fixture, "--format", fmt, "--out", out]
    t0 = time.monotonic()
    pid = os.fork()
    if pid == 0:
        try:
            fd = os.open(os.devnull, os.O_RDWR)
            for n in (0, 1, 2):
                os.dup2(fd, n)
            os.environ["LC_ALL"] = "C.UTF-8"
            os.execv(binary, argv)
        finally:
            os._exit(127)
    _, status, ru = os.wait4(pid, 0)
    wall = time.monotonic() - t0
    shutil.rmtree(out, ignore_errors=True)
    return wall, ru.ru_utime + ru.ru_stime, os.waitstatus_to_exitcode(status)

if warmup != "0":
    one(bin_a); one(bin_b)  # warm-up: the page cache and the first run's start-up
wa, wb, ca, cb, ratio, cratio, codes = [], [], [], [], [], [], set()
for _ in range(runs):
    a = one(bin_a); b = one(bin_b)
    wa.append(a[0]); wb.append(b[0]); ca.append(a[1]); cb.append(b[1])
    ratio.append(a[0] / b[0]); cratio.append(a[1] / b[1]); codes.update((a[2], b[2]))

def fig(v, f="%.3f"):
    return (f + " (" + f + "-" + f + ")") % (statistics.median(v), min(v), max(v))

name = os.path.basename(fixture) + " " + fmt
print("%-36s wall A %s  B %s" % (name, fig(wa), fig(wb)))
print("%-36s cpu  A %s  B %s" % ("", fig(ca), fig(cb)))
print("%-36s A/B  %s   exits %s" % ("", fig(ratio), sorted(codes)))
print("%-36s A/B  %s   (cpu)" % ("", fig(cratio)))
PY
done
