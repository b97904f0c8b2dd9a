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

scripts/bootstrap.sh || exit 1
scripts/net_setup.sh

xvfb() { xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; }

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$top/tests/lsan.supp:print_suppressions=0
export TSAN_OPTIONS=second_deadlock_stack=1:suppressions=$top/tests/tsan.supp
# Audio without a sound card: SDL's dummy device still pulls the callback.
export SDL_AUDIODRIVER=dummy ALSOFT_DRIVERS=null

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer"
if cmake -S . -B build-asan -G Ninja -DCORVANO_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
   cmake --build build-asan -j "$jobs"; then
  xvfb ctest --test-dir build-asan -L unit --output-on-failure || failed+=(asan)
else
  failed+=(asan-build)
fi

echo "=== ThreadSanitizer"
if cmake -S . -B build-tsan -G Ninja -DCORVANO_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DCORVANO_BUILD_PLAYER=OFF >/dev/null &&
   cmake --build build-tsan -j "$jobs" --target tsan_tests; then
  ctest --test-dir build-tsan -L tsan --output-on-failure || failed+=(tsan)
else
  failed+=(tsan-build)
fi

if [ -f tests/fuzz/CMakeLists.txt ]; then
  echo "=== Fuzz targets (libFuzzer, clang)"
  if CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCORVANO_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
       -DCORVANO_BUILD_PLAYER=OFF -DCORVANO_BUILD_BENCH=OFF >/dev/null &&
     cmake --build build-fuzz -j "$jobs" --target fuzzers; then
    ctest --test-dir build-fuzz -L fuzz --output-on-failure || failed+=(fuzz)
  else
    failed+=(fuzz-build)
  fi
fi

echo "=== Full suite"
xvfb ctest --test-dir build --output-on-failure || failed+=(suite)

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
