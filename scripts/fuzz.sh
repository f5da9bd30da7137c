#!/usr/bin/env bash
# Fuzzes one module with clang and libFuzzer for a bounded time:
#   scripts/fuzz.sh <module> [seconds]   (module = the name in tests/fuzz/fuzz_<module>.cpp)
# New crash inputs land in build-fuzz/crashes/<module>/; copy the ones worth
# keeping into tests/fuzz/corpus/<module>/ so every test build replays them.
set -euo pipefail
cd "$(dirname "$0")/.."
module=${1:?module name}
seconds=${2:-60}
bash scripts/setup-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORV_FUZZ=ON -DORV_BENCH=OFF
cmake --build build-fuzz --target "fuzz_${module}" -j "$(nproc)"
mkdir -p "build-fuzz/work/${module}" "build-fuzz/crashes/${module}"
"build-fuzz/tests/fuzz/fuzz_${module}" -max_total_time="$seconds" -rss_limit_mb=4096 \
  -artifact_prefix="build-fuzz/crashes/${module}/" \
  "build-fuzz/work/${module}" "tests/fuzz/corpus/${module}"
