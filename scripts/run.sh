#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: the player on a
# local demo stream (an ffmpeg test sender with picture and tone, MPEG-TS to
# 127.0.0.1:1234, and tavrin_player64 started with -url ts://@:1234).
# Arguments go to the player. Without an X display it says how to run it
# under xvfb-run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/bootstrap.sh
exec scripts/demo.sh "$@"
