#!/usr/bin/env bash
# Checks the relay simulator's QUIC relay with an independent client: a small
# Go program on quic-go (tools/quic-check), which verifies the relay's
# certificate against the CA the simulator writes, authenticates, subscribes
# and reads messages from datagrams and relay-opened streams.
#   bash scripts/quic_check.sh [messages] [simulator binary]
# Passes once the client has read that many messages (default 200; the simulator sends 20 a second). Installs
# Go and quic-go from Debian when missing; builds offline in GOPATH mode.
set -euo pipefail

want="${1:-200}"
root="$(cd "$(dirname "$0")/.." && pwd)"
sim="${2:-}"
if [ -z "$sim" ]; then
  for dir in release asan; do
    if [ -x "$root/build/$dir/tools/relay-sim/tarnwick-relay-sim" ]; then
      sim="$root/build/$dir/tools/relay-sim/tarnwick-relay-sim"
      break
    fi
  done
fi
if [ -z "$sim" ] || [ ! -x "$sim" ]; then
  echo "quic_check: no tarnwick-relay-sim built (give its path as the second argument)" >&2
  exit 2
fi

quic_go=/usr/share/gocode/src/github.com/lucas-clemente/quic-go
if ! command -v go >/dev/null || [ ! -d "$quic_go" ]; then
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get install -y --no-install-recommends golang-go golang-github-lucas-clemente-quic-go-dev
fi

work="$(mktemp -d /tmp/tarnwick-quic-check-XXXXXX)"
sim_pid=""
cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

out="$root/build/quic-check"
mkdir -p "$out"
start=$(date +%s)
(cd "$root/tools/quic-check" &&
  GO111MODULE=off GOPATH="/usr/share/gocode:$work/gopath" GOCACHE="$out/gocache" GOFLAGS= \
    go build -o "$out/quic-check" .)
echo "quic_check: Go client built in $(($(date +%s) - start)) s"

# Ports chosen by the system, so parallel runs do not collide.
"$sim" --port 0 --quic-port 0 --quic-ca-out "$work/ca.pem" >"$work/sim.log" 2>&1 &
sim_pid=$!
addr=""
for _ in $(seq 100); do
  addr="$(sed -n 's/.*QUIC relay on quic:\/\/\([^ ]*\).*/\1/p' "$work/sim.log" | head -n1)"
  [ -n "$addr" ] && break
  sleep 0.1
done
if [ -z "$addr" ]; then
  echo "quic_check: the simulator did not start its QUIC relay" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
"$out/quic-check" -addr "$addr" -ca "$work/ca.pem" -server-name 127.0.0.1 -n "$want" -timeout 60s
