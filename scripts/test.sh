#!/usr/bin/env bash
# Set-up, build and every test: once in build/ and once under AddressSanitizer
# and UndefinedBehaviorSanitizer in build-asan/, so memory errors fail the run; the
# front end's tests once more under ThreadSanitizer in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

bash scripts/build.sh
(cd build && ctest --output-on-failure -j "$jobs")

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORV_SANITIZE=ON -DORV_BENCH=OFF
cmake --build build-asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest --output-on-failure -j "$jobs")

# ThreadSanitizer over the front end's threads (loading, export, cancel, encoding
# change, headless): the app tests only, without the window tests (Qt itself is
# not instrumented).
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORV_TSAN=ON -DORV_BENCH=OFF
cmake --build build-tsan --target app_tests -j "$jobs"
(cd build-tsan/tests && TZ=UTC LANG=C.UTF-8 LC_ALL=C.UTF-8 TSAN_OPTIONS="halt_on_error=1:suppressions=$PWD/../../tests/tsan.supp" \
  timeout 1800 ./app_tests --gtest_filter='-Gui.*:EndToEnd*')
