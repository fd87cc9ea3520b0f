#!/usr/bin/env bash
# The real program with its page loaded keeps running: the instrumented build
# must survive the web engine's own timers (garbage collection after about
# 12 s), which no short test reaches.
#   long_run_test.sh TARNWICK_GUI TEST_WM [SECONDS]
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm -- "$@"
seconds=${3:-32}
rp_need_display

rp_start_wm "$wm"
rp_start_program "$bin"
rp_wait_window '^lsL2$'

# The page is shown by a web process that the program starts for it.
web_started() {
  web=$(pgrep -P "$rp_app" -f WebKitWebProcess | head -n 1)
  [ -n "$web" ]
}
rp_wait_until 10 "no web process showing the page within 10 s" web_started
echo "ok: window $rp_window, page in web process $web"

rp_keeps_running "$seconds"
grep -q "runtime error\|AddressSanitizer" "$rp_work/app.log" && rp_fail "a sanitizer report"
kill -0 "$web" 2>/dev/null || rp_fail "the web process is gone"
echo "ok: alive after ${seconds} s"

rp_close_expect_exit "$wm"
echo "ok: closed -> status 0"
