#!/usr/bin/env bash
# More windows in one process, in the real program against the relay
# simulator with real keys: Ctrl+N in the first window types nothing and opens
# a second, empty one; a symbol typed there connects it (the simulator sees a
# second subscription), while one web process serves both pages; Ctrl+W in the
# second closes it and stops its connection, and the first stays connected
# and drawing; the Preferences dialog's entry opens another, which the frame
# closes; closing the last window ends the program with status 0.
#   windows_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display

rp_start_sim sim "$sim" --price 42 --rate 200
rp_start_wm "$wm"
rp_start_program --home "$rp_home" --probe "$bin" --remote "$rp_sim_url"
rp_wait_loaded "document.activeElement === document.getElementById('symbol-input')" \
  "the page did not load with the focus in the symbol input"
first=$rp_window
rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
rp_wait_page "document.getElementById('tas-body').rows.length >= 3" 20 || rp_fail "no trades in the first window"

subscriptions() { grep -c "subscribed $1\$" "$rp_work/sim.log"; }
windows_titled() { timeout 5 xdotool search --onlyvisible --name "$1" 2>/dev/null; }
one_window_titled() { [ "$(windows_titled "$1" | wc -l)" -eq 1 ]; }
no_window_titled() { [ -z "$(windows_titled "$1")" ]; }
web_processes() { ps --ppid "$rp_app" -o comm= | grep -c '^WebKitWebProces'; }

# Ctrl+N in the first window's symbol field: a second window, nothing typed.
rp_focus_symbol_field "$first"
timeout 10 xdotool key ctrl+n || rp_fail "xdotool key failed"
rp_wait_until 10 "no second window after Ctrl+N" one_window_titled '^lsL2$'
second=$(windows_titled '^lsL2$')
rp_symbol_field_kept Ctrl+N
grep -q "window main-2 shows its page [0-9]* ms after it was asked for" "$rp_work/app.log" ||
  rp_wait_until 10 "the second window's first paint is not logged" \
    grep -q "window main-2 shows its page [0-9]* ms after it was asked for" "$rp_work/app.log"
echo "ok: Ctrl+N opens a second window and types nothing"

# A symbol typed in the second window connects it, and only it.
timeout 10 xdotool windowfocus --sync "$second" || rp_fail "could not focus the second window"
# The page gives its field the focus once its first answer is back, just
# after it shows: keys typed before that are lost, so the field is cleared
# and typed again until the window connects.
for try in 1 2 3; do
  timeout 10 xdotool key ctrl+a || rp_fail "xdotool key failed"
  timeout 10 xdotool type --delay 30 BCDE || rp_fail "xdotool type failed"
  timeout 10 xdotool key Return || rp_fail "xdotool key failed"
  rp_poll 5 one_window_titled '^BCDE — lsL2$' && break
done
one_window_titled '^BCDE — lsL2$' || rp_fail "the second window did not connect"
rp_wait_until 10 "the simulator saw no subscription for BCDE" grep -q "subscribed BCDE$" "$rp_work/sim.log"
[ "$(subscriptions ABAT)" -eq 1 ] || rp_fail "ABAT subscribed $(subscriptions ABAT) times"
one_window_titled '^ABAT — lsL2$' || rp_fail "the first window's title changed"
[ "$(rp_ask eval "return document.getElementById('symbol-input').value")" = "$rp_symbol_text" ] ||
  rp_fail "the first window's symbol field changed"
count=$(web_processes)
[ "$count" -eq 1 ] || rp_fail "$count web processes serve two windows: $(ps --ppid "$rp_app" -o pid=,comm=)"
echo "ok: the second window connects BCDE on its own; one web process serves both"

# Ctrl+W in the second window: it closes and its connection stops; the first draws on.
timeout 10 xdotool key ctrl+w || rp_fail "xdotool key failed"
rp_wait_until 10 "the second window did not close" no_window_titled '^BCDE — lsL2$'
rp_wait_until 10 "the stopped connection is not logged" \
  grep -q "window main-2 closed: connection for BCDE stopped" "$rp_work/app.log"
rp_running || rp_fail "the program ended with the second window"
rp_ask eval "window.ladderBefore = document.getElementById('book-body').textContent; return null" >/dev/null
rp_wait_page "document.getElementById('book-body').textContent !== window.ladderBefore" 10 ||
  rp_fail "the first window's ladder stopped changing"
state=$(rp_ask invoke get_state '{}')
echo "$state" | grep -q '"connected": *true' || rp_fail "the first window is not connected: $state"
echo "ok: Ctrl+W closes the second window and its connection; the first stays connected"

# The Preferences dialog's entry opens one more; the frame closes it.
rp_ask eval "document.getElementById('prefs-new-window').click(); return null" >/dev/null
rp_wait_until 10 "no window from the Preferences dialog" one_window_titled '^lsL2$'
third=$(windows_titled '^lsL2$')
"$wm" close "$third" || rp_fail "could not ask the third window to close"
rp_wait_until 10 "the third window did not close" no_window_titled '^lsL2$'
rp_running || rp_fail "the program ended with the third window"
echo "ok: the Preferences dialog opens a window; closing it leaves the program running"

# The last window's close ends the program as a one-window run's does.
rp_window=$first
rp_close_expect_exit "$wm"
echo "ok: closing the last window ends the program with status 0"
