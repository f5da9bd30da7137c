#!/usr/bin/env bash
# Whole-program timings of the headless converter against readpst, per file and
# output format: alternating runs, medians of wall time, our/readpst ratio, and
# our user+system CPU and peak memory. Prints figures only; it never fails a build.
# Runs are timed by build/tests/bench/run_timed (from the fork of the command to
# its reaping, with CPU and peak from wait4); without it (or with ORV_BENCH_TIMER
# set empty), by /usr/bin/time, whose own start-up (~5 ms here) then counts into
# both sides' wall times.
#   scripts/bench-vs-readpst.sh [RUNS]        (default 5; 3 for the large files)
# Uses build/ (run scripts/build.sh first), or the converter ORV_BENCH_OURS names
# (an older build, for before and after figures). The 2 GB file (50,000 messages
# in one folder) and the file of one message with a 100 MB attachment are made
# once in $ORV_BENCH_CACHE (default ~/.cache/pst-converter-bench) and kept there.
set -uo pipefail
export LC_ALL=C
root="$(cd "$(dirname "$0")/.." && pwd)"
runs=${1:-5}
big_runs=$(( runs < 3 ? runs : 3 ))
fixtures=${ORV_FIXTURES_DIR:-$root/../shared/fixtures}
cache=${ORV_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pst-converter-bench}
ours=${ORV_BENCH_OURS:-$root/build/app/pst-converter}
bench_bin=$root/build/tests/bench
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if [ ! -x "$ours" ]; then
  echo "bench-vs-readpst: $ours is missing (run scripts/build.sh)"
  exit 0
fi
have_readpst=1
command -v readpst > /dev/null 2>&1 || { have_readpst=0; echo "bench-vs-readpst: readpst is not installed: our figures only"; }
mkdir -p "$cache"

# make_once DIR COMMAND...: runs COMMAND to fill $cache/DIR unless it is
# complete (DIR/DONE); one maker at a time across concurrent runs.
make_once() {
  local dir=$cache/$1
  shift
  (
    flock 9
    [ -e "$dir/DONE" ] && exit 0
    echo "making $dir (once)..."
    if "$@" > "$cache/$(basename "$dir").log" 2>&1; then touch "$dir/DONE"; else echo "bench-vs-readpst: could not make $dir"; fi
  ) 9> "$cache/.lock"
}

# 50,000 messages in one folder; the maker's own mbox and readpst export go.
make_big() {
  "$bench_bin/bench_mime_to_pst" 50000 "$cache/big" || return 1
  rm -rf "$cache/big/bench.mbox" "$cache/big/readpst"
}
[ -x "$bench_bin/bench_mime_to_pst" ] && make_once big make_big
big=$cache/big/bench.pst
[ -e "$cache/big/DONE" ] || big=$cache/big/missing

# One e-mail with a 100 MB attachment (and the attachment's bytes beside it).
make_attachment() {
  "$bench_bin/bench_mime_to_pst" --attachment 100 "$cache/attach100" || return 1
  rm -rf "$cache/attach100/bench.mbox" "$cache/attach100/readpst"
}
if [ -x "$bench_bin/bench_mime_to_pst" ] && grep -q -- --attachment "$bench_bin/bench_mime_to_pst"; then
  make_once attach100 make_attachment
fi
attached=$cache/attach100/bench.pst
[ -e "$cache/attach100/DONE" ] || attached=$cache/attach100/missing

# One timed run: wall seconds, user+sys seconds, peak RSS in KB on one line.
# ORV_BENCH_TIMER= (empty) times by /usr/bin/time, as older figures were.
timer=${ORV_BENCH_TIMER-$bench_bin/run_timed}
[ -n "$timer" ] && [ ! -x "$timer" ] && timer=
echo "timed by: ${timer:-/usr/bin/time}"
timed() {
  local out=$1 start end
  shift
  rm -rf "$out"
  mkdir -p "$out"
  if [ -n "$timer" ]; then
    "$timer" "$scratch/time" "$@"
    rm -rf "$out"
    awk '{printf "%.4f %.2f %s\n", $1, $2, $3}' "$scratch/time"
    return
  fi
  start=$EPOCHREALTIME
  /usr/bin/time -f "%U %S %M" -o "$scratch/time" "$@" > /dev/null 2>&1
  end=$EPOCHREALTIME
  rm -rf "$out"
  # A command that exits non-zero gets a line of its own before the figures.
  tail -n 1 "$scratch/time" | awk -v a="$start" -v b="$end" '{printf "%.4f %.2f %s\n", b - a, $1 + $2, $3}'
}

median() { sort -g | awk '{v[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

printf '%-34s %-5s %9s %9s %7s %9s %9s\n' file format ours_s readpst_s ratio cpu_s peak_MB
printf '%-34s %-5s %9s %9s %7s %9s %9s\n' "" "" "(median)" "(median)" "" "(ours)" "(ours)"
# bench LABEL FILE FORMAT RUNS [alone]
bench() {
  local label=$1 file=$2 format=$3 n=$4 alone=${5:-}
  if [ ! -s "$file" ]; then
    printf '%-34s %-5s %s\n' "$label" "$format" "(missing: $file)"
    return
  fi
  local readpst_args=(-r -e -j 0)
  [ "$format" = mbox ] && readpst_args=(-r -j 0)
  : > "$scratch/ours"
  : > "$scratch/theirs"
  for ((i = 0; i < n; i++)); do
    timed "$scratch/out" "$ours" --convert "$file" --format "$format" --out "$scratch/out" >> "$scratch/ours"
    if [ -z "$alone" ] && [ "$have_readpst" = 1 ]; then
      timed "$scratch/out" readpst "${readpst_args[@]}" -o "$scratch/out" "$file" >> "$scratch/theirs"
    fi
  done
  local wall cpu rss theirs ratio=-
  wall=$(awk '{print $1}' "$scratch/ours" | median)
  cpu=$(awk '{print $2}' "$scratch/ours" | median)
  rss=$(awk '{print $3}' "$scratch/ours" | median)
  theirs=$(awk '{print $1}' "$scratch/theirs" | median)
  [ "$theirs" != - ] && ratio=$(awk -v a="$wall" -v b="$theirs" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
  printf '%-34s %-5s %9s %9s %7s %9s %9.1f\n' "$label" "$format" "$wall" "$theirs" "$ratio" "$cpu" \
    "$(awk -v k="$rss" 'BEGIN {print k / 1024}')"
}

bench enron.pst "$fixtures/enron.pst" eml "$runs"
bench mtnman1965@outlook.com.ost "$fixtures/mtnman1965@outlook.com.ost" eml "$runs"
bench pstextractortest@outlook.com.ost "$fixtures/pstextractortest@outlook.com.ost" eml "$runs"
bench "2 GB, 50,000 messages" "$big" eml "$big_runs"
bench "2 GB, 50,000 messages" "$big" mbox "$big_runs"
bench "one e-mail, 100 MB attachment" "$attached" eml "$big_runs"
bench simple.pst "$fixtures/simple.pst" eml "$runs" alone

# The attachment of our EML output, decoded, against the bytes it was made from.
if [ -e "$cache/attach100/DONE" ]; then
  rm -rf "$scratch/out"
  "$ours" --convert "$attached" --format eml --out "$scratch/out" > /dev/null 2>&1
  same=no
  python3 - "$scratch/out" "$cache/attach100/attachment.bin" << 'PYTHON' && same=yes
import email, email.policy, pathlib, sys
emls = list(pathlib.Path(sys.argv[1]).rglob("*.eml"))
message = email.message_from_bytes(emls[0].read_bytes(), policy=email.policy.default)
parts = [p.get_content() for p in message.iter_attachments()]
sys.exit(0 if len(emls) == 1 and pathlib.Path(sys.argv[2]).read_bytes() in parts else 1)
PYTHON
  echo "100 MB attachment byte-exact in our EML: $same"
fi
exit 0
