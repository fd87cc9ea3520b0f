#!/usr/bin/env bash
# The real program with its page loaded keeps running: the instrumented build
# must survive the web engine's own timers (garbage collection after about
# 12 s), which no short test reaches.
#   long_run_test.sh TARNWICK_GUI TEST_WM [SECONDS]
# Every wait is bounded; the script stops what it started.
set -u
bin=$1
wm=$2
seconds=${3:-32}
source "$(dirname "$0")/helpers/real_program.sh"

[ -n "${DISPLAY:-}" ] || rp_fail "needs a display (run under xvfb-run -a)"

rp_start_wm "$wm"
rp_start_program "$bin"
rp_wait_window '^lsL2$'

# The page is shown by a web process that the program starts for it.
web=""
for _ in $(seq 1 100); do
  web=$(pgrep -P "$rp_app" -f WebKitWebProcess | head -n 1)
  [ -n "$web" ] && break
  sleep 0.1
done
[ -n "$web" ] || rp_fail "no web process showing the page within 10 s"
echo "ok: window $rp_window, page in web process $web"

for _ in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$rp_app" 2>/dev/null || { wait "$rp_app"; rp_fail "the program ended on its own with status $?"; }
done
grep -q "runtime error\|AddressSanitizer" "$rp_work/app.log" && rp_fail "a sanitizer report"
kill -0 "$web" 2>/dev/null || rp_fail "the web process is gone"
echo "ok: alive after ${seconds} s"

rp_close_expect_exit "$wm"
echo "ok: closed -> status 0"
