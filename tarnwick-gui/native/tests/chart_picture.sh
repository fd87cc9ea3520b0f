#!/usr/bin/env bash
# Pictures of the chart for judging it by eye: the window after SECONDS of
# the simulator (its own arguments after SECONDS, such as --rate 400 or
# --scenario montage), the large-size threshold at 1500, and beside it
# (OUT_zoom.png) the chart's last SECONDS three times as large. Not a test:
# it takes SECONDS and more; run it on a display of its own, e.g.
#   own_display.sh bash chart_picture.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT OUT.png WINDOW_LOOK 75 --rate 400
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe out look seconds -- "${@:1:7}"
shift 7
rp_need_display
home=$rp_home
view="$home/.config/larkspan/tarnwick-gui-view.json"
mkdir -p "$home/.config/larkspan" "$(dirname "$out")"
echo '{"chart": true, "large_size": 1500}' >"$view"
rp_start_sim sim "$sim" --price 42 --seed 7 "$@"
rp_start_wm "$wm"
rp_start_program --home "$home" --probe "$bin" --remote "$rp_sim_url"
rp_wait_loaded "typeof Page !== 'undefined' && !!Page.app"
rp_ask invoke connect '{"symbol": "ABAT", "depth": 30}' >/dev/null || rp_fail "connect failed"
rp_wait_page "Page.app.chart.isOpen()" 10 || rp_fail "no chart"
sleep "$seconds"
rp_ask eval "const c = Page.app.chart.current(); const v = c.view(); return {trades: c.history.trades.length, lo: v.lo, hi: v.hi, plotH: v.plotH, cols: v.columns}"
echo
"$look" shot "$rp_window" "$out" 770 80 400 200 || rp_fail "no picture"
echo "picture in $out"
# The chart's last SECONDS, three times as large.
rp_ask eval "const c = document.getElementById('chart-canvas'); const v = Page.app.chart.current().view(); const w = Math.min(v.plotW, Math.round($seconds * 1000 / (v.viewMs / v.plotW)) + 12); const z = document.createElement('canvas'); z.width = 3 * w; z.height = 3 * v.plotH; const g = z.getContext('2d'); g.imageSmoothingEnabled = false; g.drawImage(c, v.plotW - w, 0, w, v.plotH, 0, 0, 3 * w, 3 * v.plotH); return z.toDataURL('image/png')" |
  sed 's/^"data:image\/png;base64,//; s/"$//' | base64 -d >"${out%.png}_zoom.png" || rp_fail "no zoomed picture"
