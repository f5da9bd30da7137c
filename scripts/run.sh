#!/usr/bin/env bash
# Set-up, build and one conversion:
#   scripts/run.sh [FILE [FORMAT [OUT]]]
# FORMAT is apple, entourage, eml or mbox (default eml), OUT the folder that
# receives "Converted Data" (default ./out). Without a file it converts
# enron.pst of the fixtures folder ($ORV_FIXTURES_DIR, default ../shared/fixtures)
# when that file exists, else the sample file the build makes from the messages
# in resources/sample (build/sample/sample.pst).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
caller="$(pwd)"
cd "$root"

file=${1:-}
if [ -z "$file" ]; then
  fixtures=${ORV_FIXTURES_DIR:-$root/../shared/fixtures}
  case "$fixtures" in /*) ;; *) fixtures="$caller/$fixtures" ;; esac
  file="$fixtures/enron.pst"
  [ -f "$file" ] || file="$root/build/sample/sample.pst"
fi
format=${2:-eml}
out=${3:-./out}
# Relative paths are the caller's.
case "$file" in /*) ;; *) file="$caller/$file" ;; esac
case "$out" in /*) ;; *) out="$caller/${out#./}" ;; esac

bash scripts/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
# The converter's build makes the sample file too.
cmake --build build --target pst_converter -j "$(nproc)"
mkdir -p "$out"
echo "Converting $file"
exec build/app/pst-converter --convert "$file" --format "$format" --out "$out"
