#!/usr/bin/env bash
# Set-up, build and one conversion:
#   scripts/run.sh FILE [FORMAT] [OUT]
# FORMAT is apple, entourage, eml or mbox (default eml), OUT the folder that
# receives "Converted Data" (default ./out). Without arguments it converts
# ../shared/fixtures/enron.pst when that file exists.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
caller="$(pwd)"
cd "$root"

file=${1:-}
if [ -z "$file" ]; then
  file="$root/../shared/fixtures/enron.pst"
  if [ ! -f "$file" ]; then
    echo "usage: scripts/run.sh FILE [FORMAT] [OUT]" >&2
    exit 2
  fi
fi
format=${2:-eml}
out=${3:-./out}
# Relative paths are the caller's.
case "$file" in /*) ;; *) [ -z "${1:-}" ] || file="$caller/$file" ;; esac
case "$out" in /*) ;; *) out="$caller/${out#./}" ;; esac

bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build build --target pst_converter -j "$(nproc)"
mkdir -p "$out"
exec build/app/pst-converter --convert "$file" --format "$format" --out "$out"
