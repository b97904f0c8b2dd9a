#!/usr/bin/env bash
# Runs a command on an X server of its own: a private Xvfb on a display
# number that the server picks itself (-displayfd), so parallel tests never
# race for one, stopped when the command ends. Exits with the command's code.
set -u
dir=$(mktemp -d)
xpid=
cleanup() {
  [ -n "$xpid" ] && kill "$xpid" 2>/dev/null && wait "$xpid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/log" &
xpid=$!
# The number is written once the server accepts clients; a loaded machine
# may take several seconds to get there.
for _ in $(seq 1 600); do
  [ -s "$dir/display" ] && break
  if ! kill -0 "$xpid" 2>/dev/null; then
    cat "$dir/log" >&2
    echo "with_xvfb: Xvfb did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$dir/display" ]; then
  echo "with_xvfb: Xvfb gave no display number within 60 s" >&2
  exit 1
fi
display=$(head -n1 "$dir/display")
unset XAUTHORITY
DISPLAY=":$display" "$@"
