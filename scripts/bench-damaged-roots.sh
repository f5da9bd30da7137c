#!/usr/bin/env bash
# Peak memory of a conversion that must rebuild the file's index: the 2 GB file
# of 50,000 messages converted as it is, then a copy of it whose node and block
# B-tree root pages are both unreadable (their signatures flipped), so that the
# reader finds the leaf pages and blocks by scanning the file. Prints, per run,
# wall and user+system seconds, peak RSS (wait4, by /usr/bin/time), the exit
# status and the run's totals of items. Figures only; it never fails on a bound.
#   scripts/bench-damaged-roots.sh [RUNS] [FORMAT]     (default 1, mbox)
# Uses build/ (run scripts/build.sh first), or the converter ORV_BENCH_OURS
# names. The 2 GB file is made once in $ORV_BENCH_CACHE/big (as by
# bench-vs-readpst.sh, default ~/.cache/pst-converter-bench); the damaged copy
# and the output go to $SCRATCH (default /tmp) and are removed afterwards, so
# about 4.5 GB must be free there.
set -uo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-1}
format=${2:-mbox}
cache=${ORV_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pst-converter-bench}
ours=${ORV_BENCH_OURS:-$root/build/app/pst-converter}
bench_bin=$root/build/tests/bench
scratch=$(mktemp -d "${SCRATCH:-/tmp}/bench-roots.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

if [ ! -x "$ours" ]; then
  echo "bench-damaged-roots: $ours is missing (run scripts/build.sh)"
  exit 0
fi
mkdir -p "$cache"

# The big file, made once across concurrent runs (the maker's mbox and
# readpst export go; readpst is kept off its path, it only counts).
(
  flock 9
  [ -e "$cache/big/DONE" ] && exit 0
  [ -x "$bench_bin/bench_mime_to_pst" ] || exit 0
  echo "making $cache/big (once)..."
  if PATH=/nonexistent "$bench_bin/bench_mime_to_pst" 50000 "$cache/big" > "$cache/big.log" 2>&1; then
    rm -rf "$cache/big/bench.mbox" "$cache/big/readpst"
    touch "$cache/big/DONE"
  else
    echo "bench-damaged-roots: could not make $cache/big (see $cache/big.log)"
  fi
) 9> "$cache/.lock"
big=$cache/big/bench.pst
if [ ! -e "$cache/big/DONE" ] || [ ! -s "$big" ]; then
  echo "bench-damaged-roots: $big is missing"
  exit 0
fi

damaged=$scratch/roots.pst
cp "$big" "$damaged" || { echo "bench-damaged-roots: could not copy $big"; exit 0; }
# Flips the signature of both root pages the header names (offsets as the
# variant lays them out), so neither passes its trailer check.
python3 - "$damaged" << 'PYTHON' || { echo "bench-damaged-roots: could not damage the copy"; exit 0; }
import struct, sys
path = sys.argv[1]
with open(path, "r+b") as f:
    header = f.read(1024)
    version = struct.unpack_from("<H", header, 10)[0]
    if version >= 36:          # 4096-byte pages
        roots, width, page, sig = (216, 232), 8, 4096, 4074
    elif version >= 23:        # 512-byte pages, 8-byte ids
        roots, width, page, sig = (216, 232), 8, 512, 498
    else:                      # 512-byte pages, 4-byte ids
        roots, width, page, sig = (184, 192), 4, 512, 502
    for at in roots:
        offset = int.from_bytes(header[at + width:at + 2 * width], "little")
        f.seek(offset + sig)
        b = f.read(1)[0]
        f.seek(offset + sig)
        f.write(bytes([b ^ 0xFF]))
        print(f"root page at {offset:#x}: signature byte flipped")
PYTHON

# run LABEL FILE: one timed conversion; prints its figures and totals.
run() {
  local label=$1 file=$2 out=$scratch/out status
  rm -rf "$out"
  mkdir -p "$out"
  /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "$ours" --convert "$file" --format "$format" --out "$out" \
    > "$scratch/log" 2>&1
  status=$?
  rm -rf "$out"
  tail -n 1 "$scratch/time" |
    awk -v l="$label" -v s="$status" '{printf "%-22s %8.1f %8.1f %9.1f %5s\n", l, $1, $2 + $3, $4 / 1024, s}'
  echo "    $(grep -o 'items [a-z ]* in all files:[0-9]*' "$scratch/log" | sed 's/ in all files:/ /' | paste -sd, -)"
}

echo "file: $big ($(du -h "$big" | cut -f1)), format $format, converter $ours"
printf '%-22s %8s %8s %9s %5s\n' run wall_s cpu_s peak_MB exit
for ((i = 0; i < runs; i++)); do
  run "clean" "$big"
  run "both roots unreadable" "$damaged"
done
