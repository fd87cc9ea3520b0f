#!/usr/bin/env bash
# Sets up the machine, checks the source layout, builds everything and runs
# every test: the fuzz run, the benchmarks and the package checks first, then
# the whole CTest suite under ASan+UBSan in a virtual X display. Each phase's
# time is printed at its end.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$SECONDS
phase() { echo "== $1 done after $((SECONDS - start)) s"; }

bash scripts/setup.sh
bash scripts/check_format.sh
phase setup

jobs=$(nproc)

# Line tables only (-g1): sanitizer reports still name file and line, and the
# test build compiles and links in far less time than with full debug info.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 \
  -DTARNWICK_SANITIZE=ON -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_WERROR=ON -DTARNWICK_TEST_PROBE=ON
cmake --build build/asan -j"$jobs"
phase "sanitizer build"

bash scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-60}"
phase fuzz
bash scripts/bench.sh
phase benchmarks
# The Debian package, from the Release build that the benchmarks just used.
bash scripts/package_test.sh
phase package

# A UBSan report fails the test that printed it.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600
phase tests
