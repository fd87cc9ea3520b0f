#!/usr/bin/env bash
# Sets up the machine, checks the source layout, builds everything and runs
# every test: the fuzz run, the benchmarks and the package checks first, then
# the whole CTest suite under ASan+UBSan in a virtual X display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
bash scripts/check_format.sh

jobs=$(nproc)

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
  -DTARNWICK_BUILD_BENCH=OFF -DTARNWICK_WERROR=ON -DTARNWICK_TEST_PROBE=ON
cmake --build build/asan -j"$jobs"

if [ -f scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-60}"
fi
if [ -f scripts/bench.sh ]; then
  bash scripts/bench.sh
fi
# The Debian package, from the Release build that the benchmarks just used.
if [ -f scripts/package_test.sh ]; then
  bash scripts/package_test.sh
fi

# A UBSan report fails the test that printed it.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600
