#!/usr/bin/env bash
# Builds the relay-message decoder's libFuzzer target (clang, ASan+UBSan) in
# build/fuzz and runs it for a bounded time: 60 s, or the first argument in
# seconds. Fails on any crash, leak, timeout, excess memory or sanitizer report.
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_BUILD_FUZZ=ON -DTARNWICK_BUILD_GUI=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF
fi
ninja -C "$build" -j2 tarnwick_decode_fuzz

# New inputs go to the (ignored) work directory; the committed seeds stay as they are.
work="$root/tarnwick/fuzz/corpus-work"
mkdir -p "$work"
# -timeout catches hangs, -rss_limit_mb/-malloc_limit_mb unbounded allocation;
# libFuzzer exits non-zero on any of them and on every sanitizer report.
exec "$build/tarnwick/fuzz/tarnwick_decode_fuzz" \
  -max_total_time="$seconds" -timeout=5 -rss_limit_mb=1024 -malloc_limit_mb=256 \
  -max_len=8192 -print_final_stats=1 -dict="$root/tarnwick/fuzz/relay.dict" \
  "$work" "$root/tarnwick/fuzz/seeds"
