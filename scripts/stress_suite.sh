#!/usr/bin/env bash
# Runs the built suite (build/ or $BUILD_DIR) several times in a row while
# two CPU hogs run beside it, as a shared CI machine would be loaded. Every
# test must pass in every round. Usage: scripts/stress_suite.sh [rounds] [ctest args...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$top/build}
rounds=${1:-3}
shift || true

stress-ng --cpu 2 --timeout 3h --quiet &
hog=$!
trap 'kill $hog 2>/dev/null; wait $hog 2>/dev/null' EXIT

failed=0
for r in $(seq 1 "$rounds"); do
  echo "=== round $r of $rounds (with stress-ng --cpu 2)"
  start=$SECONDS
  if ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure "$@"; then
    echo "--- round $r passed in $((SECONDS - start)) s"
  else
    echo "--- round $r FAILED"
    failed=1
  fi
done
exit $failed
