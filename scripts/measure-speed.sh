#!/usr/bin/env bash
# Speed of two converters in one command: bench-vs.sh A against B (EML and mbox
# of enron, mtnman and pstextractortest, RUNS pairs), then bench-vs-readpst.sh
# for each of them (our time against readpst -r -e -j 0). Every run is pinned
# to one core (taskset; the converter runs on one thread), and the load is
# printed before and after, since the machine may be shared. Figures only.
#
#   scripts/measure-speed.sh BIN_A BIN_B
#
# Environment: RUNS (default 21), CPU (default the last core), READPST_RUNS
# (default 7; 0 leaves readpst out), SCRATCH (default /dev/shm).
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_A BIN_B" >&2; exit 2; }
CPU=${CPU:-$(($(nproc) - 1))}
export RUNS=${RUNS:-21} SCRATCH=${SCRATCH:-/dev/shm}
export CASES="enron.pst:eml enron.pst:mbox mtnman1965@outlook.com.ost:eml mtnman1965@outlook.com.ost:mbox pstextractortest@outlook.com.ost:eml pstextractortest@outlook.com.ost:mbox"
echo "pinned to core $CPU; load before: $(uptime | sed 's/.*load average: //')"
taskset -c "$CPU" bash "$here/bench-vs.sh" "$1" "$2"
if [ "${READPST_RUNS:-7}" != 0 ]; then
  for b in "$1" "$2"; do
    echo
    echo "against readpst: $b"
    TMPDIR=$SCRATCH ORV_BENCH_OURS=$b taskset -c "$CPU" bash "$here/bench-vs-readpst.sh" "${READPST_RUNS:-7}" |
      grep -v "missing\|^100 MB"
  done
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
