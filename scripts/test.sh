#!/usr/bin/env bash
# Sets up the machine, checks the source layout, builds everything and runs
# every test: the whole CTest suite under ASan+UBSan, each window test on a
# virtual X display of its own, then the fuzz run, the benchmarks and the
# package checks. Each phase's time is printed at its end.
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

# The Release build (benchmarks and package) and the fuzz build use the CPU
# time the tests leave while they wait on timers, windows and sockets. As idle
# work they get a core only when no test wants it, so the tests run as they
# would alone.
mkdir -p build
builds_log=build/background-builds.log
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=()  # where the idle class is refused, the lowest nice level alone
setsid "${idle[@]}" nice -n 19 bash -c \
  'bash scripts/bench.sh --build-only && bash scripts/package.sh --build-only && bash scripts/fuzz.sh --build-only' \
  >"$builds_log" 2>&1 &
builds=$!
trap 'kill -- "-$builds" 2>/dev/null || true' EXIT

# A UBSan report fails the test that printed it. No display is set: a test
# that opens a window brings a display of its own.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
env -u DISPLAY -u WAYLAND_DISPLAY ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 600
phase tests

if ! wait "$builds"; then
  tail -n 40 "$builds_log"
  echo "the Release or fuzz build failed (all of it in $builds_log)" >&2
  exit 1
fi
trap - EXIT
phase "Release and fuzz builds (beside the tests)"

bash scripts/fuzz.sh "${TARNWICK_FUZZ_SECONDS:-60}"
phase fuzz
bash scripts/bench.sh
phase benchmarks
# The Debian package, from the Release build that the benchmarks just used.
bash scripts/package_test.sh
phase package
