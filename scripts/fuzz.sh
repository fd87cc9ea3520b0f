#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) in build/fuzz and runs each
# for a bounded time, as many at once as there are cores (each is one process).
# Fails on any crash, leak, timeout, excess memory or sanitizer report, and
# then prints the end of that log.
#
#   scripts/fuzz.sh [SECONDS]        all targets sharing SECONDS of fuzzing (default 60)
#   scripts/fuzz.sh --each SECONDS   every target for SECONDS (the full form: 1800)
#   either form, then target names:  only those targets
#   scripts/fuzz.sh --build-only     builds every target and stops
#
# Each target's source, dict and seeds sit in its folder (tarnwick/fuzz for the
# core, tarnwick-gui/native/fuzz for the desktop program's parsers). The logs go
# to build/fuzz/logs/, new inputs to corpus-work/ in that folder (ignored); the
# committed seeds stay as they are.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/fuzz"

# name, longest input and folder: a decoder payload or a stream frame can be longer than a text.
all_targets=(decode:8192:tarnwick/fuzz stream_frame:8192:tarnwick/fuzz relay_text:4096:tarnwick/fuzz recording:8192:tarnwick/fuzz
  luld_text:4096:tarnwick-gui/native/fuzz settings:4096:tarnwick-gui/native/fuzz)

build_only=0
if [ "${1:-}" = "--build-only" ]; then
  build_only=1
  shift
fi
each=0
if [ "${1:-}" = "--each" ]; then
  each=1
  shift
fi
seconds="${1:-60}"
shift || true
targets=()
for entry in "${all_targets[@]}"; do
  if [ $# -eq 0 ] || [[ " $* " == *" ${entry%%:*} "* ]]; then targets+=("$entry"); fi
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no such fuzz target: $*" >&2
  exit 2
fi
per_target=$seconds
if [ $each -eq 0 ]; then per_target=$((seconds / ${#targets[@]})); fi
if [ "$per_target" -lt 1 ]; then per_target=1; fi

if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARNWICK_BUILD_FUZZ=ON -DTARNWICK_BUILD_GUI=OFF -DTARNWICK_BUILD_TESTS=OFF -DTARNWICK_BUILD_BENCH=OFF
fi
names=("${targets[@]%%:*}")
names=("${names[@]/%/_fuzz}")
ninja -C "$build" -j2 "${names[@]/#/tarnwick_}"
[ $build_only -eq 1 ] && exit 0

mkdir -p "$build/logs"
# One target's run; its summary line goes to its .summary file.
run_target() {
  local name max_len dir
  IFS=: read -r name max_len dir <<<"$1"
  local fuzz="$root/$dir"
  local work="$fuzz/corpus-work/$name"
  local log="$build/logs/$name.log"
  mkdir -p "$work"
  local dict=()
  if [ -f "$fuzz/$name.dict" ]; then dict=(-dict="$fuzz/$name.dict"); fi
  # -timeout catches hangs, -rss_limit_mb/-malloc_limit_mb unbounded allocation;
  # libFuzzer exits non-zero on any of them and on every sanitizer report.
  if ! "$build/$dir/tarnwick_${name}_fuzz" \
    -max_total_time="$per_target" -timeout=5 -rss_limit_mb=1024 -malloc_limit_mb=256 \
    -max_len="$max_len" -print_final_stats=1 "${dict[@]}" \
    "$work" "$fuzz/seeds/$name" >"$log" 2>&1; then
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  printf '%-14s %6s s %12s inputs %10s inputs/s\n' "$name" "$per_target" "$runs" $((runs / per_target)) \
    >"$build/logs/$name.summary"
}

at_once=$(nproc)
pids=()
for entry in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$at_once" ]; do wait -n || true; done
  run_target "$entry" &
  pids+=("$!")
done
failed=()
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then failed+=("${targets[$i]%%:*}"); fi
done
for name in "${failed[@]}"; do
  tail -n 60 "$build/logs/$name.log" >&2
  echo "fuzz target $name failed; log: $build/logs/$name.log" >&2
done
if [ ${#failed[@]} -gt 0 ]; then exit 1; fi
for entry in "${targets[@]}"; do cat "$build/logs/${entry%%:*}.summary"; done
