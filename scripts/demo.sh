#!/usr/bin/env bash
# The demo: builds the program, starts the relay simulator with a synthetic
# market on this machine and opens the window on it. Extra arguments go to
# tarnwick-gui (default: the symbol ABAT).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_GUI=ON
cmake --build build/release -j"$(nproc)" --target tarnwick-gui tarnwick-relay-sim

build/release/tools/relay-sim/tarnwick-relay-sim &
sim=$!
trap 'kill "$sim" 2>/dev/null || true' EXIT

args=("$@")
[ ${#args[@]} -gt 0 ] || args=(ABAT)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running in a virtual X display (xvfb-run)." >&2
  xvfb-run -a build/release/tarnwick-gui/native/tarnwick-gui "${args[@]}"
else
  build/release/tarnwick-gui/native/tarnwick-gui "${args[@]}"
fi
