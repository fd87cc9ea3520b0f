#!/usr/bin/env bash
# End to end, as a trader uses it: the real program against the relay
# simulator, a symbol typed into the symbol input and Enter pressed with real
# key events, the ladder, trades and title read from the page through the
# test probe, then the Disconnect button clicked with the real pointer.
#   e2e_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT SOURCE_DIR ws|quic
# QUIC is chosen on the command line (--protocol quic; the settings dialog
# has no transport choice); the simulator's CA is trusted only inside the
# program's own mount namespace, which needs root: without it the QUIC run is
# skipped (status 77). Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe src protocol -- "$@"
source "$src/scripts/lib/private_ca.sh"

rp_need_display
if [ "$protocol" = quic ] && ! private_ca_available; then
  echo "SKIP: QUIC needs a private mount namespace (root) to trust the simulator's CA"
  exit 77
fi

# The simulator on free ports of its own, starting its market at 42.00.
rp_start_sim relay "$sim" --price 42 --rate 200
luld_url=${rp_sim_url%/api/ws/l2}/api/ws/luld

rp_start_wm "$wm"
args=(--remote "$rp_sim_url" --luld-ws-url "$luld_url")
via=()
if [ "$protocol" = quic ]; then
  args+=(--protocol quic --quic-url "$rp_sim_quic_url")
  via=(bash -c 'source "$1"; shift; private_ca_exec "$@"' _ "$src/scripts/lib/private_ca.sh"
    "$rp_work/relay-ca.pem" "$rp_work/ca-bundle.crt")
fi
rp_start_program --via via --home "$rp_home" --probe "$bin" "${args[@]}"
rp_wait_loaded "document.activeElement === document.getElementById('symbol-input')" \
  "the page did not load with the focus in the symbol input"
echo "ok: window $rp_window over $protocol, page loaded"

# Real key events (XTEST) into the focused window; the page upper-cases the symbol.
timeout 10 xdotool windowfocus --sync "$rp_window" || rp_fail "could not focus the window"
timeout 20 xdotool type --delay 40 "abat" || rp_fail "xdotool type failed"
timeout 10 xdotool key Return || rp_fail "xdotool key failed"
rp_wait_page "document.getElementById('status-text').textContent === 'ABAT'" 30 || rp_fail "the status never read ABAT"
timeout 10 xdotool search --name '^ABAT — lsL2$' >/dev/null || rp_fail "the window title is not 'ABAT — lsL2'"
echo "ok: typed abat + Enter -> connected, title 'ABAT — lsL2'"

# The ladder holds the simulator's book: its makers, bids below asks, around 42.
ladder_ok="(() => {
  const rows = [...document.querySelectorAll('#book-body tr')];
  const num = (sel) => rows.map((r) => r.querySelector(sel)).filter((c) => c && c.textContent).map((c) => +c.textContent);
  const bids = num('.bid-price'), asks = num('.ask-price');
  const makers = new Set(['NSDQ','ARCA','EDGX','BATS','IEX','MEMX','CDRG','GSCO','MSCO','JPMS','UBSS','VIRT']);
  const names = rows.flatMap((r) => [r.cells[1].textContent, r.cells[5].textContent]).filter((t) => t);
  return bids.length >= 3 && asks.length >= 3 && Math.max(...bids) < Math.min(...asks)
    && bids.concat(asks).every((p) => p > 40 && p < 44) && names.length > 0 && names.every((n) => makers.has(n))
    && document.getElementById('tob-bid').textContent === Math.max(...bids).toFixed(2);
})()"
rp_wait_page "$ladder_ok" 30 || rp_fail "the ladder does not show the simulator's book"
rp_wait_page "document.querySelectorAll('#tas-body tr').length > 0" 30 || rp_fail "no trade in time and sales"
trades=$(rp_ask eval "return [...document.querySelectorAll('#tas-body tr')].slice(0, 1).map((r) => [...r.cells].map((c) => c.textContent))")
echo "ok: ladder from the simulator's book, trades shown (newest: $trades)"

# Click Disconnect with the pointer, at the button's place in the window.
at=$(rp_ask eval "const r = document.getElementById('connect-btn').getBoundingClientRect();
               return [document.getElementById('connect-btn').textContent, Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]")
[[ "$at" == '["Disconnect", '* ]] || rp_fail "the button does not offer Disconnect: $at"
x=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[1])' "$at")
y=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])[2])' "$at")
timeout 10 xdotool mousemove --window "$rp_window" "$x" "$y" click 1 || rp_fail "xdotool click failed"
rp_wait_page "document.getElementById('status-text').textContent === 'Disconnected'
           && document.getElementById('connect-btn').textContent === 'Connect'" 20 ||
  rp_fail "the status did not change to Disconnected"
state=$(rp_ask invoke get_state '{}')
[[ "$state" == '{"symbol": "ABAT", "connected": false,'* ]] || rp_fail "get_state after the disconnect: $state"
title_reset() { timeout 5 xdotool search --name '^lsL2$' >/dev/null; }
rp_poll 5 title_reset
title_reset || rp_fail "the title was not reset to lsL2"
grep -q "runtime error\|AddressSanitizer" "$rp_work/app.log" && rp_fail "a sanitizer report"
echo "ok: Disconnect clicked -> status Disconnected, title lsL2"
