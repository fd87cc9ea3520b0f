#!/usr/bin/env bash
# The page's zoom and the display's scale in the real program: Ctrl + wheel
# (real pointer input) steps the zoom by 10 % and the window follows, so the
# page keeps its 760x450 of room; Ctrl+0 resets it from any field; the level
# is saved and a restart opens at it; the depth keys +, = and - change the
# depth exactly as before at every level and with Ctrl held. Under
# GDK_SCALE=2 (and a fractional GDK_DPI_SCALE) the window opens at its size in
# logical pixels, twice as many device pixels, its picture in
# ARTEFACTS/hidpi.png. A desktop that turns animations off reaches the page
# as prefers-reduced-motion.
#   zoom_test.sh TARNWICK_GUI TEST_WM PROBE_CLIENT ARTEFACTS WINDOW_LOOK
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm rp_probe artefacts look -- "$@"
rp_need_display
home=$rp_home
view="$home/.config/larkspan/tarnwick-gui-view.json"
mkdir -p "$home/.config/larkspan" "$artefacts"
rp_start_wm "$wm"

# start_program [VAR=VALUE...]: the program with these in its environment too.
start_program() {
  rp_start_program --home "$home" --probe "$@" "$bin"
  rp_wait_loaded "typeof Page !== 'undefined' && !!Page.app"
}

size() { timeout 5 xdotool getwindowgeometry "$rp_window" | sed -n 's/^ *Geometry: \([0-9]*x[0-9]*\).*/\1/p'; }
size_is() { [ "$(size)" = "$1" ]; }

# Waits up to 5 s for the window's size in device pixels.
wait_size() { rp_poll 5 size_is "$1" || rp_fail "the window is $(size), expected $1 ($2)"; }

saved_zoom() { sed -n 's/.*"zoom_percent": \([0-9]*\).*/\1/p' "$view" 2>/dev/null; }
zoom_saved_is() { [ "$(saved_zoom)" = "$1" ]; }

# Waits up to 5 s for the zoom in the view file.
wait_zoom() { rp_poll 5 zoom_saved_is "$1" || rp_fail "the saved zoom is '$(saved_zoom)', expected $1"; }

# Ctrl + N wheel notches over the ladder: button 4 turns up (zoom in), 5 down.
ctrl_wheel() {
  local button=$1 times=$2
  timeout 5 xdotool mousemove --window "$rp_window" 200 200 || rp_fail "xdotool mousemove failed"
  timeout 5 xdotool keydown ctrl || rp_fail "xdotool keydown failed"
  for _ in $(seq 1 "$times"); do timeout 5 xdotool click "$button" || rp_fail "xdotool click failed"; sleep 0.1; done
  timeout 5 xdotool keyup ctrl || rp_fail "xdotool keyup failed"
}

# Ctrl + N wheel notches at once, as fast as a spun wheel sends them.
ctrl_wheel_burst() {
  local button=$1 times=$2
  timeout 5 xdotool mousemove --window "$rp_window" 200 200 || rp_fail "xdotool mousemove failed"
  timeout 5 xdotool keydown ctrl || rp_fail "xdotool keydown failed"
  timeout 10 xdotool click --repeat "$times" --delay 5 "$button" || rp_fail "xdotool click failed"
  timeout 5 xdotool keyup ctrl || rp_fail "xdotool keyup failed"
}

# After a burst: the file, the window, the engine's zoom and the page's own
# idea of it all at $1 percent (window $2), and still there a moment later.
check_one_level() {
  local zoom=$1 window=$2
  wait_zoom "$zoom"
  wait_size "$window" "a burst to $zoom %"
  rp_wait_page "Page.app.zoom.percent() === $zoom && window.innerWidth === 760 && window.innerHeight === 450" 5 ||
    rp_fail "after a burst to $zoom % the page has $(rp_ask eval "return [Page.app.zoom.percent(), innerWidth, innerHeight]")"
  sleep 0.5
  [ "$(saved_zoom)" = "$zoom" ] || rp_fail "a late save left the file at $(saved_zoom), not $zoom"
  [ "$(size)" = "$window" ] || rp_fail "a late change left the window at $(size), not $window"
}

depth() { rp_ask eval "return Number(document.getElementById('depth-slider').value)"; }

# Each depth key, alone and with Ctrl, moves the depth by one step and leaves
# the zoom where it was.
check_depth_keys() {
  local zoom=$1 d
  rp_ask eval "document.activeElement.blur(); return null" >/dev/null
  for key in plus equal minus ctrl+plus ctrl+equal ctrl+minus; do
    d=$(depth)
    timeout 5 xdotool key "$key" || rp_fail "xdotool key $key failed"
    case $key in
      *minus) want=$((d - 1)) ;;
      *) want=$((d + 1)) ;;
    esac
    rp_wait_page "Number(document.getElementById('depth-slider').value) === $want" 5 ||
      rp_fail "$key at zoom $zoom: depth $(depth), expected $want"
  done
  sleep 0.3
  [ "$(saved_zoom)" = "$zoom" ] || rp_fail "a depth key changed the zoom to $(saved_zoom), at $zoom"
}

start_program
wait_size 760x450 "the specified size"
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"
check_depth_keys ""
echo "ok: at the default zoom the depth keys step the depth, with and without Ctrl"

ctrl_wheel 4 1
wait_zoom 110
wait_size 836x495 "zoom 110 %"
rp_wait_page "window.innerWidth === 760 && window.innerHeight === 450" 5 ||
  rp_fail "at 110 % the page has $(rp_ask eval "return [innerWidth, innerHeight]") of room, not 760x450"
ctrl_wheel 5 3
wait_zoom 80
wait_size 608x360 "zoom 80 %"
echo "ok: Ctrl + wheel steps the zoom by 10 % and the window follows (110 %: 836x495, 80 %: 608x360)"
check_depth_keys 80

# Ctrl+0 from the symbol field resets, and types nothing.
rp_focus_symbol_field -
timeout 5 xdotool key ctrl+0 || rp_fail "xdotool key failed"
wait_zoom 100
wait_size 760x450 "after Ctrl+0"
rp_symbol_field_kept Ctrl+0
echo "ok: Ctrl+0 in the symbol field resets the zoom and the window"

# Quick bursts of notches each way: the window, the page and the file end at one level.
ctrl_wheel_burst 4 6
check_one_level 160 1216x720
ctrl_wheel_burst 5 9
check_one_level 70 532x315
ctrl_wheel_burst 4 3
check_one_level 100 760x450
echo "ok: bursts of notches leave the file, the window and the page at one level (160 %, 70 %, 100 %)"

# The far ends of the range: the wheel stops there.
ctrl_wheel 4 25
wait_zoom 300
wait_size 2280x1350 "zoom 300 %"
check_depth_keys 300
ctrl_wheel 5 30
wait_zoom 50
wait_size 380x225 "zoom 50 %"
check_depth_keys 50
echo "ok: the zoom stops at 300 % and 50 %, the depth keys work at both"

ctrl_wheel 4 10
wait_zoom 150
rp_close_expect_exit "$wm"
start_program
wait_size 1140x675 "a saved zoom of 150 %"
rp_wait_page "window.innerWidth === 760 && window.innerHeight === 450" 5 || rp_fail "the restarted page has not its 760x450"
echo "ok: the saved zoom opens the next start at 150 % in a 1140x675 window"
# The chart pane widens the window by its width at this zoom, and its canvas
# has a pixel for each pixel it fills.
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"
timeout 5 xdotool key ctrl+g || rp_fail "xdotool key failed"
wait_size 1860x675 "the chart open at 150 %"
rp_wait_page "(() => { const c = document.getElementById('chart-canvas'); return c.width === Math.round(c.getBoundingClientRect().width * 1.5); })()" 5 ||
  rp_fail "the chart's canvas is $(rp_ask eval "const c = document.getElementById('chart-canvas'); return [c.width, c.getBoundingClientRect().width]") at 150 %"
ctrl_wheel 4 5
wait_zoom 200
wait_size 2480x900 "the chart open at 200 %"
rp_wait_page "(() => { const c = document.getElementById('chart-canvas'); return c.width === Math.round(c.getBoundingClientRect().width * 2); })()" 5 ||
  rp_fail "the chart's canvas did not follow the zoom to 200 %"
timeout 5 xdotool key ctrl+g || rp_fail "xdotool key failed"
wait_size 1520x900 "the chart closed at 200 %"
echo "ok: at 150 % the chart widens the window by 720, its canvas follows the zoom to 200 %, and closing narrows it back"
rp_close_expect_exit "$wm"

# The display's scale: logical pixels, twice the device pixels, sharp text.
sed -i 's/"zoom_percent": [0-9]*/"zoom_percent": 100/' "$view"
start_program GDK_SCALE=2
wait_size 1520x900 "GDK_SCALE=2"
rp_wait_page "window.innerWidth === 760 && window.innerHeight === 450 && window.devicePixelRatio === 2" 5 ||
  rp_fail "under GDK_SCALE=2 the page has $(rp_ask eval "return [innerWidth, innerHeight, devicePixelRatio]")"
sleep 1
# The part of the window the 1280x1024 test screen shows, from its corner.
timeout 5 xdotool windowmove --sync "$rp_window" 0 0 || rp_fail "could not move the window"
"$look" shot "$rp_window" "$artefacts/hidpi.png" 0 0 1200 900 >/dev/null || rp_fail "no picture of the window"
echo "ok: under GDK_SCALE=2 the window is 760x450 logical, 1520x900 device pixels; picture in $artefacts/hidpi.png"
rp_close_expect_exit "$wm"
# A fractional text scale on top: the same window, and the engine draws the
# page larger by it (760 / 1.25 = 608 of the page's pixels across).
start_program GDK_SCALE=2 GDK_DPI_SCALE=1.25
wait_size 1520x900 "GDK_SCALE=2 GDK_DPI_SCALE=1.25"
rp_wait_page "window.innerWidth === 608 && window.devicePixelRatio === 2" 5 ||
  rp_fail "under GDK_DPI_SCALE=1.25 the page has $(rp_ask eval "return [innerWidth, devicePixelRatio]")"
echo "ok: GDK_DPI_SCALE=1.25 keeps the window and enlarges the page by 1.25"
rp_close_expect_exit "$wm"

# A desktop without animations.
mkdir -p "$home/.config/gtk-3.0"
printf '[Settings]\ngtk-enable-animations=false\n' >"$home/.config/gtk-3.0/settings.ini"
start_program
rp_wait_page "matchMedia('(prefers-reduced-motion: reduce)').matches" 5 || rp_fail "the page does not see the reduced motion"
rp_close_expect_exit "$wm"
rm "$home/.config/gtk-3.0/settings.ini"
start_program
rp_wait_page "!matchMedia('(prefers-reduced-motion: reduce)').matches" 5 || rp_fail "the page sees reduced motion by default"
echo "ok: the desktop's animations switch reaches the page as prefers-reduced-motion"
rp_close_expect_exit "$wm"
echo "PASS"
