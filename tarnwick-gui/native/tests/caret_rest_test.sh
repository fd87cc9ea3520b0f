#!/usr/bin/env bash
# The symbol field's caret at rest, with real keys in the real program: ten
# seconds after the last key the field gives up the engine's focus (its
# blinking caret costs a frame per blink) and keeps its focus look; the next
# typed letters land in the field where the caret was, a depth key types into
# it and leaves the depth alone, a click on the price chart (which keeps the
# focus where it is) leaves the caret at rest and Enter then connects to the
# typed symbol; a dead key and a compose sequence typed first at rest go
# through GTK's input method as in the focused field (é, ©). The display's
# keyboard layout is set to one with dead keys and a compose key, and put back.
#   caret_rest_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display

# US international: the apostrophe key is dead_acute; right Alt is Multi_key.
xkbcomp -xkb "$DISPLAY" "$rp_work/keymap.xkb" 2>/dev/null || rp_fail "could not save the keyboard layout"
keymap_saved="$rp_work/keymap.xkb"
restore_keymap() { xkbcomp "$keymap_saved" "$DISPLAY" 2>/dev/null; }
trap 'restore_keymap; rp_cleanup' EXIT
setxkbmap -layout us -variant intl -option compose:ralt || rp_fail "could not load a layout with dead keys"

rp_start_sim sim "$sim" --price 42 --rate 50
rp_start_wm "$wm"
rp_start_program --home "$rp_home" --probe "$bin" --remote "$rp_sim_url"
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

# The chart cancels a press on it, so the focus would stay in the field: the
# caret stays at rest too, and the next key still acts in the field.
timeout 10 xdotool key ctrl+g || rp_fail "xdotool key failed"
rp_wait_page "Page.app.chart.isOpen() && $field.value === 'abat'" 5 || rp_fail "Ctrl+G did not open the chart: $(value)"
wait_rest "before the chart click"
at=$(rp_ask eval "const r = document.getElementById('chart-canvas').getBoundingClientRect();
  return [r.x + r.width / 2, r.y + r.height / 2].map(Math.round).join(' ')" | tr -d '"')
# shellcheck disable=SC2086
timeout 10 xdotool mousemove --window "$rp_window" $at click 1 || rp_fail "xdotool click failed"
sleep 0.5
rp_ask eval "return $resting" | grep -q true || rp_fail "a click on the chart ended the rest: $(value)"
timeout 10 xdotool key Return || rp_fail "xdotool key failed"
rp_wait_window '^ABAT — lsL2$'
echo "ok: a click on the chart keeps the caret at rest, and Enter then connects to the typed symbol"

# The first key at rest goes through the input method: a dead key composes
# with the next letter, a compose sequence gives its character.
wait_rest "before a dead key"
timeout 10 xdotool key --delay 50 dead_acute e || rp_fail "xdotool key failed"
rp_wait_page "$field.value === 'ABATé'" 5 || rp_fail "dead_acute, e at rest did not type é: $(value)"
wait_rest "before a compose sequence"
timeout 10 xdotool key --delay 50 Multi_key o c || rp_fail "xdotool key failed"
rp_wait_page "$field.value === 'ABATé©'" 5 || rp_fail "Multi_key, o, c at rest did not type ©: $(value)"
rp_ask eval "return $field.selectionStart === 6 && document.activeElement === $field" | grep -q true ||
  rp_fail "after the compose sequence: $(value)"
echo "ok: a dead key and a compose sequence typed at rest compose in the field"
exit 0
