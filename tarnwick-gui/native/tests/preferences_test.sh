#!/usr/bin/env bash
# The connection settings and the program's own preferences, each in its own
# dialog, with real keys in the real program against the relay simulator:
# Ctrl+, then a typed key, Tab, Tab and Enter saves the settings file (and
# nothing else); Ctrl+P opens Preferences, whose refused threshold or
# unwritable view file shows in the dialog and leaves the settings file and
# the connection alone; Ctrl+R, Ctrl+G and Ctrl + wheel while Preferences are
# open stay as they are after its Save, beside an edit made in it; an
# unwritable settings file leaves the view file alone.
#   preferences_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display
home=$rp_home
settings="$home/.config/larkspan/tarnwick-gui.json"
view="$home/.config/larkspan/tarnwick-gui-view.json"
mkdir -p "$home/.config/larkspan"

rp_start_sim sim "$sim" --price 42 --rate 100
url=$rp_sim_url
rp_start_wm "$wm"
rp_start_program --home "$home" --probe XDG_DATA_HOME="$rp_work/data" "$bin" --remote "$url"
rp_wait_loaded "document.activeElement === document.getElementById('symbol-input')" \
  "the page did not load with the focus in the symbol input"
# Connection events from here on are counted, and an alert is kept instead of shown.
rp_ask eval "window.statusEvents = 0; tarnwick.listen('connection-status', () => { window.statusEvents++; });
  window.alerts = []; window.alert = (m) => alerts.push(String(m)); return null" >/dev/null
rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
rp_wait_page "document.getElementById('tas-body').rows.length >= 3" 20 || rp_fail "no trades shown"
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"

key() { timeout 10 xdotool key --delay 60 "$@" || rp_fail "xdotool key $* failed"; }
shown() { echo "!document.getElementById('$1').classList.contains('hidden')"; }
hidden() { echo "document.getElementById('$1').classList.contains('hidden')"; }
ask() { rp_ask eval "return $1"; }
events() { ask "statusEvents"; }

# Ctrl+, then as a new user: the key typed, Tab, Tab, Enter.
rp_ask eval "statusEvents = 0; return null" >/dev/null
key ctrl+comma
rp_wait_page "$(shown settings-overlay) && document.activeElement.id === 'settings-apikey'" 5 ||
  rp_fail "Ctrl+, did not open Connection Settings with the focus in the key field"
timeout 10 xdotool type --delay 40 k-typed || rp_fail "xdotool type failed"
key Tab Tab Return
rp_wait_page "$(hidden settings-overlay)" 5 || rp_fail "key, Tab, Tab, Enter did not save (focus on $(ask document.activeElement.id))"
rp_poll 5 test -f "$settings"
grep -q '"api_key": "k-typed"' "$settings" 2>/dev/null || rp_fail "the settings file lacks the typed key: $(cat "$settings" 2>&1)"
[ -e "$view" ] && rp_fail "saving the connection settings wrote the view file: $(cat "$view")"
rp_wait_page "statusEvents >= 1 && document.getElementById('status-text').textContent === 'ABAT'" 10 ||
  rp_fail "the saved settings did not reconnect (events $(events))"
[ "$(ask "alerts.length")" = 0 ] || rp_fail "an alert: $(ask alerts)"
echo "ok: Ctrl+, and key, Tab, Tab, Enter save the settings file and reconnect; no view file"

cp "$settings" "$rp_work/settings.saved"
rp_ask eval "statusEvents = 0; return null" >/dev/null

# Ctrl+P: Preferences, the focus on the first one; a refused threshold.
key ctrl+p
rp_wait_page "$(shown prefs-overlay) && $(hidden settings-overlay) && document.activeElement.id === 'prefs-feed-health'" 5 ||
  rp_fail "Ctrl+P did not open Preferences"
key Tab ctrl+a
timeout 10 xdotool type --delay 40 12x || rp_fail "xdotool type failed"
rp_wait_page "document.getElementById('prefs-stale').value === '12x'" 5 || rp_fail "the threshold field: $(ask "document.getElementById('prefs-stale').value")"
rp_ask eval "document.getElementById('prefs-save').focus(); return null" >/dev/null
key Return
rp_wait_page "!document.getElementById('prefs-message').hidden" 5 || rp_fail "no message for the refused threshold"
[ "$(ask "document.getElementById('prefs-message').textContent")" = '"Not saved: stale_after_ms must be a whole number of milliseconds from 1000 to 600000"' ] ||
  rp_fail "the message: $(ask "document.getElementById('prefs-message').textContent")"
rp_wait_page "$(shown prefs-overlay)" 1 || rp_fail "the dialog closed on a refusal"
sleep 1
cmp -s "$settings" "$rp_work/settings.saved" || rp_fail "a refused preference changed the settings file"
[ -e "$view" ] && rp_fail "a refused threshold wrote the view file: $(cat "$view")"
[ "$(events)" = 0 ] || rp_fail "a refused preference touched the connection ($(events) status events)"
[ "$(ask "alerts.length")" = 0 ] || rp_fail "a refused preference alerted: $(ask alerts)"
key Escape
rp_wait_page "$(hidden prefs-overlay) && $(hidden settings-overlay)" 5 ||
  rp_fail "Escape did not close Preferences alone"
echo "ok: Ctrl+P opens Preferences; a refused threshold shows there and leaves the settings file, the view file and the connection"

# Keys while Preferences are open, beside an edit made in the dialog.
key ctrl+p
rp_wait_page "$(shown prefs-overlay) && document.getElementById('prefs-stale').value === '5000'" 5 ||
  rp_fail "Preferences did not open again with the threshold in force"
rp_ask eval "document.getElementById('prefs-high-contrast').click(); return null" >/dev/null
key ctrl+r ctrl+g
timeout 5 xdotool mousemove --window "$rp_window" 200 200 || rp_fail "xdotool mousemove failed"
timeout 5 xdotool keydown ctrl || rp_fail "xdotool keydown failed"
timeout 5 xdotool click 4 || rp_fail "xdotool click failed"
timeout 5 xdotool keyup ctrl || rp_fail "xdotool keyup failed"
rp_wait_page "Page.app.recording.state().state === 'on' && Page.app.chart.isOpen() && Page.app.zoom.percent() === 110" 10 ||
  rp_fail "the keys did not act: $(ask "[Page.app.recording.state().state, Page.app.chart.isOpen(), Page.app.zoom.percent()]")"
controls=$(ask "['record', 'chart', 'zoom', 'high-contrast'].map((n) => { const c = document.getElementById('prefs-' + n); return c.type === 'checkbox' ? c.checked : c.value; })" | tr -d ' ')
[ "$controls" = '[true,true,"110",true]' ] || rp_fail "the dialog shows $controls, not what the keys did and its own edit"
rp_ask eval "document.getElementById('prefs-save').focus(); return null" >/dev/null
key Return
rp_wait_page "$(hidden prefs-overlay)" 5 || rp_fail "Save did not close Preferences: $(ask "document.getElementById('prefs-message').textContent")"
sleep 1
state=$(ask "[Page.app.recording.state().state, Page.app.chart.isOpen(), Page.app.zoom.percent(), Page.app.zoom.highContrast()]" | tr -d ' ')
[ "$state" = '["on",true,110,true]' ] || rp_fail "after Save: $state, expected recording on, the chart open, zoom 110, high contrast"
for member in '"record": true' '"chart": true' '"zoom_percent": 110' '"high_contrast": true'; do
  grep -q "$member" "$view" || rp_fail "the view file lacks $member: $(cat "$view")"
done
cmp -s "$settings" "$rp_work/settings.saved" || rp_fail "saving preferences changed the settings file"
[ "$(events)" = 0 ] || rp_fail "saving preferences touched the connection ($(events) status events)"
echo "ok: Ctrl+R, Ctrl+G and Ctrl + wheel in the open dialog stay after its Save; its own edit is saved"

# An unwritable view file: the message, and the settings file and the connection as they were.
cp "$view" "$rp_work/view.saved"
rm "$view" && mkdir -p "$view/in-the-way"
key ctrl+p
rp_wait_page "$(shown prefs-overlay)" 5 || rp_fail "Preferences did not open"
rp_ask eval "const f = document.getElementById('prefs-stale'); f.focus(); f.select(); return null" >/dev/null
timeout 10 xdotool type --delay 40 4000 || rp_fail "xdotool type failed"
rp_ask eval "document.getElementById('prefs-save').focus(); return null" >/dev/null
key Return
rp_wait_page "/^Not saved: ./.test(document.getElementById('prefs-message').textContent) && $(shown prefs-overlay)" 5 ||
  rp_fail "no message for the unwritable view file"
sleep 1
cmp -s "$settings" "$rp_work/settings.saved" || rp_fail "a failed preference save changed the settings file"
[ "$(events)" = 0 ] || rp_fail "a failed preference save touched the connection"
key Escape
rp_wait_page "$(hidden prefs-overlay)" 5 || rp_fail "Escape did not close Preferences"
rm -rf "$view" && cp "$rp_work/view.saved" "$view"
echo "ok: an unwritable view file shows in Preferences; the settings file and the connection stay"

# An unwritable settings file: the alert, and the view file as it was.
rm "$settings" && mkdir -p "$settings/in-the-way"
key ctrl+comma
rp_wait_page "$(shown settings-overlay) && document.activeElement.id === 'settings-apikey'" 5 ||
  rp_fail "Ctrl+, did not open Connection Settings"
key Tab Tab Return
rp_wait_page "alerts.length === 1" 5 || rp_fail "no alert for the unwritable settings file"
[[ "$(ask "alerts[0]")" == '"Failed to save settings: '* ]] || rp_fail "the alert: $(ask "alerts[0]")"
rp_wait_page "$(shown settings-overlay)" 1 || rp_fail "the dialog closed on a failure"
sleep 1
cmp -s "$view" "$rp_work/view.saved" || rp_fail "saving the connection settings changed the view file"
[ "$(events)" = 0 ] || rp_fail "a failed settings save touched the connection"
key Escape
rp_wait_page "$(hidden settings-overlay)" 5 || rp_fail "Escape did not close Connection Settings"
echo "ok: an unwritable settings file alerts and leaves the view file and the connection"

rp_close_expect_exit "$wm"
echo "PASS"
