#!/usr/bin/env bash
# Builds the benchmarks in Release (build/release, reused when present), runs
# them briefly with repetitions and prints each median, with the decode/walk
# ratios. Extra arguments go to the benchmark executable; --build-only as the
# first argument builds them and stops.
set -euo pipefail

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"

# scripts/package.sh shares this build, so the desktop program is configured too.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTARNWICK_SANITIZE=OFF -DTARNWICK_BUILD_GUI=ON -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=ON
fi
ninja -C "$build" -j2 tarnwick_core_bench bench_ws_throughput bench_quic_throughput
[ $build_only -eq 1 ] && exit 0

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$build/tarnwick/bench/tarnwick_core_bench" --benchmark_min_time=0.05 --benchmark_repetitions=7 \
  --benchmark_report_aggregates_only=true --benchmark_out="$out" --benchmark_out_format=json "$@" >/dev/null

python3 - "$out" <<'PY'
import json, sys
rows = json.load(open(sys.argv[1]))["benchmarks"]
median = {r["run_name"]: r for r in rows if r.get("aggregate_name") == "median"}
def ns(r):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[r["time_unit"]]
    return r["cpu_time"] * scale
print(f"{'benchmark (median of 7)':40} {'cpu time':>12}  allocs/op")
for name, r in median.items():
    allocs = f"{r['allocs']:.2f}" if "allocs" in r else ""
    t = ns(r)
    shown = f"{t/1000:.2f} us" if t >= 10000 else f"{t:.1f} ns"
    print(f"{name:40} {shown:>12}  {allocs}")
for what in ("depth", "snapshot100"):
    d, w = median.get(f"BM_decode_{what}"), median.get(f"BM_walk_{what}")
    if d and w:
        print(f"decode/walk {what}: {ns(d)/ns(w):.2f}x")
PY

# Relay client against a bare Beast read loop over the same frames, side by side.
"$build/tarnwick/bench/bench_ws_throughput"

# Relay client over QUIC: datagram and stream throughput, heap over a long run and per stream.
"$build/tarnwick/bench/bench_quic_throughput"
