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
work=$(mktemp -d)
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  [ -f "$work/app.log" ] && sed 's/^/  app: /' "$work/app.log"
  exit 1
}

[ -n "${DISPLAY:-}" ] || fail "needs a display (run under xvfb-run -a)"

"$wm" >"$work/wm.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q ready "$work/wm.out" 2>/dev/null && break; sleep 0.1; done

"$bin" >"$work/app.log" 2>&1 &
app=$!
pids+=("$app")

id=""
for _ in $(seq 1 200); do
  id=$(timeout 5 xdotool search --onlyvisible --name '^lsL2$' 2>/dev/null | head -n 1)
  [ -n "$id" ] && break
  kill -0 "$app" 2>/dev/null || fail "the program ended before its window showed"
  sleep 0.1
done
[ -n "$id" ] || fail "no visible window titled lsL2 within 20 s"

# The page is shown by a web process that the program starts for it.
web=""
for _ in $(seq 1 100); do
  web=$(pgrep -P "$app" -f WebKitWebProcess | head -n 1)
  [ -n "$web" ] && break
  sleep 0.1
done
[ -n "$web" ] || fail "no web process showing the page within 10 s"
echo "ok: window $id, page in web process $web"

for _ in $(seq 1 "$seconds"); do
  sleep 1
  kill -0 "$app" 2>/dev/null || { wait "$app"; fail "the program ended on its own with status $?"; }
done
grep -q "runtime error\|AddressSanitizer" "$work/app.log" && fail "a sanitizer report"
kill -0 "$web" 2>/dev/null || fail "the web process is gone"
echo "ok: alive after ${seconds} s"

"$wm" close "$id" || fail "could not ask the window to close"
for _ in $(seq 1 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program still runs 5 s after its window was closed"
wait "$app"
rc=$?
[ "$rc" -eq 0 ] || fail "status $rc after closing the window, expected 0"
echo "ok: closed -> status 0"
