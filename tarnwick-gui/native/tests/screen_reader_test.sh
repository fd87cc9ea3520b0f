#!/usr/bin/env bash
# The symbol field's caret and a screen reader, told by the real accessibility
# bus of a session bus of the test's own: while a reader runs the caret never
# rests (the focus stays in the field), once it stops the caret rests again,
# and a reader that starts while the caret rests takes the focus back.
#   dbus-run-session -- screen_reader_test.sh TARNWICK_GUI TEST_WM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm rp_probe -- "$@"
rp_need_display
[ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || rp_fail "needs a session bus of its own (run under dbus-run-session)"

# As a screen reader does when it starts and stops.
reader() {
  timeout 10 gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
    --method org.freedesktop.DBus.Properties.Set org.a11y.Status ScreenReaderEnabled "<$1>" >/dev/null ||
    rp_fail "could not set ScreenReaderEnabled on the accessibility bus (at-spi2-core installed?)"
}

reader true
rp_start_wm "$wm"
rp_start_program --home "$rp_home" --probe "$bin"
field="document.getElementById('symbol-input')"
rp_wait_loaded "document.activeElement === $field" "the page did not load with the focus in the symbol input"
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"
focused="document.activeElement === $field && !$field.classList.contains('caret-resting')"
resting="document.activeElement !== $field && $field.classList.contains('caret-resting')"

sleep 13
[ "$(rp_ask eval "return $focused")" = true ] || rp_fail "the caret rested while a screen reader ran"
echo "ok: with a screen reader running at start the focus stays in the field past the rest"

reader false
rp_wait_page "$resting" 16 || rp_fail "the caret did not rest within 16 s of the reader stopping"
echo "ok: the caret rests once the reader stops"

reader true
rp_wait_page "$focused" 5 || rp_fail "the focus did not come back to the field when a reader started"
echo "ok: a reader that starts takes the focus back to the resting field"
exit 0
