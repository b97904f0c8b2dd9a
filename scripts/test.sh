#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the sanitizer
# flavours first (AddressSanitizer + UndefinedBehaviorSanitizer on the unit
# tests, ThreadSanitizer on the threaded core), the fuzz targets, and last the
# normal build's full suite, whose ctest summary closes the output.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

jobs=$(nproc)
failed=()
timings=()
run_start=$SECONDS
stage_start=$SECONDS

# Each test sets its own environment through ctest (audio drivers, sanitizer
# options, a private X server for the window tests), so nothing is exported
# here: what passes here passes with plain ctest too.

# stage_done <name>: records how long the stage that just ended took.
stage_done() {
  local took=$((SECONDS - stage_start))
  timings+=("$(printf '%-10s %4d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "--- $1 took $((took / 60))m$((took % 60))s"
  stage_start=$SECONDS
}

scripts/bootstrap.sh || exit 1
scripts/net_setup.sh
stage_done build

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer"
if cmake -S . -B build-asan -G Ninja -DCORVANO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
   cmake --build build-asan -j "$jobs"; then
  ctest --test-dir build-asan -L unit -j "$jobs" --output-on-failure || failed+=(asan)
else
  failed+=(asan-build)
fi
stage_done asan

echo "=== ThreadSanitizer"
if cmake -S . -B build-tsan -G Ninja -DCORVANO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCORVANO_BUILD_PLAYER=OFF >/dev/null &&
   cmake --build build-tsan -j "$jobs" --target tsan_tests; then
  ctest --test-dir build-tsan -L tsan -j "$jobs" --output-on-failure || failed+=(tsan)
else
  failed+=(tsan-build)
fi
stage_done tsan

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "=== Fuzz targets (libFuzzer, clang)"
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
       -DCORVANO_BUILD_PLAYER=OFF -DCORVANO_BUILD_BENCH=OFF >/dev/null &&
     cmake --build build-fuzz -j "$jobs" --target fuzzers; then
    ctest --test-dir build-fuzz -L fuzz --output-on-failure || failed+=(fuzz)
  else
    failed+=(fuzz-build)
  fi
  stage_done fuzz
fi

echo "=== Full suite"
ctest --test-dir build -j "$jobs" --output-on-failure > build/suite.log 2>&1 || failed+=(suite)
stage_done suite

echo "=== Debian package"
scripts/package_test.sh || failed+=(package)
stage_done package

echo "=== Stage times (total $(((SECONDS - run_start) / 60))m$(((SECONDS - run_start) % 60))s)"
printf '%s\n' "${timings[@]}"
# ctest's own summary closes the output.
cat build/suite.log

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
