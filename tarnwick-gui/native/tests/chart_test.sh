#!/usr/bin/env bash
# The price chart in the real program against a seeded simulator: --chart
# alone changes nothing; Ctrl+G with the focus in the symbol field types
# nothing, opens the pane and widens the window by it (the ladder keeps its
# width), and saves it; the chart draws the market; Ctrl+G again closes it and
# the window narrows back; a program started with it saved opens with it.
# The open chart's picture at 1240x450 goes to ARTEFACTS/chart.png.
#   chart_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT ARTEFACTS WINDOW_LOOK
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe artefacts look -- "$@"
rp_need_display
home=$rp_home
view="$home/.config/larkspan/tarnwick-gui-view.json"
mkdir -p "$home/.config/larkspan" "$artefacts"

rp_start_sim sim "$sim" --price 42 --rate 400 --seed 7
url=$rp_sim_url
rp_start_wm "$wm"

start_program() {
  rp_start_program --home "$home" --probe "$bin" --remote "$url" --luld-enabled "$@"
  rp_wait_loaded "typeof Page !== 'undefined' && !!Page.app"
}

width() { timeout 5 xdotool getwindowgeometry "$rp_window" | sed -n 's/^ *Geometry: \([0-9]*\)x.*/\1/p'; }
width_is() { [ "$(width)" = "$1" ]; }

# Waits up to 5 s for the window's width.
wait_width() { rp_poll 5 width_is "$1" || rp_fail "the window is $(width) wide, expected $1"; }

ladder_width() { rp_ask eval "return document.getElementById('book-side').offsetWidth"; }

# --chart is other front ends' option: accepted, and the window is as without it.
start_program --chart
wait_width 760
rp_wait_page "document.getElementById('chart-pane').hidden && !Page.app.chart.isOpen()" 2 || rp_fail "--chart opened the chart"
ladder=$(ladder_width)
echo "ok: --chart alone leaves the window at 760 and the chart closed"

rp_ask invoke connect '{"symbol": "ABAT", "depth": 30}' >/dev/null || rp_fail "connect failed"
rp_wait_page "document.getElementById('tas-body').rows.length >= 3" 20 || rp_fail "no trades shown"
rp_focus_symbol_field

timeout 10 xdotool key ctrl+g || rp_fail "xdotool key failed"
rp_wait_page "!document.getElementById('chart-pane').hidden && Page.app.chart.isOpen()" 5 || rp_fail "no chart after Ctrl+G"
wait_width 1240
rp_wait_page "document.getElementById('book-side').offsetWidth === $ladder" 5 || rp_fail "the ladder's width changed: $(ladder_width), was $ladder"
rp_symbol_field_kept Ctrl+G
[ "$(rp_ask eval "return document.activeElement.id")" = '"symbol-input"' ] || rp_fail "the chart took the focus"
grep -q '"chart": true' "$view" || rp_fail "the open chart is not saved"
echo "ok: Ctrl+G opens the chart, the window widens to 1240 and the ladder keeps its width ($ladder)"

# Ctrl+Shift+G three times: 15, 60, then 1 minute, so a few seconds fill the picture more.
for _ in 1 2 3; do timeout 10 xdotool key ctrl+shift+g || rp_fail "xdotool key failed"; done
rp_wait_page "document.getElementById('chart-span').textContent === '1 min'" 5 || rp_fail "Ctrl+Shift+G did not step the span to 1 minute"
# A few seconds of the market: heatmap columns, lines and dots.
rp_wait_page "Page.app.chart.current().view().columns >= 60 && Page.app.chart.current().history.trades.length >= 3" 20 || rp_fail "the chart keeps no market"
rp_wait_page "(() => { const c = document.getElementById('chart-canvas'); const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data; let lit = 0; for (let i = 0; i < d.length; i += 4) if (d[i] + d[i + 1] + d[i + 2] > 120) lit++; return lit > 2000; })()" 10 ||
  rp_fail "the chart stays dark"
sleep 1
light=$("$look" shot "$rp_window" "$artefacts/chart.png" 770 80 400 200) || rp_fail "no picture of the window"
echo "ok: the chart draws the market (its region's mean brightness $light); picture in $artefacts/chart.png"

timeout 10 xdotool key ctrl+g || rp_fail "xdotool key failed"
rp_wait_page "document.getElementById('chart-pane').hidden && !Page.app.chart.isOpen()" 5 || rp_fail "the chart stays after the second Ctrl+G"
wait_width 760
grep -q '"chart": false' "$view" || rp_fail "the closed chart is not saved"
echo "ok: Ctrl+G again closes it and the window narrows back"
rp_close_expect_exit "$wm"

# Saved open: the next start opens with it, the window already wide.
sed -i 's/"chart": false/"chart": true/' "$view"
start_program
wait_width 1240
rp_wait_page "!document.getElementById('chart-pane').hidden && Page.app.chart.isOpen()" 5 || rp_fail "the saved chart did not open"
rp_wait_page "document.getElementById('book-side').offsetWidth === $ladder" 5 || rp_fail "the ladder's width at start: $(ladder_width), expected $ladder"
echo "ok: a saved open chart opens with the window at 1240"
rp_close_expect_exit "$wm"
echo "PASS"
