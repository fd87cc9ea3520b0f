#!/usr/bin/env bash
# A recording that ends with the window: the real program records a flood
# from the relay simulator, and the window is closed (close_window through the
# test probe) while payloads still pour in. The file must read to its end
# without a cut record, and hold what arrived until about when the close was
# asked for: the records still queued for the writer reach the file before the
# process ends. Closing without a recording stays immediate.
#   record_close_test.sh TARNWICK_GUI TEST_WM RELAY_SIM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm sim rp_probe -- "$@"
rp_need_display
home=$rp_home
recordings="$rp_work/data/larkspan/recordings"
mkdir -p "$home/.config/larkspan"

# Longer than any run of this test; --book-out makes the messages batch by batch as the socket takes them.
rp_start_sim sim "$sim" --flood 100000000 --book-out "$rp_work/flood-book.json"
url=$rp_sim_url
rp_start_wm "$wm"

# Starts the program with `record` as given in its view file and connects ABAT.
start_connected() {
  echo "{\"record\": $1}" >"$home/.config/larkspan/tarnwick-gui-view.json"
  rp_start_program --home "$home" --probe XDG_DATA_HOME="$rp_work/data" "$bin" --remote "$url"
  rp_wait_loaded
  rp_ask invoke connect '{"symbol": "ABAT", "depth": 15}' >/dev/null || rp_fail "connect failed"
}

# The recording in $recordings, in file, once it holds more than $1 bytes.
recorded_over() {
  file=$(ls "$recordings"/ABAT-*.twrec 2>/dev/null | head -n 1)
  [ -n "$file" ] && [ "$(stat -c %s "$file")" -gt "$1" ]
}

# Asks for the close through the probe and writes to $rp_work/asked when it
# asked, on the clock the recording's arrival times use; then expects the
# program to end with status 0.
close_now() {
  python3 - "$(dirname "$(realpath "$rp_probe")")" "$rp_sock" >"$rp_work/asked" <<'EOF'
import sys
import time

sys.path.insert(0, sys.argv[1])
import tarnwick_probe

with tarnwick_probe.Probe(sys.argv[2], timeout=10) as probe:
    asked = time.monotonic_ns()
    try:
        probe.invoke("close_window")
    except (OSError, ValueError, tarnwick_probe.ProbeError):
        pass  # the process may end before it answers
print(asked)
EOF
  rp_expect_exit "after close_window"
}

# The recording's record count, whether it ends in a cut record, and the last record's arrival time.
read_recording() {
  python3 - "$1" <<'EOF'
import struct
import sys

data = open(sys.argv[1], "rb").read()
assert data[:8] == b"TWREC\r\n\x1a", "not a recording"
at = 10
for _ in range(2):
    (n,) = struct.unpack_from("<H", data, at)
    at += 2 + n
    if _ == 0:
        at += 8  # the start time, after the symbol
records, last, cut = 0, 0, "whole"
while at < len(data):
    if len(data) - at < 4:
        cut = "cut"
        break
    (n,) = struct.unpack_from("<I", data, at)
    if len(data) - at - 4 < n:
        cut = "cut"
        break
    (last,) = struct.unpack_from("<q", data, at + 4)
    records += 1
    at += 4 + n
print(records, cut, last)
EOF
}

# Recording on: the flood pours in while the window closes. The writer's
# tick falls anywhere in the moment before an exit, so three closes.
for round in 1 2 3; do
  rm -rf "$recordings"
  start_connected true
  rp_wait_until 20 "no recording of the flood in $recordings" recorded_over 1000000
  close_now
  asked=$(cat "$rp_work/asked")
  read -r records cut last < <(read_recording "$file")
  [ "$cut" = whole ] || rp_fail "the recording ends in a cut record after $records records"
  "$sim" --export-trades "$file" >/dev/null 2>"$rp_work/export.err" || rp_fail "the simulator cannot read the recording"
  [ ! -s "$rp_work/export.err" ] || rp_fail "the simulator warns: $(cat "$rp_work/export.err")"
  # The writer takes its queue every 50 ms, so without the writing at the
  # close the file's tail misses up to 50 ms before the exit; a flood's
  # payloads can pause a few ms (back-pressure), hence the margin.
  [ $((asked - last)) -le 20000000 ] ||
    rp_fail "close $round: the last recorded payload arrived $(((asked - last) / 1000)) us before the close was asked for: the queue was lost"
  grep -q "ERROR" "$rp_work/app.log" && rp_fail "an ERROR at the close"
  echo "ok: close $round: $records records, the last one arrived $(((last - asked) / 1000)) us after the close was asked for, none cut"
done

# Recording off: nothing waits, nothing is written.
rm -rf "$recordings"
start_connected false
rp_wait_page "document.getElementById('update-count').textContent !== 'Updates: 0'" 20 || rp_fail "the flood does not arrive"
close_now
[ ! -e "$recordings" ] || rp_fail "a recording was made with record false"
echo "ok: without a recording the close writes nothing"
echo "PASS"
