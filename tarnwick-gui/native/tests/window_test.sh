#!/usr/bin/env bash
# The real program on the test display: the window it opens, and how it ends.
#   window_test.sh TARNWICK_GUI TEST_WM
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm -- "$@"

# Without a display the program says it cannot run and ends with status 101.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$bin" 2>&1)
rc=$?
[ "$rc" -eq 101 ] || rp_fail "without a display: status $rc, expected 101"
grep -q "application cannot be run: cannot open display" <<<"$out" || rp_fail "without a display: no fatal message in: $out"
echo "ok: no display -> status 101"

[ -n "${DISPLAY:-}" ] || rp_fail "the window checks need a display (run under xvfb-run -a)"

rp_start_wm "$wm"
start=$(date +%s%N)
rp_start_program "$bin"
rp_wait_window '^lsL2$'
id=$rp_window
echo "ok: window $id titled lsL2 after $(( ($(date +%s%N) - start) / 1000000 )) ms"

info=$(timeout 5 xwininfo -id "$id")
grep -q "Width: 760" <<<"$info" && grep -q "Height: 450" <<<"$info" || rp_fail "window size is not 760 x 450: $info"
hints=$(timeout 5 xprop -id "$id" WM_NORMAL_HINTS)
grep -q "minimum size: 500 by 300" <<<"$hints" || rp_fail "minimum size hint missing: $hints"
state=$(timeout 5 xprop -id "$id" _NET_WM_STATE)
grep -q "_NET_WM_STATE_ABOVE" <<<"$state" && rp_fail "the window starts always on top: $state"
class=$(timeout 5 xprop -id "$id" WM_CLASS)
grep -q '"tarnwick-gui"' <<<"$class" || rp_fail "window class is not tarnwick-gui: $class"
echo "ok: 760 x 450, minimum 500 x 300, not on top, class tarnwick-gui"

# The page's start-up commands succeed, and the program outlives the moment,
# some ten seconds after the page's last message, when WebKit frees its shared
# script context: nothing at all is logged as an error.
rp_keeps_running 15
grep -q "ERROR\|runtime error" "$rp_work/app.log" && rp_fail "errors logged while running"
echo "ok: running for 15 s without an error"

# Closing through the frame ends the process at once with status 0.
closed=$(date +%s%N)
rp_close_expect_exit "$wm"
echo "ok: closed -> status 0 after $(( ($(date +%s%N) - closed) / 1000000 )) ms"
