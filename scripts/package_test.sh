#!/usr/bin/env bash
# The Debian package, end to end: builds it (scripts/package.sh), checks it
# with lintian (no errors), installs it with apt, runs the installed programs,
# checks that the installed hosts load the installed engine (a short headless
# run of corvano-cli on an ffmpeg test sender, and the player started under
# Xvfb), then removes the package and checks that none of its files is left.
# Needs root (or sudo) for apt. Whatever happens, the package does not stay
# installed. Uses build/ (or $BUILD_DIR) like the other scripts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

package=tavrin-player
engine=/usr/lib/corvano/libcorvano64.so
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

tmp=$(mktemp -d)
chmod 755 "$tmp"
children=()

fail() {
  echo "package_test: FAIL: $*" >&2
  exit 1
}

installed() {
  [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)" = installed ]
}

remove_package() {
  $sudo apt-get remove --purge -y "$package" >"$tmp/remove.log" 2>&1 ||
    { cat "$tmp/remove.log" >&2; return 1; }
}

cleanup() {
  local rc=$?
  # Each child runs in a process group of its own (setsid), so its own
  # children (the player under xvfb-run) end with it.
  for pid in "${children[@]}"; do
    kill -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if installed; then
    echo "package_test: removing $package (the test did not finish)" >&2
    remove_package || true
  fi
  rm -rf "$tmp"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# loaded_engine <LD_DEBUG file prefix>: the canonical path of the
# libcorvano64.so the loader initialised, as its debug output names it.
loaded_engine() {
  local path
  path=$(cat "$1".* 2>/dev/null | sed -n 's/.*calling init: \(.*\/libcorvano64\.so\)$/\1/p' | head -n 1)
  [ -n "$path" ] && realpath -e "$path"
}

# wait_for <seconds> <command...>: polls until the command succeeds.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}

if installed; then
  # Left by an earlier run that was killed outright: start from a clean machine.
  echo "package_test: $package is installed already; removing it first" >&2
  remove_package || fail "cannot remove the installed $package"
fi

echo "=== build the package"
deb=$(scripts/package.sh | tail -n 1)
[ -f "$deb" ] || fail "scripts/package.sh made no package"
echo "package: $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

echo "=== contents"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for f in /usr/bin/tavrin_player64 /usr/bin/corvano-cli /usr/bin/klv_ts_mux "$engine" \
         /usr/include/corvanoapi.h /usr/share/applications/tavrin_player64.desktop \
         /usr/share/icons/hicolor/256x256/apps/tavrin_player64.png \
         /usr/share/man/man1/tavrin_player64.1.gz /usr/share/man/man1/corvano-cli.1.gz \
         /usr/share/doc/$package/copyright /usr/share/doc/$package/changelog.gz; do
  grep -qx -- "$f" <<<"$contents" || fail "$f is not in the package"
done
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for lib in libavcodec libsdl2 libqt5widgets5; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib (dpkg-shlibdeps)"
done

echo "=== lintian"
# Errors fail; warnings and notes are shown only.
lintian --allow-root --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"

echo "=== install"
cp "$deb" "$tmp/"
chmod 644 "$tmp/$(basename "$deb")"
$sudo apt-get install -y --no-install-recommends "$tmp/$(basename "$deb")" >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "apt-get install"; }
installed || fail "$package is not installed after apt-get install"
dpkg-query -L "$package" >"$tmp/files"

echo "=== installed programs"
for prog in tavrin_player64 corvano-cli; do
  [ "$(command -v "$prog")" = "/usr/bin/$prog" ] || fail "$prog is not found as /usr/bin/$prog"
  "/usr/bin/$prog" --help >"$tmp/help" 2>&1 || fail "/usr/bin/$prog --help failed"
  grep -qi usage "$tmp/help" || fail "/usr/bin/$prog --help printed no usage"
  page=$(man -w "$prog" 2>/dev/null || true)
  [ "$page" = "/usr/share/man/man1/$prog.1.gz" ] || fail "man finds no page for $prog ('$page')"
done
# Another host includes the installed public header, in C or C++.
printf '#include <corvanoapi.h>\n' | cc -fsyntax-only -Wall -x c - || fail "the installed corvanoapi.h does not compile as C"
printf '#include <corvanoapi.h>\n' | c++ -fsyntax-only -Wall -x c++ - || fail "the installed corvanoapi.h does not compile as C++"
grep -qx /usr/share/applications/tavrin_player64.desktop "$tmp/files" || fail "no desktop entry installed"

echo "=== the installed hosts carry the installed engine's folder"
for prog in tavrin_player64 corvano-cli; do
  rpath=$(readelf -d "/usr/bin/$prog" | sed -n 's/.*(R[UN]*PATH).*\[\(.*\)\]/\1/p')
  echo "$prog: RPATH $rpath"
  grep -q '\$ORIGIN/../lib/corvano' <<<"$rpath" || fail "$prog lacks \$ORIGIN/../lib/corvano in its RPATH"
done
echo "engine: $(ls -l "$engine")"
missing=$(ldd "$engine" | grep "not found" || true)
[ -z "$missing" ] || fail "the installed engine misses libraries: $missing"

echo "=== headless run of the installed corvano-cli on an ffmpeg test sender"
port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
setsid ffmpeg -nostdin -hide_banner -loglevel error -re \
  -f lavfi -i "testsrc2=size=320x240:rate=25" -t 60 \
  -c:v libx264 -preset ultrafast -tune zerolatency -g 25 \
  -f mpegts "udp://127.0.0.1:${port}?pkt_size=1316" &
children+=($!)
LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/cli_ld \
  setsid /usr/bin/corvano-cli --protocol udpts --port "$port" --seconds 50 >"$tmp/cli.log" 2>&1 &
cli=$!
children+=($cli)
pictures() { grep -Eq 'decoded=[1-9]' "$tmp/cli.log"; }
if ! wait_for 45 pictures; then
  cat "$tmp/cli.log" >&2
  fail "the installed corvano-cli reported no pictures"
fi
kill -INT "$cli"
wait "$cli" || true
grep -E 'decoded=[1-9]' "$tmp/cli.log" | tail -n 1
cli_engine=$(loaded_engine "$tmp/cli_ld" || true)
[ "$cli_engine" = "$engine" ] || fail "corvano-cli loaded '${cli_engine}', not $engine"
echo "corvano-cli loaded $engine"

if command -v xvfb-run >/dev/null; then
  echo "=== the installed player under Xvfb"
  mkdir -p "$tmp/home"
  HOME=$tmp/home LD_DEBUG=files LD_DEBUG_OUTPUT=$tmp/player_ld \
    setsid xvfb-run -a /usr/bin/tavrin_player64 >"$tmp/player.log" 2>&1 &
  xvfb=$!
  children+=($xvfb)
  engine_loaded() { loaded_engine "$tmp/player_ld" >/dev/null; }
  if ! wait_for 60 engine_loaded; then
    cat "$tmp/player.log" >&2
    fail "the installed player loaded no engine"
  fi
  player_engine=$(loaded_engine "$tmp/player_ld")
  [ "$player_engine" = "$engine" ] || fail "tavrin_player64 loaded '${player_engine}', not $engine"
  kill -- "-$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  echo "tavrin_player64 loaded $engine"
fi

echo "=== remove"
remove_package || fail "apt-get remove --purge"
installed && fail "$package is still installed"
left=()
while read -r path; do
  [ "$path" = /. ] && continue
  [ -e "$path" ] || [ -L "$path" ] || continue
  # A folder may stay when another package still owns it.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then
    continue
  fi
  left+=("$path")
done <"$tmp/files"
if [ ${#left[@]} -gt 0 ]; then
  fail "left after removal: ${left[*]}"
fi
echo "package_test: OK ($(wc -l <"$tmp/files") paths installed and removed)"
