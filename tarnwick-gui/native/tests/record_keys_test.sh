#!/usr/bin/env bash
# Recording and the trade export from the keyboard, in the real program
# against the relay simulator: Ctrl+R with the focus in the symbol field
# types nothing and starts recording (the red REC badge, the view file, a
# growing recording whose trades the simulator can export); Ctrl+E writes the
# trades to the Downloads folder and says where; Ctrl+R again stops it; a
# recordings folder that cannot be made shows "REC failed" with one ERROR
# line while the feed goes on, and Ctrl+R then switches it off and clears it.
#   record_keys_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display
home=$rp_home
# The desktop's own Downloads setting, as xdg-user-dirs writes it.
echo 'XDG_DOWNLOAD_DIR="$HOME/Dl"' >"$home/.config/user-dirs.dirs"
mkdir -p "$home/Dl"
recordings="$rp_work/data/larkspan/recordings"

rp_start_sim sim "$sim" --price 42 --rate 200
url=$rp_sim_url

rp_start_wm "$wm"
rp_start_program --home "$home" --probe XDG_DATA_HOME="$rp_work/data" "$bin" --remote "$url"
rp_wait_loaded "document.activeElement === document.getElementById('symbol-input')" \
  "the page did not load with the focus in the symbol input"
rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
rp_wait_page "document.getElementById('tas-body').rows.length >= 3" 20 || rp_fail "no trades shown"
rp_wait_page "document.getElementById('rec-badge').hidden" 1 || rp_fail "REC shown before recording"
rp_focus_symbol_field

# Ctrl+R in the symbol field: recording on, nothing typed.
timeout 10 xdotool key ctrl+r || rp_fail "xdotool key failed"
rp_wait_page "!document.getElementById('rec-badge').hidden && document.getElementById('rec-badge').textContent === 'REC'" 5 ||
  rp_fail "no REC badge after Ctrl+R"
rp_symbol_field_kept Ctrl+R
color=$(rp_ask eval "return getComputedStyle(document.getElementById('rec-badge')).backgroundColor")
[ "$color" = '"rgb(211, 47, 47)"' ] || [ "$color" = 'rgb(211, 47, 47)' ] || rp_fail "the REC badge is not red: $color"
grep -q '"record": true' "$home/.config/larkspan/tarnwick-gui-view.json" || rp_fail "record not saved in the view file"
file=""
recorded_over() {
  file=$(ls "$recordings"/ABAT-*.twrec 2>/dev/null | head -n 1)
  [ -n "$file" ] && [ "$(stat -c %s "$file")" -gt "$1" ]
}
rp_poll 5 recorded_over 2000
[ -n "$file" ] || rp_fail "no recording in $recordings"
grep -q "INFO tarnwick::recorder: Recording ABAT to $file" "$rp_work/app.log" || rp_fail "the recording's file is not logged"
echo "ok: Ctrl+R records to $(basename "$file") without typing into the symbol field"

# Ctrl+E: the trades since the connect, in the Downloads folder.
timeout 10 xdotool key ctrl+e || rp_fail "xdotool key failed"
rp_wait_page "/^Saved \\d+ trades to .*\\/Dl\\/ABAT-trades-\\d{8}T\\d{6}Z\\.csv$/.test(document.getElementById('page-notice').textContent) && !document.getElementById('page-notice').hidden" 5 ||
  rp_fail "no export notice"
csv=$(ls "$home"/Dl/ABAT-trades-*.csv 2>/dev/null | head -n 1)
[ -n "$csv" ] || rp_fail "no CSV in the Downloads folder"
[ "$(head -n 1 "$csv")" = $'time,price,size,exchange,direction\r' ] || rp_fail "the CSV's first line: $(head -n 1 "$csv")"
rows=$(($(wc -l <"$csv") - 1))
[ "$rows" -ge 3 ] || rp_fail "only $rows trades exported"
echo "ok: Ctrl+E wrote $rows trades to $csv"

# Ctrl+R again: off; the file stops growing.
timeout 10 xdotool key ctrl+r || rp_fail "xdotool key failed"
rp_wait_page "document.getElementById('rec-badge').hidden" 5 || rp_fail "REC still shown after the second Ctrl+R"
sleep 0.3
size=$(stat -c %s "$file")
sleep 1
[ "$(stat -c %s "$file")" = "$size" ] || rp_fail "the recording grows after recording was switched off"
grep -q '"record": false' "$home/.config/larkspan/tarnwick-gui-view.json" || rp_fail "record off not saved"
"$sim" --export-trades "$file" >"$rp_work/recorded.csv" 2>"$rp_work/export.err" || rp_fail "the simulator cannot read the recording: $(cat "$rp_work/export.err")"
[ "$(wc -l <"$rp_work/recorded.csv")" -ge 2 ] || rp_fail "no trades in the recording"
echo "ok: Ctrl+R stops the recording; it reads back"

# A folder that cannot be made: REC failed, one ERROR, the feed goes on.
rm -rf "$recordings"
echo "in the way" >"$recordings"
timeout 10 xdotool key ctrl+r || rp_fail "xdotool key failed"
rp_wait_page "document.getElementById('rec-badge').textContent === 'REC failed' && !document.getElementById('rec-badge').hidden" 5 ||
  rp_fail "no REC failed note"
updates=$(rp_ask eval "return document.getElementById('update-count').textContent")
sleep 1.5
[ "$(rp_ask eval "return document.getElementById('update-count').textContent")" != "$updates" ] ||
  rp_fail "the feed stopped with the recording"
errors=$(grep -c "ERROR tarnwick::recorder: Recording stopped: " "$rp_work/app.log")
[ "$errors" = 1 ] || rp_fail "$errors ERROR lines for the failed recording, expected 1"
echo "ok: REC failed shown with one ERROR line; the feed goes on"

# Ctrl+R on the failure: off, saved, and the note gone.
timeout 10 xdotool key ctrl+r || rp_fail "xdotool key failed"
rp_wait_page "document.getElementById('rec-badge').hidden" 5 || rp_fail "REC failed stays after Ctrl+R"
grep -q '"record": false' "$home/.config/larkspan/tarnwick-gui-view.json" || rp_fail "record off not saved"
sleep 0.5
rp_wait_page "document.getElementById('rec-badge').hidden" 1 || rp_fail "a late status brought the badge back"
echo "ok: Ctrl+R on REC failed switches recording off and clears the note"

rp_close_expect_exit "$wm"
echo "PASS"
