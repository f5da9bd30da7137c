#!/usr/bin/env bash
# Speed of two converters in one command: bench-vs.sh A against B (EML and mbox
# of enron, mtnman and pstextractortest, RUNS pairs), then bench-vs-readpst.sh
# for each of them (our time against readpst -r -e -j 0). Every run is pinned
# to one core (taskset; the converter runs on one thread), and the load is
# printed before and after, since the machine may be shared. Figures only.
#
#   scripts/measure-speed.sh BIN_A BIN_B
#
# Environment: RUNS (default 21), CPU (default the last core; "none" leaves the
# runs unpinned), READPST_RUNS (default 7; 0 leaves readpst out), SCRATCH
# (default /dev/shm), CASES (file:format pairs as bench-vs.sh takes them, a file
# a fixture's name or an absolute path).
#   VOLUME=exfat   the runs write onto a fresh exFAT volume instead: a sparse
#                  image (VOLUME_SIZE, default 4G) on a loop device, mounted as
#                  a desktop mounts a USB stick (mount.exfat-fuse -o umask=022);
#                  needs root, readpst left out
#   SYSCALLS=1     first, measure-syscalls.sh's table per kind of call of
#                  SYSCALL_FILES (default mtnman1965@outlook.com.ost) to EML, A and B
#   INSTR=1        then, the instructions callgrind counts for each case's
#                  file and format, A and B (steady on a busy machine; valgrind
#                  hides AVX-512 from the program, so those kernels are not counted)
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
[ $# -eq 2 ] || { echo "usage: $0 BIN_A BIN_B" >&2; exit 2; }
CPU=${CPU:-$(($(nproc) - 1))}
export RUNS=${RUNS:-21} SCRATCH=${SCRATCH:-/dev/shm}
cases="enron.pst:eml enron.pst:mbox mtnman1965@outlook.com.ost:eml mtnman1965@outlook.com.ost:mbox"
cases+=" pstextractortest@outlook.com.ost:eml pstextractortest@outlook.com.ost:mbox"
export CASES=${CASES:-$cases}
pin=(taskset -c "$CPU")
[ "$CPU" = none ] && pin=()

if [ "${VOLUME:-}" = exfat ]; then
  [ "$(id -u)" = 0 ] || { echo "measure-speed: an exFAT volume needs root" >&2; exit 2; }
  for t in mkfs.exfat mount.exfat-fuse losetup; do
    command -v $t >/dev/null || { echo "measure-speed: $t is needed for VOLUME=exfat" >&2; exit 2; }
  done
  [ -e /dev/fuse ] || { echo "measure-speed: no /dev/fuse" >&2; exit 2; }
  vol=$(mktemp -d /tmp/measure-speed.XXXXXX)
  truncate -s "${VOLUME_SIZE:-4G}" "$vol/img" && mkfs.exfat "$vol/img" >/dev/null &&
    loop=$(losetup -f --show "$vol/img") || { echo "measure-speed: no loop device" >&2; rm -rf "$vol"; exit 2; }
  mkdir "$vol/mnt"
  mount.exfat-fuse -o umask=022 "$loop" "$vol/mnt" ||
    { echo "measure-speed: mount.exfat-fuse failed" >&2; losetup -d "$loop"; rm -rf "$vol"; exit 2; }
  trap 'umount "$vol/mnt" 2>/dev/null || umount -l "$vol/mnt"; losetup -d "$loop"; rm -rf "$vol"' EXIT
  export SCRATCH=$vol/mnt READPST_RUNS=0
  echo "onto exFAT: $loop mounted with mount.exfat-fuse -o umask=022 at $SCRATCH"
fi

if [ "${SYSCALLS:-0}" = 1 ]; then
  FILES=${SYSCALL_FILES:-mtnman1965@outlook.com.ost} KINDS=1 bash "$here/measure-syscalls.sh" "$1" "$2"
  echo
fi

if [ "$CPU" = none ]; then echo -n "not pinned"; else echo -n "pinned to core $CPU"; fi
echo "; load before: $(uptime | sed 's/.*load average: //')"
"${pin[@]}" bash "$here/bench-vs.sh" "$1" "$2"

if [ "${INSTR:-0}" = 1 ]; then
  command -v valgrind >/dev/null || { echo "measure-speed: valgrind is needed for INSTR=1" >&2; exit 2; }
  repo=$(cd "$here/.." && pwd)
  fixtures=${FIXTURES:-${ORV_FIXTURES_DIR:-$repo/../shared/fixtures}}
  work=$(mktemp -d "$SCRATCH/measure-instr.XXXXXX")
  echo
  printf '%-44s %-6s %15s %15s %8s\n' "instructions (callgrind)" format A B A/B
  for c in $CASES; do
    file=${c%:*} format=${c##*:}
    case $file in /*) ;; *) file=$fixtures/$file ;; esac
    n=()
    for b in "$1" "$2"; do
      rm -rf "$work/out"
      LC_ALL=C.UTF-8 valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$b" --convert "$file" --format "$format" \
        --out "$work/out" >/dev/null 2>"$work/err"
      n+=("$(sed -n 's/.*Collected : *//p' "$work/err")")
    done
    printf '%-44s %-6s %15s %15s %8s\n' "$(basename "$file")" "$format" "${n[0]}" "${n[1]}" \
      "$(awk -v a="${n[0]}" -v b="${n[1]}" 'BEGIN {printf "%.4f", b ? a / b : 0}')"
  done
  rm -rf "$work"
fi

if [ "${READPST_RUNS:-7}" != 0 ]; then
  for b in "$1" "$2"; do
    echo
    echo "against readpst: $b"
    TMPDIR=$SCRATCH ORV_BENCH_OURS=$b "${pin[@]}" bash "$here/bench-vs-readpst.sh" "${READPST_RUNS:-7}" |
      grep -v "missing\|^100 MB"
  done
fi
echo "load after: $(uptime | sed 's/.*load average: //')"
