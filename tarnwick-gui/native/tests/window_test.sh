#!/usr/bin/env bash
# The real program on the test display: the window it opens, and how it ends.
#   window_test.sh TARNWICK_GUI TEST_WM
# Every wait is bounded; the script stops what it started.
set -u
bin=$1
wm=$2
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

# Without a display the program says it cannot run and ends with status 101.
out=$(env -u DISPLAY -u WAYLAND_DISPLAY timeout 20 "$bin" 2>&1)
rc=$?
[ "$rc" -eq 101 ] || fail "without a display: status $rc, expected 101"
grep -q "application cannot be run: cannot open display" <<<"$out" || fail "without a display: no fatal message in: $out"
echo "ok: no display -> status 101"

[ -n "${DISPLAY:-}" ] || fail "the window checks need a display (run under xvfb-run -a)"

# Xvfb has no window manager; the stand-in keeps _NET_WM_STATE and passes close requests.
"$wm" >"$work/wm.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q ready "$work/wm.out" 2>/dev/null && break; sleep 0.1; done

start=$(date +%s%N)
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
echo "ok: window $id titled lsL2 after $(( ($(date +%s%N) - start) / 1000000 )) ms"

info=$(timeout 5 xwininfo -id "$id")
grep -q "Width: 760" <<<"$info" && grep -q "Height: 450" <<<"$info" || fail "window size is not 760 x 450: $info"
hints=$(timeout 5 xprop -id "$id" WM_NORMAL_HINTS)
grep -q "minimum size: 500 by 300" <<<"$hints" || fail "minimum size hint missing: $hints"
state=$(timeout 5 xprop -id "$id" _NET_WM_STATE)
grep -q "_NET_WM_STATE_ABOVE" <<<"$state" && fail "the window starts always on top: $state"
class=$(timeout 5 xprop -id "$id" WM_CLASS)
grep -q '"tarnwick-gui"' <<<"$class" || fail "window class is not tarnwick-gui: $class"
echo "ok: 760 x 450, minimum 500 x 300, not on top, class tarnwick-gui"

# The page's start-up commands succeed: nothing at all is logged as an error.
sleep 3
grep -q "ERROR" "$work/app.log" && fail "errors logged at start-up"
echo "ok: no error logged at start-up"

# Closing through the frame ends the process at once with status 0.
"$wm" close "$id" || fail "could not ask the window to close"
closed=$(date +%s%N)
for _ in $(seq 1 50); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the program still runs 5 s after its window was closed"
wait "$app"
rc=$?
[ "$rc" -eq 0 ] || fail "status $rc after closing the window, expected 0"
echo "ok: closed -> status 0 after $(( ($(date +%s%N) - closed) / 1000000 )) ms"
