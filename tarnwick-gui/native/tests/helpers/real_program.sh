# Sourced by the tests that run the real program on the test display: their
# arguments, a work directory with a home for the program, the stand-in
# window manager, the simulator, the program, its window, bounded waits, and a
# cleanup that stops everything started here.
#   source real_program.sh; rp_args bin wm -- "$@"; rp_need_display
#   rp_start_wm "$wm"; rp_start_program "$bin" [ARGS...]; rp_wait_window '^lsL2$'
#   ...; rp_close_expect_exit "$wm"
# rp_start_sim NAME RELAY_SIM [ARGS...] starts a simulator (URLs in rp_sim_url, rp_sim_quic_url).
# With the test probe: set rp_probe (the client), start the program with
# --probe (its socket is rp_sock), then rp_wait_loaded, rp_ask and rp_wait_page.
# Every wait is bounded: rp_wait_until, or rp_poll where the caller says what failed.

rp_work=$(mktemp -d)
rp_pids=()
rp_app=""
rp_window=""
rp_answer=""
# The program's home (rp_start_program --home), and its test probe's socket.
rp_home="$rp_work/home"
rp_sock="$rp_work/probe.sock"
mkdir -p "$rp_home/.config"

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

# rp_args NAME... -- "$@": the script's arguments, in order, into the
# variables NAME...; with too few it prints its usage and ends with status 2.
rp_args() {
  local _rp_names=() _rp_name
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    _rp_names+=("$1")
    shift
  done
  shift
  if [ $# -lt ${#_rp_names[@]} ]; then
    echo "usage: $(basename "$0") ${_rp_names[*]^^}"
    exit 2
  fi
  for _rp_name in "${_rp_names[@]}"; do
    printf -v "$_rp_name" %s "$1"
    shift
  done
}

rp_need_display() {
  [ -n "${DISPLAY:-}" ] || rp_fail "needs a display (run under xvfb-run -a)"
}

# rp_poll [--every 0.N] SECONDS COMMAND [ARGS...]: runs the command (in this
# shell, so what it sets stays set) until it succeeds, pausing 0.N s (0.1
# unless given) after each failure, SECONDS (whole) / 0.N times at the most;
# status 1 when none succeeded. Its locals are named apart from what the
# command may read.
rp_poll() {
  local _rp_every=0.1
  if [ "$1" = --every ]; then
    _rp_every=$2
    shift 2
  fi
  local _rp_tries=$(($1 * 10 / ${_rp_every#0.})) _
  shift
  for _ in $(seq 1 "$_rp_tries"); do
    "$@" && return 0
    sleep "$_rp_every"
  done
  return 1
}

# rp_wait_until [--every 0.N] SECONDS WHAT COMMAND [ARGS...]: rp_poll, and
# the test fails with WHAT when the command never succeeded.
rp_wait_until() {
  local _rp_opts=()
  if [ "$1" = --every ]; then
    _rp_opts=("$1" "$2")
    shift 2
  fi
  local _rp_seconds=$1 _rp_what=$2
  shift 2
  rp_poll "${_rp_opts[@]}" "$_rp_seconds" "$@" || rp_fail "$_rp_what"
}

# Xvfb has no window manager; the stand-in keeps _NET_WM_STATE and passes close requests.
rp_start_wm() {
  "$1" >"$rp_work/wm.out" 2>&1 &
  rp_pids+=($!)
  rp_poll 5 grep -q ready "$rp_work/wm.out" 2>/dev/null
}

# Starts a relay simulator on free ports with the given arguments, its output
# in $rp_work/NAME.log, the QUIC relay's CA in $rp_work/NAME-ca.pem; its
# WebSocket relay URL in rp_sim_url, its QUIC relay URL in rp_sim_quic_url.
# Call it directly, not in a command substitution, so its pid reaches the cleanup.
rp_start_sim() {
  local name=$1 sim=$2
  shift 2
  "$sim" --host 127.0.0.1 --port 0 --quic-port 0 --quic-ca-out "$rp_work/$name-ca.pem" "$@" >"$rp_work/$name.log" 2>&1 &
  rp_pids+=($!)
  rp_poll 10 rp_sim_started "$rp_work/$name.log" ||
    rp_fail "the $name simulator did not start: $(cat "$rp_work/$name.log")"
}

# The simulator says where its relays listen, the QUIC one last.
rp_sim_started() {
  rp_sim_url=$(grep -o 'relay on ws://[^ ,]*' "$1" | head -n 1 | cut -d' ' -f3)
  rp_sim_quic_url=$(grep -o 'QUIC relay on quic://[^ ]*' "$1" | head -n 1 | cut -d' ' -f4)
  [ -n "$rp_sim_url" ] && [ -n "$rp_sim_quic_url" ]
}

# rp_start_program [OPTION | VAR=VALUE]... PROGRAM [ARGS...]
# Starts the program in the background, its output in $rp_work/app.log; its
# pid in rp_app. Each VAR=VALUE goes to its environment. Options:
#   --home DIR    HOME is DIR, with the settings in DIR/.config; no colour in the log
#   --probe       the test probe on rp_sock (a socket left by a program before is removed)
#   --log NAME    the output in $rp_work/NAME.log instead
#   --via ARRAY   the words of the array named ARRAY run the program, before
#                 its environment is set (runuser, for one, sets HOME itself)
rp_start_program() {
  # Named apart from the caller's variables, which --via reads by name.
  local _rp_env=() _rp_via=() _rp_log=app
  while [ $# -gt 0 ]; do
    case $1 in
      --home)
        _rp_env+=(NO_COLOR=1 "HOME=$2" XDG_CONFIG_HOME=)
        shift 2
        ;;
      --probe)
        rm -f "$rp_sock"
        _rp_env+=("TARNWICK_TEST_PROBE=$rp_sock")
        shift
        ;;
      --log)
        _rp_log=$2
        shift 2
        ;;
      --via)
        local -n _rp_words=$2
        _rp_via=("${_rp_words[@]}")
        shift 2
        ;;
      *=*)
        _rp_env+=("$1")
        shift
        ;;
      *) break ;;
    esac
  done
  "${_rp_via[@]}" env "${_rp_env[@]}" "$@" >"$rp_work/$_rp_log.log" 2>&1 &
  rp_app=$!
  rp_pids+=("$rp_app")
}

rp_running() { kill -0 "$rp_app" 2>/dev/null; }
rp_ended() { ! rp_running; }

# Fails when the program ends within SECONDS, looking once a second.
rp_keeps_running() {
  local _
  for _ in $(seq 1 "$1"); do
    sleep 1
    rp_running || { wait "$rp_app"; rp_fail "the program ended on its own with status $?"; }
  done
}

# Waits up to 20 s for a visible window whose title matches; its id in rp_window.
rp_wait_window() {
  rp_poll 20 rp_window_shown "$1" || rp_fail "no visible window titled $1 within 20 s"
}

rp_window_shown() {
  rp_window=$(timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
  [ -n "$rp_window" ] && return 0
  rp_running || rp_fail "the program ended before its window showed"
  return 1
}

# Expects the program to end within 5 s with status 0; WHEN says after what.
rp_expect_exit() {
  rp_wait_until 5 "the program still runs 5 s $1" rp_ended
  wait "$rp_app"
  local rc=$?
  [ "$rc" -eq 0 ] || rp_fail "status $rc $1, expected 0"
}

# Closes the window through the frame (the stand-in TEST_WM asks it) and
# expects the program to end within 5 s with status 0.
rp_close_expect_exit() {
  "$1" close "$rp_window" || rp_fail "could not ask the window to close"
  rp_expect_exit "after its window was closed"
}

# One request to the program's test probe: rp_ask eval JS | rp_ask invoke COMMAND ARGS.
rp_ask() { timeout 20 "$rp_probe" "$rp_sock" "$@"; }

# The focus in the symbol field, its text kept, before a key that must type
# nothing there: rp_focus_symbol_field [WINDOW] (the program's window when not
# given; "-" leaves the X focus where it is), then rp_symbol_field_kept KEY.
rp_focus_symbol_field() {
  local window=${1:-$rp_window}
  if [ "$window" != - ]; then
    timeout 10 xdotool windowfocus --sync "$window" || rp_fail "could not focus the window"
  fi
  rp_ask eval "document.getElementById('symbol-input').focus(); return null" >/dev/null
  rp_symbol_text=$(rp_ask eval "return document.getElementById('symbol-input').value")
}

# Fails when the symbol field's text is not what rp_focus_symbol_field saw.
rp_symbol_field_kept() {
  [ "$(rp_ask eval "return document.getElementById('symbol-input').value")" = "$rp_symbol_text" ] ||
    rp_fail "$1 typed into the symbol field"
}

# After rp_start_program with the probe: waits for the window, the probe's
# socket and the page loaded (and $1 true, when given); fails with $2, or
# "the page did not load".
rp_wait_loaded() {
  rp_wait_window '^lsL2$'
  rp_wait_until 10 "no probe socket" test -S "$rp_sock"
  rp_wait_page "document.readyState === 'complete' && (${1:-true})" 20 || rp_fail "${2:-the page did not load}"
}

# Polls a page expression every 0.1 s until it is true; up to $2 seconds.
rp_wait_page() {
  rp_poll "$2" rp_page_true "$1" && return 0
  echo "  last answer: $rp_answer"
  return 1
}

rp_page_true() {
  rp_answer=$(rp_ask eval "return ($1)" 2>&1) && [ "$rp_answer" = true ] && return 0
  rp_running || rp_fail "the program ended (waiting for: $1)"
  return 1
}
