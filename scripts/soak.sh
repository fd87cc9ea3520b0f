#!/usr/bin/env bash
# The soak kit's full forms (about 20 minutes): 50 flap cycles per service, a
# 1,000,000-change flood, a 30 s trade storm, 60 s of garbage per relay, and
# the bad certificates, against a Release build with the test probe.
#   bash scripts/soak.sh [OUT_DIR] [SCENARIO...]     (default: all scenarios)
# The figures go to OUT_DIR (default soak-results/<UTC time>): results.json,
# and per run summary.json, samples.csv, app.log and sim.log.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/soak -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TEST_PROBE=ON \
  -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF
cmake --build build/soak -j"$(nproc)" --target tarnwick-gui tarnwick-relay-sim

out=${1:-soak-results/$(date -u +%Y%m%dT%H%M%SZ)}
shift || true
[ $# -gt 0 ] || set -- full
exec python3 tools/soak/soak.py --full "$@" --out "$out" \
  --gui build/soak/tarnwick-gui/native/tarnwick-gui --sim build/soak/tools/relay-sim/tarnwick-relay-sim
