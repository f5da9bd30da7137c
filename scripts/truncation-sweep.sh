#!/usr/bin/env bash
# Cuts a file short at a series of lengths and converts each cut to EML with one
# or more builds of the converter, headless; prints per cut the items converted
# and failed by each build, as the run's log totals them. A longer cut should
# never convert fewer items than a shorter one: the lines where a build's count
# falls are marked "FALLS".
#
#   bash scripts/truncation-sweep.sh [--from P] [--to P] [--step P] FILE BIN...
#
# P in percent of the file's length (default 30 to 100 in steps of 2).
set -euo pipefail

from=30 to=100 step=2
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --from) from=$2 ;;
    --to) to=$2 ;;
    --step) step=$2 ;;
    *) echo "$0: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
if [[ $# -lt 2 ]]; then
  echo "usage: $0 [--from P] [--to P] [--step P] FILE BIN..." >&2
  exit 2
fi
file=$1
shift
bins=()
for bin in "$@"; do
  if [[ ! -x $bin ]]; then
    echo "$0: not an executable: $bin" >&2
    exit 2
  fi
  bins+=("$(realpath "$bin")")
done
size=$(stat -c %s "$file")
tmp=$(mktemp -d "${TMPDIR:-/tmp}/truncation-sweep.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cut_file="$tmp/cut.${file##*.}"

# A total of the run's log ("processed", "failed"); empty when the file was not loaded.
total() {
  local log="$1/Converted Data/Detailed Conversion Report.txt" what=$2
  if [[ -f $log ]]; then
    grep -a "Total number of items $what in all files" "$log" | sed 's/.*://' | tr -d '\r'
  fi
}

printf '%s (%d bytes)\n%6s' "${file##*/}" "$size" "cut"
for i in "${!bins[@]}"; do printf '  %14s' "build $((i + 1)) ok/failed"; done
printf '\n'
declare -a last
for ((p = from; p <= to; p += step)); do
  head -c $((size * p / 100)) "$file" >"$cut_file"
  printf '%5d%%' "$p"
  falls=""
  for i in "${!bins[@]}"; do
    out="$tmp/out$i"
    rm -rf "$out"
    mkdir "$out"
    "${bins[$i]}" --convert "$cut_file" --format eml --out "$out" >/dev/null 2>&1 || true
    ok=$(total "$out" processed)
    failed=$(total "$out" failed)
    printf '  %14s' "${ok:-0}/${failed:--}"
    if [[ -n ${last[$i]:-} && ${ok:-0} -lt ${last[$i]} ]]; then falls+=" FALLS($((i + 1)))"; fi
    last[$i]=${ok:-0}
  done
  printf '%s\n' "$falls"
done
