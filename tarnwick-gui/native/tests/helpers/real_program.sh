# Sourced by the tests that run the real program on the test display: a work
# directory, the stand-in window manager, the program, its window, and a
# cleanup that stops everything started here.
#   source real_program.sh
#   rp_start_wm TEST_WM; rp_start_program TARNWICK_GUI [ARGS...]; rp_wait_window '^lsL2$'
#   ...; rp_close_expect_exit TEST_WM
# rp_start_sim NAME RELAY_SIM [ARGS...] starts a simulator (URL in rp_sim_url).
# With the test probe: set rp_probe (the client) and rp_sock (the program's
# TARNWICK_TEST_PROBE socket), then rp_wait_loaded, rp_ask and rp_wait_page.
# Every wait is bounded.

rp_work=$(mktemp -d)
rp_pids=()
rp_app=""
rp_window=""

rp_cleanup() {
  for p in "${rp_pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$rp_work"
}
trap rp_cleanup EXIT

rp_fail() {
  echo "FAIL: $*"
  [ -f "$rp_work/app.log" ] && sed 's/^/  app: /' "$rp_work/app.log"
  exit 1
}

# Xvfb has no window manager; the stand-in keeps _NET_WM_STATE and passes close requests.
rp_start_wm() {
  "$1" >"$rp_work/wm.out" 2>&1 &
  rp_pids+=($!)
  for _ in $(seq 1 50); do grep -q ready "$rp_work/wm.out" 2>/dev/null && break; sleep 0.1; done
}

# Starts a relay simulator on free ports with the given arguments, its output
# in $rp_work/NAME.log; its WebSocket relay URL in rp_sim_url. Call it
# directly, not in a command substitution, so its pid reaches the cleanup.
rp_start_sim() {
  local name=$1 sim=$2
  shift 2
  "$sim" --host 127.0.0.1 --port 0 --quic-port 0 --quic-ca-out "$rp_work/$name-ca.pem" "$@" >"$rp_work/$name.log" 2>&1 &
  rp_pids+=($!)
  rp_sim_url=""
  for _ in $(seq 1 100); do
    rp_sim_url=$(grep -o 'relay on ws://[^ ,]*' "$rp_work/$name.log" | head -n 1 | cut -d' ' -f3)
    [ -n "$rp_sim_url" ] && return 0
    sleep 0.1
  done
  rp_fail "the $name simulator did not start: $(cat "$rp_work/$name.log")"
}

# Starts the program in the background with its output in $rp_work/app.log; its pid in rp_app.
rp_start_program() {
  "$@" >"$rp_work/app.log" 2>&1 &
  rp_app=$!
  rp_pids+=("$rp_app")
}

# Waits up to 20 s for a visible window whose title matches; its id in rp_window.
rp_wait_window() {
  rp_window=""
  for _ in $(seq 1 200); do
    rp_window=$(timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$rp_window" ] && return 0
    kill -0 "$rp_app" 2>/dev/null || rp_fail "the program ended before its window showed"
    sleep 0.1
  done
  rp_fail "no visible window titled $1 within 20 s"
}

# Closes the window through the frame (the stand-in TEST_WM asks it) and
# expects the program to end within 5 s with status 0.
rp_close_expect_exit() {
  "$1" close "$rp_window" || rp_fail "could not ask the window to close"
  for _ in $(seq 1 50); do kill -0 "$rp_app" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$rp_app" 2>/dev/null && rp_fail "the program still runs 5 s after its window was closed"
  wait "$rp_app"
  local rc=$?
  [ "$rc" -eq 0 ] || rp_fail "status $rc after closing the window, expected 0"
}

# One request to the program's test probe: rp_ask eval JS | rp_ask invoke COMMAND ARGS.
rp_ask() { timeout 20 "$rp_probe" "$rp_sock" "$@"; }

# After rp_start_program with the probe: waits for the window, the probe's
# socket and the page loaded (and $1 true, when given); fails with $2, or
# "the page did not load".
rp_wait_loaded() {
  rp_wait_window '^lsL2$'
  for _ in $(seq 1 100); do [ -S "$rp_sock" ] && break; sleep 0.1; done
  [ -S "$rp_sock" ] || rp_fail "no probe socket"
  rp_wait_page "document.readyState === 'complete' && (${1:-true})" 20 || rp_fail "${2:-the page did not load}"
}

# Polls a page expression every 0.1 s until it is true; up to $2 seconds.
rp_wait_page() {
  local js=$1 seconds=$2 last=""
  for _ in $(seq 1 $((seconds * 10))); do
    last=$(rp_ask eval "return ($js)" 2>&1) && [ "$last" = true ] && return 0
    kill -0 "$rp_app" 2>/dev/null || rp_fail "the program ended (waiting for: $js)"
    sleep 0.1
  done
  echo "  last answer: $last"
  return 1
}
