#!/usr/bin/env bash
# Runs a command on an X display of its own: a fresh Xvfb that ends with it.
# The window tests find their windows by title and send real keys, so two of
# them on one display would disturb each other; each on its own, they can run
# side by side.
#   own_display.sh COMMAND [ARGS...]
set -u

number=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$number" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -f "$number"' EXIT
trap 'exit 143' TERM INT

# The server writes its display number once it accepts clients.
for _ in $(seq 1 200); do
  [ -s "$number" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
display=$(head -n 1 "$number")
if [ -z "$display" ]; then
  echo "own_display: Xvfb did not start" >&2
  exit 1
fi

DISPLAY=":$display" "$@"
