#!/usr/bin/env bash
# The demo: builds the program, starts the relay simulator with a synthetic
# market on this machine (WebSocket relay, LULD and QUIC relay on their
# default endpoints) and opens the window connected to a symbol.
#
#   bash scripts/demo.sh              # over WebSocket, symbol ABAT
#   bash scripts/demo.sh quic         # the same over QUIC
#   bash scripts/demo.sh MSFT --depth 20
#   bash scripts/demo.sh replay FILE [quic] [--depth 20]
#
# A first argument "quic" selects QUIC; every other argument goes to
# tarnwick-gui (default: the symbol ABAT). "replay FILE" serves the
# recording FILE instead of the synthetic market, at its own pace, to the
# window subscribed to the recording's symbol.
set -euo pipefail

replay=
if [ "${1:-}" = replay ]; then
  if [ $# -lt 2 ] || [ ! -f "$2" ]; then
    echo "usage: bash scripts/demo.sh replay FILE [quic] [tarnwick-gui arguments] (FILE: a recording)" >&2
    exit 2
  fi
  # Absolute, as the script works from the checkout's top.
  replay=$(realpath -- "$2")
  shift 2
fi
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNWICK_BUILD_GUI=ON
cmake --build build/release -j"$(nproc)" --target tarnwick-gui tarnwick-relay-sim

sim=build/release/tools/relay-sim/tarnwick-relay-sim
sim_args=()
if [ -n "$replay" ]; then
  symbol=$("$sim" --replay "$replay" --print-symbol)
  sim_args=(--replay "$replay")
fi
protocol=ws
if [ "${1:-}" = quic ]; then
  protocol=quic
  shift
fi
args=("$@")
if [ -n "$replay" ]; then
  args=("$symbol" "${args[@]}")
fi
[ ${#args[@]} -gt 0 ] || args=(ABAT)

work=$(mktemp -d)
sim_pid=
cleanup() {
  [ -z "$sim_pid" ] || kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" "${sim_args[@]}" --quic-ca-out "$work/relay-ca.pem" &
sim_pid=$!
for _ in $(seq 50); do
  [ -s "$work/relay-ca.pem" ] && break
  sleep 0.1
done

# A home of its own, so settings saved earlier (which win over the command
# line) cannot point the demo elsewhere.
mkdir -p "$work/home"
gui=(env HOME="$work/home" build/release/tarnwick-gui/native/tarnwick-gui --protocol "$protocol" --luld-enabled
     "${args[@]}")

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: running in a virtual X display (xvfb-run); nothing will show on screen." >&2
  echo "On a desktop, run this from a terminal inside the graphical session." >&2
  gui=(xvfb-run -a -s "-screen 0 1280x1024x24" "${gui[@]}")
fi

if [ "$protocol" = quic ]; then
  source scripts/lib/private_ca.sh
  if ! private_ca_available; then
    echo "QUIC demo: a private mount namespace is not available here (run as root)." >&2
    echo "Trust $work/relay-ca.pem system-wide instead, or run the demo over WebSocket." >&2
    exit 1
  fi
  # In a subshell, so the cleanup trap of this script still runs afterwards.
  (private_ca_exec "$work/relay-ca.pem" "$work/ca-bundle.crt" "${gui[@]}")
else
  "${gui[@]}"
fi
