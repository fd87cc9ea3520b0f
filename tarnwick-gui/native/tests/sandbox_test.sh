#!/usr/bin/env bash
# The web process's sandbox in the real program. As root the program says in
# one INFO line that the sandbox is off and why. As an unprivileged user (the
# test runs the program as "nobody" when it runs as root) the sandbox is on:
# the web process lives in namespaces of its own (its PID namespace shows in
# /proc/PID/status, its user namespace differs), the home directory with the
# settings does not exist in its view of the file system, and a page script
# can read neither /etc/passwd nor the settings file.
# The engine starts its sandbox with its own bubblewrap (ENGINE_BWRAP), not
# the one on PATH: where that one cannot make namespaces, the program says so
# and runs without, and where it passes the question but the web process ends
# in the sandbox before the page loads, the program warns once and loads the
# page again without the sandbox (as root, in a mount namespace that puts a
# stand-in at that path).
# Skipped (status 77) with the reason where user namespaces are unavailable.
#   sandbox_test.sh TARNWICK_GUI TEST_WM PROBE_CLIENT ENGINE_BWRAP
# Every wait is bounded; the script stops what it started.
set -u
source "$(dirname "$0")/helpers/real_program.sh"
rp_args bin wm rp_probe engine_bwrap -- "$@"

skip() {
  echo "SKIP: $*"
  exit 77
}

rp_need_display
chmod 755 "$rp_work"
home=$rp_home
mkdir -p "$home/.config/larkspan"
printf '{"chart": false}\n' >"$home/.config/larkspan/tarnwick-gui-view.json"
rp_start_wm "$wm"

# start_only [COMMAND PREFIX...]: the program's environment is set after the
# prefix, since runuser sets HOME to the user's own.
start_only() {
  local prefix=("$@")
  rp_start_program --via prefix --home "$home" --probe ASAN_OPTIONS="${ASAN_OPTIONS:-}" "$bin"
}

start_program() {
  start_only "$@"
  rp_wait_loaded
}

# The program's web process: the engine's process whose ancestors include the program.
web_pid() {
  local p q
  for p in $(pgrep -x WebKitWebProces); do
    q=$p
    while [ -n "$q" ] && [ "$q" -gt 1 ]; do
      [ "$q" = "$rp_app" ] && {
        echo "$p"
        return 0
      }
      q=$(awk '/^PPid:/ {print $2}' "/proc/$q/status" 2>/dev/null)
    done
  done
  return 1
}

# A page script's reads of local files; each answer is what the page got.
page_reads() {
  rp_ask eval "
    const read = async (url) => { try { const r = await fetch(url); return 'read ' + (await r.text()).length; } catch (e) { return 'refused'; } };
    return [await read('file:///etc/passwd'), await read('file://$home/.config/larkspan/tarnwick-gui-view.json')];"
}

if [ "$(id -u)" = 0 ]; then
  start_program
  grep -q 'INFO tarnwick_gui: web process sandbox off: running as root' "$rp_work/app.log" ||
    rp_fail "no INFO line on the sandbox being off as root"
  echo "ok: as root the sandbox is off, and one INFO line says why"
  rp_close_expect_exit "$wm"

  command -v runuser >/dev/null || skip "runuser is not installed, so the program cannot run unprivileged"
  runuser -u nobody -- test -x "$bin" || skip "the user nobody cannot run $bin (a folder above it is closed)"
  chown -R nobody "$home"
  as_user=(runuser -u nobody -- env "DISPLAY=$DISPLAY")
  [ -n "${XAUTHORITY:-}" ] && {
    # The display's cookie, readable by the program's user.
    cp "$XAUTHORITY" "$rp_work/xauth"
    chown nobody "$rp_work/xauth"
    as_user+=("XAUTHORITY=$rp_work/xauth")
  }
  # The probe socket's folder, writable by the program's user.
  mkdir "$rp_work/sock"
  chown nobody "$rp_work/sock"
  rp_sock="$rp_work/sock/probe.sock"
else
  as_user=()
fi

"${as_user[@]}" bwrap --unshare-user --unshare-pid --unshare-net --ro-bind / / -- true 2>/dev/null ||
  skip "user namespaces are unavailable here, so the sandbox cannot run"

start_program "${as_user[@]}"
grep -q 'INFO tarnwick_gui: web process sandbox on' "$rp_work/app.log" || rp_fail "the sandbox is not on"
found_web_pid() { pid=$(web_pid); }
rp_wait_until 5 "no web process under the program" found_web_pid
nspid=$(awk '/^NSpid:/ {print NF - 1}' "/proc/$pid/status")
[ "$nspid" -ge 2 ] || rp_fail "the web process has no PID namespace of its own: $(grep NSpid "/proc/$pid/status")"
[ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/$$/ns/user)" ] ||
  rp_fail "the web process shares the user namespace"
[ -e "$home/.config/larkspan/tarnwick-gui-view.json" ] || rp_fail "the settings file is missing outside"
# Of the home directory it sees only the engine's own cache and data folders.
[ ! -e "/proc/$pid/root$home/.config" ] || rp_fail "the web process sees $home/.config"
others=$(ls -A "/proc/$pid/root$home" 2>/dev/null | grep -vx -e .cache -e .local)
[ -z "$others" ] || rp_fail "the web process sees more of $home: $others"
echo "ok: the web process ($pid) runs in its own namespaces ($(grep NSpid "/proc/$pid/status" | tr -s '\t ' ' ')) and sees no settings"
reads=$(page_reads) || rp_fail "the page's reads did not answer"
[ "$(tr -d ' ' <<<"$reads")" = '["refused","refused"]' ] || rp_fail "a page script read local files: $reads"
echo "ok: a page script can read neither /etc/passwd nor the settings file"
rp_close_expect_exit "$wm"

if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "not tested: a bubblewrap on PATH other than the engine's (needs root and mount namespaces)"
  echo "PASS"
  exit 0
fi

# A bubblewrap that works, first on PATH; the engine's path gets a stand-in.
mkdir "$rp_work/path"
cp "$engine_bwrap" "$rp_work/path/bwrap"
cat >"$rp_work/no-namespaces" <<'EOF'
#!/bin/sh
echo "bwrap: No permissions to create new namespace" >&2
exit 1
EOF
# Answers any question like the real one, and starts the engine's web process
# in the real sandbox with a connection to the engine that leads nowhere in
# place of its own (its arguments end with the number of that connection and
# of the socket it sends its PID on): it sends the engine its PID, finds the
# connection closed and ends, and the engine finds its end of the real one
# closed, so no page can load first. Ended before it has sent its PID, it
# would end the engine, and the program, with it.
cat >"$rp_work/no-web-process" <<EOF
#!/bin/bash
case "\$*" in
  *" -- "*/WebKitWebProcess" "*) ;;
  *) exec "$rp_work/path/bwrap" "\$@" ;;
esac
exec python3 -c '
import os, socket, sys
# Neither end passes to bwrap, only the copy at the number of the connection: its peer is gone.
ours, theirs = socket.socketpair()
os.dup2(ours.fileno(), int(sys.argv[1]))
os.execv(sys.argv[2], sys.argv[2:])' "\${@: -2:1}" "$rp_work/path/bwrap" "\$@"
EOF
chmod 755 "$rp_work/path" "$rp_work/no-namespaces" "$rp_work/no-web-process"

# start_with_engine_bwrap STAND_IN: the program as nobody, with the stand-in
# mounted over the engine's bubblewrap in a mount namespace of its own; not
# waited for.
start_with_engine_bwrap() {
  # shellcheck disable=SC2016
  start_only unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
    "$1" "$engine_bwrap" "${as_user[@]}" "PATH=$rp_work/path:$PATH"
}

start_with_engine_bwrap "$rp_work/no-namespaces"
rp_wait_loaded
grep -q 'INFO tarnwick_gui: web process sandbox off: user namespaces are not available' "$rp_work/app.log" ||
  rp_fail "no INFO line on the engine's bubblewrap failing"
grep -q -e ' WARN ' -e ' ERROR ' "$rp_work/app.log" && rp_fail "a warning or an error"
echo "ok: with a working bwrap on PATH, the engine's own one that cannot make namespaces turns the sandbox off"
rp_close_expect_exit "$wm"

restarted_or_ended() {
  grep -q -e 'web process ended before the page loaded' -e 'page process ended' "$rp_work/app.log" || rp_ended
}

start_with_engine_bwrap "$rp_work/no-web-process"
rp_poll 15 restarted_or_ended
grep -q 'web process ended before the page loaded' "$rp_work/app.log" ||
  rp_fail "the web process never ended before the page loaded"
rp_wait_loaded
grep -q 'INFO tarnwick_gui: web process sandbox on' "$rp_work/app.log" || rp_fail "the probe did not pass"
[ "$(grep -c -e ' WARN ' -e ' ERROR ' "$rp_work/app.log")" = 1 ] &&
  grep -q 'WARN tarnwick_gui: web process ended before the page loaded with the sandbox on; starting it again without the sandbox' \
    "$rp_work/app.log" || rp_fail "not exactly one WARN line on the restart without the sandbox"
pid=$(web_pid) || rp_fail "no web process under the program"
nspid=$(awk '/^NSpid:/ {print NF - 1}' "/proc/$pid/status")
[ "$nspid" = 1 ] || rp_fail "the web process still runs in a PID namespace of its own"
echo "ok: a web process that ends in the sandbox before the page loads starts again without it, and the page loads"
rp_close_expect_exit "$wm"
echo "PASS"
