#!/usr/bin/env bash
# The trade export with texts a spreadsheet would run, in the real program:
# the simulator replays a recording of a relay sending hostile time and
# exchange texts and prices that are no number; export_trades writes them to
# the Downloads folder; Python's csv module reads every cell back (text cells
# never start a formula, numbers stay numbers, non-numbers are empty); the
# simulator's --export-trades of the same recording gives the same bytes.
#   export_csv_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
here=$(dirname "$0")
source "$here/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display
home=$rp_home
mkdir -p "$home/Dl"
echo 'XDG_DOWNLOAD_DIR="$HOME/Dl"' >"$home/.config/user-dirs.dirs"
recording="$rp_work/hostile.twrec"
python3 "$here/helpers/hostile_trades.py" write "$recording" || rp_fail "cannot write the recording"
expected=$(python3 -c "import sys; sys.path.insert(0, '$here/helpers'); import hostile_trades; print(len(hostile_trades.TRADES))")

rp_start_sim sim "$sim" --replay "$recording" --speed 0
rp_start_wm "$wm"
rp_start_program --home "$home" --probe XDG_DATA_HOME="$rp_work/data" "$bin" --remote "$rp_sim_url"
rp_wait_loaded
rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"

# Every trade is on the tape once an export counts them all.
exported_all() {
  result=$(rp_ask invoke export_trades '{}') || rp_fail "export_trades failed: $result"
  trades=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["trades"])' "$result")
  [ "$trades" = "$expected" ]
}
rp_poll --every 0.2 20 exported_all ||
  rp_fail "the export holds $trades trades, expected $expected: $result"
csv=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["path"])' "$result")
case "$csv" in "$home"/Dl/ABAT-trades-*.csv) ;; *) rp_fail "exported to $csv" ;; esac
python3 "$here/helpers/hostile_trades.py" check "$csv" || rp_fail "the export's cells (above)"

"$sim" --export-trades "$recording" >"$rp_work/sim.csv" 2>"$rp_work/sim.err" ||
  rp_fail "the simulator cannot export the recording: $(cat "$rp_work/sim.err")"
cmp -s "$csv" "$rp_work/sim.csv" || rp_fail "the simulator's export differs: $(diff <(cat -A "$csv") <(cat -A "$rp_work/sim.csv"))"
echo "ok: the simulator exports the same bytes"

rp_close_expect_exit "$wm"
echo "PASS"
