#!/usr/bin/env bash
# The montage's marks in the real program against the simulator's montage
# scenario: Ctrl+I opens the Inside panel, where the iceberg market maker
# shows refreshes and the holder the largest share on both sides; the ladder
# marks large resting size, time and sales marks block prints and leaves out
# small ones (the filter shown beside its header), and a click on an
# exchange cell marks that market maker, saved for the symbol.
# The window's picture goes to ARTEFACTS/montage.png.
#   montage_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT ARTEFACTS WINDOW_LOOK
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe artefacts look -- "$@"
rp_need_display
home=$rp_home
view="$home/.config/larkspan/tarnwick-gui-view.json"
mkdir -p "$home/.config/larkspan" "$artefacts"
cat >"$view" <<'JSON'
{"large_size": 1500, "large_print": 5000, "min_print": 100, "mm_focus": true}
JSON

rp_start_sim sim "$sim" --scenario montage --price 42 --rate 200 --seed 7
url=$rp_sim_url
rp_start_wm "$wm"
rp_start_program --home "$home" --probe "$bin" --remote "$url"
rp_wait_loaded "typeof Page !== 'undefined' && !!Page.app"

rp_ask invoke connect '{"symbol": "ABAT", "depth": 20}' >/dev/null || rp_fail "connect failed"
rp_wait_page "document.getElementById('book-body').rows.length >= 5" 20 || rp_fail "no ladder"

# Ctrl+I with the focus in the symbol field: the panel opens, and nothing is typed.
rp_focus_symbol_field
timeout 10 xdotool key ctrl+i || rp_fail "xdotool key failed"
rp_wait_page "!document.getElementById('inside-panel').hidden" 5 || rp_fail "no Inside panel after Ctrl+I"
rp_symbol_field_kept Ctrl+I
grep -q '"inside_panel": true' "$view" || rp_fail "the open panel is not saved"
echo "ok: Ctrl+I opens the Inside panel and saves it"

# The panel's lines: "MM 62 % · 480 avg · ↻ 7". The iceberg refreshes; the
# holder's share is the largest on each side.
lines="const lines = (id) => [...document.getElementById(id).children].map((li) => li.textContent);"
shares="const share = (l) => parseInt(l.split(' ')[1], 10);"
rp_wait_page "(() => { $lines return lines('inside-ask').some((l) => /^ICEB .* ↻ [1-9]/.test(l)); })()" 30 ||
  rp_fail "the iceberg shows no refresh"
rp_wait_page "(() => { $lines $shares return ['inside-bid', 'inside-ask'].every((id) => {
    const l = lines(id), hold = l.find((x) => x.startsWith('HOLD '));
    return hold !== undefined && l.every((x) => share(x) <= share(hold)); }); })()" 10 ||
  rp_fail "the holder does not have the largest share"
echo "ok: the iceberg refreshes and the holder has the largest share: $(rp_ask eval "return [...document.getElementById('inside-panel').querySelectorAll('li')].map((li) => li.textContent).join(' / ')")"

# Large size on the ladder, block prints marked, small prints left out with the filter shown.
rp_wait_page "document.querySelector('#book-body td.mt-large') !== null" 20 || rp_fail "no large size marked on the ladder"
rp_wait_page "document.querySelector('#tas-body tr.tas-large') !== null" 20 || rp_fail "no block print marked"
rp_wait_page "document.getElementById('tas-filter').textContent === '≥ 100' && !document.getElementById('tas-filter').hidden && document.getElementById('tas-header').textContent === 'Time & Sales'" 5 ||
  rp_fail "the filter does not show beside the header"
rp_wait_page "[...document.getElementById('tas-body').rows].slice(0, 30).every((r) => r.cells[2].textContent === '' || parseInt(r.cells[2].textContent, 10) >= 100)" 5 ||
  rp_fail "a print under the minimum is in time and sales"
echo "ok: large size, block prints and the tape filter show"

# A click on the iceberg's exchange cell marks it; the readout says where it stands; the mark is saved.
rp_wait_page "[...document.querySelectorAll('#book-body td')].some((c) => c.textContent === 'ICEB')" 10 || rp_fail "no ICEB row"
rp_ask eval "[...document.querySelectorAll('#book-body td')].find((c) => c.textContent === 'ICEB').click(); return null" >/dev/null
rp_wait_page "document.querySelector('#book-body td.mt-focus-0') !== null && /^ICEB bid .* · ask /.test(document.getElementById('focus-readout').textContent)" 5 ||
  rp_fail "the click did not mark ICEB"
rp_poll 5 grep -q '"ICEB"' "$view" || rp_fail "the mark is not saved"
echo "ok: ICEB marked: $(rp_ask eval "return document.getElementById('focus-readout').textContent")"

sleep 1
light=$("$look" shot "$rp_window" "$artefacts/montage.png" 0 0 760 450) || rp_fail "no picture of the window"
echo "ok: picture in $artefacts/montage.png (mean brightness $light)"
rp_close_expect_exit "$wm"
echo "PASS"
