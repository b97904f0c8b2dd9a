#!/usr/bin/env bash
# The engine without the GUI: corvano-cli, the command-line host of the
# engine (run scripts/bootstrap.sh first). Arguments go to corvano-cli
# unchanged (see `build/bin/corvano-cli --help`). Without arguments it shows
# the engine at work on its own: an ffmpeg test sender streams MPEG-TS over
# UDP to 127.0.0.1:1234 and the engine receives it for 15 s, printing its
# statistics once a second (Ctrl-C ends earlier).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cli=${BUILD_DIR:-build}/bin/corvano-cli

if [ $# -gt 0 ]; then
  exec "$cli" "$@"
fi

port=1234
seconds=15
# Test picture and tone, H.264 + MP2 in MPEG-TS; bounded so it can never
# outlive the demonstration for long.
ffmpeg -nostdin -hide_banner -loglevel error -re \
  -f lavfi -i "testsrc2=size=640x360:rate=25" -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -t $((seconds + 10)) -c:v libx264 -preset ultrafast -tune zerolatency -g 25 -c:a mp2 \
  -f mpegts "udp://127.0.0.1:${port}?pkt_size=1316" &
sender=$!
stop_sender() {
  kill "$sender" 2>/dev/null || true
  wait "$sender" 2>/dev/null || true
}
trap stop_sender EXIT

echo "cli_demo: ffmpeg test sender on udp://127.0.0.1:${port}; receiving for ${seconds} s"
"$cli" --protocol udpts --port "$port" --seconds "$seconds"
