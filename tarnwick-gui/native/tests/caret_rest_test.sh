#!/usr/bin/env bash
# The symbol field's caret at rest, with real keys in the real program: ten
# seconds after the last key the field gives up the engine's focus (its
# blinking caret costs a frame per blink) and keeps its focus look; the next
# typed letters land in the field where the caret was, a depth key types into
# it and leaves the depth alone, and Enter connects to the typed symbol.
#   caret_rest_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
bin=$1
wm=$2
sim=$3
rp_probe=$4
source "$(dirname "$0")/helpers/real_program.sh"

[ -n "${DISPLAY:-}" ] || rp_fail "needs a display (run under xvfb-run -a)"
rp_sock="$rp_work/probe.sock"
home="$rp_work/home"
mkdir -p "$home/.config"

rp_start_sim sim "$sim" --price 42 --rate 50
rp_start_wm "$wm"
NO_COLOR=1 HOME="$home" XDG_CONFIG_HOME= TARNWICK_TEST_PROBE="$rp_sock" rp_start_program "$bin" --remote "$rp_sim_url"
field="document.getElementById('symbol-input')"
rp_wait_loaded "document.activeElement === $field" "the page did not load with the focus in the symbol input"
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"
look=$(rp_ask eval "return getComputedStyle($field).borderColor")
resting="document.activeElement !== $field && $field.classList.contains('caret-resting')"

# Waits for the caret to rest (10 s after the last key), its look kept.
wait_rest() {
  rp_wait_page "$resting" 16 || rp_fail "the caret did not rest within 16 s ($1)"
  [ "$(rp_ask eval "return getComputedStyle($field).borderColor")" = "$look" ] ||
    rp_fail "the resting field lost its focus look ($1)"
}
value() { rp_ask eval "return [$field.value, $field.selectionStart, document.activeElement === $field]"; }

wait_rest "at start"
timeout 10 xdotool type --delay 50 abt || rp_fail "xdotool type failed"
rp_wait_page "$field.value === 'abt'" 5 || rp_fail "typed letters did not reach the resting field: $(value)"
[ "$(value)" = '["abt", 3, true]' ] || rp_fail "after typing: $(value)"
echo "ok: the caret rests and typing brings the focus back, every letter in the field"

timeout 10 xdotool key Left || rp_fail "xdotool key failed"
depth=$(rp_ask eval "return document.getElementById('depth-value').textContent")
wait_rest "after Left"
timeout 10 xdotool key minus || rp_fail "xdotool key failed"
rp_wait_page "$field.value === 'ab-t'" 5 || rp_fail "the depth key did not type at the resting caret: $(value)"
sleep 0.5
[ "$(rp_ask eval "return document.getElementById('depth-value').textContent")" = "$depth" ] ||
  rp_fail "a depth key typed into the resting field changed the depth"
timeout 10 xdotool key BackSpace type a || rp_fail "xdotool failed"
rp_wait_page "$field.value === 'abat'" 5 || rp_fail "after BackSpace and a: $(value)"
echo "ok: a depth key types at the caret where it rested and leaves the depth ($depth)"

wait_rest "before Enter"
timeout 10 xdotool key Return || rp_fail "xdotool key failed"
rp_wait_window '^ABAT — lsL2$'
echo "ok: Enter at rest connects to the typed symbol"
exit 0
