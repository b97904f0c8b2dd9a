#!/bin/bash
# Fails when a file of engine/core includes a header of engine/inputs,
# engine/board or engine/stabilizer: those folders depend on the core and
# are reached only through the input list and the core's own interfaces.
# Usage: check_core_includes.sh [repository root]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
core=$root/engine/core
status=0
for f in "$core"/*.cpp "$core"/*.h; do
  while IFS= read -r header; do
    [ -e "$core/$header" ] && continue
    for dir in inputs board stabilizer; do
      if [ -e "$root/engine/$dir/$header" ]; then
        echo "engine/core/$(basename "$f") includes engine/$dir/$header"
        status=1
      fi
    done
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$f")
done
[ $status -eq 0 ] && echo "engine/core includes no header of inputs/, board/ or stabilizer/"
exit $status
