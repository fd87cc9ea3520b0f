#!/usr/bin/env bash
# The feed-health warnings of the real program against the relay simulator's
# faults: a pause brings the STALE badge within the threshold and 200 ms, the
# dimmed ladder (computed style and the picture's brightness) and the
# urgency hint, and the first message after it clears all three; three
# skipped sequence numbers show as 3 gaps beside 3 gap lines in the log; a
# crossed book shows CROSSED. The title never changes. The stale window's
# picture is kept in the artefact folder.
#   feed_health_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT WINDOW_LOOK ARTEFACT_DIR
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe look artefacts -- "$@"
rp_need_display
mkdir -p "$rp_home/.config/larkspan" "$artefacts"
# The shortest threshold the setting allows keeps the test short.
echo '{"stale_after_ms": 1000}' >"$rp_home/.config/larkspan/tarnwick-gui-view.json"
urgent() { "$look" urgent "$rp_window"; }
urgent_is() { [ "$(urgent)" = "$1" ]; }
# Waits up to 2 s for the urgency hint to read $1.
wait_urgent() { rp_poll 2 urgent_is "$1" || { echo "  urgency hint: $(urgent)"; return 1; }; }
title_kept() {
  timeout 5 xdotool search --name '^ABAT — lsL2$' >/dev/null || rp_fail "the title is no longer 'ABAT — lsL2' ($1)"
}

# One simulator per fault, each on free ports of its own.
rp_start_sim pause "$sim" --price 42 --rate 200 --relay-fault pause:25
pause_url=$rp_sim_url
rp_start_sim gap "$sim" --price 42 --rate 200 --relay-fault gap:3
gap_url=$rp_sim_url
rp_start_sim cross "$sim" --price 42 --rate 200 --relay-fault cross
cross_url=$rp_sim_url

rp_start_wm "$wm"
rp_start_program --home "$rp_home" --probe "$bin" --remote "$pause_url"
rp_wait_loaded

# Connect; the pause starts 2 s after the subscribe and lasts 25 s, long
# enough for the checks below on a busy machine (under load the steps
# between the badge and the clear have taken 20 s). The page
# notes the badge's first text and the readout at the moment it clears.
rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
rp_ask eval "window.fh = { first: null, cleared: null, age: null, firstAge: null, clearedAge: null };
  const badge = document.getElementById('stale-badge');
  tarnwick.listen('feed-health', (e) => { fh.age = e.payload.last_message_age_ms; fh.times.push(performance.now()); });
  fh.times = [];
  new MutationObserver(() => {
    if (!badge.hidden && fh.first === null) [fh.first, fh.firstAge, fh.firstAt] = [badge.textContent, fh.age, performance.now()];
    if (badge.hidden && fh.first !== null && fh.cleared === null)
      [fh.cleared, fh.clearedAge] = [document.getElementById('feed-readout').textContent, fh.age];
  }).observe(badge, { attributes: true, childList: true, characterData: true, subtree: true });
  return null" >/dev/null || rp_fail "could not watch the badge"
rp_wait_page "document.querySelectorAll('#book-body .bid-price').length >= 3" 20 || rp_fail "the ladder never filled"
rp_wait_page "!document.getElementById('feed-readout').hidden" 5 || rp_fail "no feed readout while connected"
title_kept "live"
echo "ok: connected, ladder and readout shown"

rp_wait_page "fh.first !== null" 10 || rp_fail "no STALE badge during the pause"
# The ladder's part of the window, and the window itself for the record.
region=$(rp_ask eval "const r = document.getElementById('book-container').getBoundingClientRect();
  return [r.x, r.y, r.width, r.height].map(Math.round).join(' ')" | tr -d '"')
stale_light=$("$look" shot "$rp_window" "$artefacts/feed-health-stale.png" $region) || rp_fail "no picture of the window"
# Stale before the picture and after it: the picture shows the stale window.
rp_ask eval "return !document.getElementById('stale-badge').hidden" | grep -q true ||
  rp_fail "the warning ended before the picture was taken"
first=$(rp_ask eval "return fh.first")
first_age=$(rp_ask eval "return fh.firstAge")
[ "$first" = '"STALE 1s"' ] && [ "$first_age" -ge 1000 ] && [ "$first_age" -le 1200 ] ||
  rp_fail "the badge first read $first at a silence of $first_age ms, expected STALE 1s at 1000 to 1200 ms"
dimmed=$(rp_ask eval "return ['book-container', 'book-fixed', 'stats-bar'].map((id) => getComputedStyle(document.getElementById(id)).opacity)")
[ "$dimmed" = '["0.4", "0.4", "0.4"]' ] || rp_fail "ladder, top of book and statistics not dimmed: $dimmed"
wait_urgent 1 || rp_fail "no urgency hint while stale"
title_kept "stale"
sleep 1.3
later=$(rp_ask eval "return document.getElementById('stale-badge').textContent")
[[ "$later" =~ ^\"STALE\ ([0-9]+)s\"$ ]] && [ "${BASH_REMATCH[1]}" -ge 2 ] ||
  rp_fail "the badge did not count up: $first, then $later"
echo "ok: $first at $first_age ms, counting up ($later), dimmed, urgency hint, title kept"

# A silent feed's readout reaches the page once a second (its ages count
# whole seconds), not on every tick: each event is a script run in the page.
# Counted by the page's own clock over the 3 s after the badge showed, well
# inside the pause however long the steps above took.
rp_wait_page "performance.now() > fh.firstAt + 3000" 5 || rp_fail "the page's clock did not reach 3 s after the badge"
events=$(rp_ask eval "return fh.times.filter((t) => t > fh.firstAt && t <= fh.firstAt + 3000).length")
[ "$events" -le 4 ] || rp_fail "$events feed-health events in 3 s of silence, expected one a second"
echo "ok: $events feed-health events in 3 s of silence"

rp_wait_page "fh.cleared !== null" 20 || rp_fail "the badge did not clear when the feed came back"
cleared=$(rp_ask eval "return fh.cleared")
cleared_age=$(rp_ask eval "return fh.clearedAge")
[[ "$cleared" =~ last\ 0s ]] && [ "$cleared_age" -le 200 ] ||
  rp_fail "cleared later than a tick after the first message: $cleared at $cleared_age ms"
wait_urgent 0 || rp_fail "the urgency hint stayed after the feed came back"
opacity=$(rp_ask eval "return getComputedStyle(document.getElementById('book-container')).opacity")
[ "$opacity" = '"1"' ] || rp_fail "the ladder stayed dimmed: $opacity"
live_light=$("$look" shot "$rp_window" "$rp_work/live.png" $region) || rp_fail "no picture of the window"
python3 -c "import sys; sys.exit(not float(sys.argv[1]) < 0.7 * float(sys.argv[2]))" "$stale_light" "$live_light" ||
  rp_fail "the stale ladder is not plainly darker: $stale_light against $live_light live"
title_kept "cleared"
echo "ok: cleared with the first message ($cleared), hint gone, ladder brightness $stale_light stale, $live_light live"

# Another relay: disconnect, point the settings at it, connect again.
switch_to() {
  rp_ask invoke disconnect '{}' >/dev/null || rp_fail "disconnect failed"
  rp_ask invoke save_settings "{\"remote\": \"$1\", \"apiKey\": \"\", \"luldWsUrl\": \"ws://127.0.0.1:1/api/ws/luld\"}" \
    >/dev/null || rp_fail "save_settings failed"
  rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
}
switch_to "$gap_url"
rp_wait_page "/ gaps 3 /.test(document.getElementById('feed-readout').textContent)" 10 ||
  rp_fail "the readout never showed 3 gaps"
sleep 1
readout=$(rp_ask eval "return document.getElementById('feed-readout').textContent")
gap_lines=$(grep -c 'WARN tarnwick::ws_client: L2 seq gap: 1 messages missed' "$rp_work/app.log")
[[ "$readout" == *" gaps 3 "* ]] && [ "$gap_lines" = 3 ] ||
  rp_fail "the readout ($readout) and the log ($gap_lines gap lines) disagree"
echo "ok: 3 gaps in the readout and 3 gap lines in the log"

switch_to "$cross_url"
rp_wait_page "document.getElementById('book-flag').textContent === 'CROSSED' && !document.getElementById('book-flag').hidden" 10 ||
  rp_fail "no CROSSED badge for a crossed book"
rp_wait_page "/ crossed \d+s/.test(document.getElementById('feed-readout').textContent)" 3 ||
  rp_fail "the readout does not count the crossed time"
title_kept "crossed"
grep -q "runtime error\|AddressSanitizer" "$rp_work/app.log" && rp_fail "a sanitizer report"
echo "ok: CROSSED shown and timed in the readout"
