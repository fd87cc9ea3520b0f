#!/usr/bin/env bash
# The test probe of a test build: the real program answers a command and a
# page evaluation on the probe's socket, and refuses a socket path that exists.
#   probe_test.sh TARNWICK_GUI TEST_WM PROBE_CLIENT
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm probe -- "$@"
rp_need_display
sock=$rp_sock

rp_start_wm "$wm"
rp_start_program --home "$rp_home" --probe "$bin"
rp_wait_window '^lsL2$'

rp_wait_until 10 "no probe socket at $sock" test -S "$sock"
mode=$(stat -c %a "$sock")
[ "$mode" = 600 ] || rp_fail "probe socket has mode $mode, expected 600"
grep -q "INFO tarnwick_gui::probe: Test probe listening on $sock" "$rp_work/app.log" ||
  rp_fail "no log line for the probe"
echo "ok: probe socket, mode 600, logged"

# The page may still be loading when the socket appears: ask until the page answers.
title=""
page_answers() { title=$(timeout 20 "$probe" "$sock" eval 'return document.title' 2>/dev/null); }
rp_poll --every 0.2 20 page_answers
[ "$title" = '"lsL2"' ] || rp_fail "eval of document.title gave: $title"
state=$(timeout 20 "$probe" "$sock" invoke get_state '{}') || rp_fail "get_state failed: $state"
expected='{"symbol": null, "connected": false, "depth": 15, "ibkr_rows": 10, "company_info": null, "stats_visible": true, "always_on_top": false'
[[ "$state" == "$expected"* ]] || rp_fail "get_state gave: $state"
echo "ok: eval and get_state through the probe"

# Errors come back as errors, with a non-zero status, and the connection carries on.
out=$(timeout 20 "$probe" "$sock" invoke no_such_command '{}' 2>&1)
[ $? -eq 1 ] || rp_fail "an unknown command did not fail: $out"
out=$(timeout 20 "$probe" "$sock" eval 'throw new Error("boom")' 2>&1)
[ $? -eq 1 ] && grep -q boom <<<"$out" || rp_fail "a throwing evaluation gave: $out"
reply=$(printf 'not json\n{"eval":"return 1+1"}\n' | timeout 20 python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX); s.settimeout(15); s.connect(sys.argv[1])
s.sendall(sys.stdin.buffer.read()); data = b""
while data.count(b"\n") < 2:
    chunk = s.recv(4096)
    if not chunk: break
    data += chunk
sys.stdout.write(data.decode())' "$sock")
[ "$reply" = $'{"error":"a request is one JSON object on a line"}\n{"ok":2}' ] || rp_fail "two requests on one connection gave: $reply"
echo "ok: errors answered as errors"

# A second program given the same path leaves the existing socket alone.
# Not --probe, which would remove the first program's socket.
within_60s=(timeout 60)
rp_start_program --via within_60s --log second --home "$rp_home" TARNWICK_TEST_PROBE="$sock" "$bin"
second=$rp_app
rp_poll 30 grep -q "Test probe not started" "$rp_work/second.log"
kill "$second" 2>/dev/null
grep -q "ERROR tarnwick_gui::probe: Test probe not started: $sock already exists" "$rp_work/second.log" ||
  rp_fail "the second program did not refuse the path: $(cat "$rp_work/second.log")"
timeout 20 "$probe" "$sock" eval 'return 1' >/dev/null || rp_fail "the first program's probe stopped answering"
echo "ok: an existing path is refused"
