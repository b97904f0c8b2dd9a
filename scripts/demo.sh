#!/usr/bin/env bash
# Shows the player on a live test stream: an ffmpeg sender on loopback
# (testsrc2 picture + 440 Hz tone, H.264 + MP2 in MPEG-TS over UDP) and the
# player started on it with -url. The sender stops when the player exits.
# Extra arguments go to the player (for example -size 960x600 -rec ~/Videos).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$top/build}
player=$build_dir/bin/tavrin_player64
port=${PORT:-1234}

if [ ! -x "$player" ]; then
  echo "demo: $player is not built; run scripts/bootstrap.sh first" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "demo: no X display. Run it under a virtual one, for example:" >&2
  echo "  xvfb-run -a -s '-screen 0 1280x800x24' $0 $*" >&2
  exit 1
fi

ffmpeg -nostdin -hide_banner -loglevel error -re \
  -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440" \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -c:a mp2 \
  -f mpegts "udp://127.0.0.1:$port?pkt_size=1316" &
sender=$!
stop_sender() {
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
}
trap stop_sender EXIT
trap 'exit 130' INT TERM

"$player" -url "ts://@:$port" "$@"
