#!/usr/bin/env bash
# Set-up, build and every test: once in build/ and once under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan/, so memory errors fail the run; the
# front end's tests once more under ThreadSanitizer in build-tsan/. Each step
# prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# step NAME COMMAND...: runs COMMAND, then prints NAME's time.
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

step "set-up and build" bash scripts/build.sh
step "tests" bash -c "cd build && ctest --output-on-failure -j $jobs"

step "sanitizer build" bash -c "cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF &&
  cmake --build build-asan -j $jobs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
step "sanitizer tests" bash -c "cd build-asan && ctest --output-on-failure -j $jobs"

# ThreadSanitizer over the front end's threads (loading, export, cancel, encoding
# change, headless): the app tests only, without the window's tests and the one
# that starts the window's program (Qt itself is not instrumented). They run in
# one process per core, each a share of them.
step "thread-sanitizer build" bash -c "cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF &&
  cmake --build build-tsan --target app_tests -j $jobs"
tsan_shards() {
  local failed=0 i
  local -a pids=()
  cd build-tsan/tests
  for ((i = 0; i < jobs; i++)); do
    TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8 TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/../../tests/tsan.supp" \
      GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$i \
      timeout 1800 ./app_tests --gtest_filter='-Gui.*:WindowProgram.*:EndToEnd*' > "tsan-shard-$i.log" 2>&1 &
    pids+=($!)
  done
  for ((i = 0; i < jobs; i++)); do
    if wait "${pids[$i]}"; then
      tail -n 3 "tsan-shard-$i.log"
    else
      echo "ThreadSanitizer app tests, share $((i + 1)) of $jobs, failed:"
      cat "tsan-shard-$i.log"
      failed=1
    fi
  done
  return $failed
}
step "thread-sanitizer tests" tsan_shards
