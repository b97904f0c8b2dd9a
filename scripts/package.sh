#!/usr/bin/env bash
# Builds the Debian package tavrin-player_<version>_<arch>.deb from the
# project's install target: scripts/bootstrap.sh installs what is missing and
# builds into build/ (or $BUILD_DIR), `cmake --install` stages the installed
# files under /usr, and the Debian tools wrap them: dpkg-shlibdeps derives the
# runtime dependencies from the binaries, dpkg-gencontrol writes the control
# file, dpkg-deb builds the package. The version is the project's version
# (project() in CMakeLists.txt).
# The package is written into the build folder (or $PACKAGE_DIR); its path is
# the last line printed on standard output, everything else goes to standard
# error. Extra arguments go to the cmake configure step.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
umask 022

package=tavrin-player
build_dir=${BUILD_DIR:-build}
case $build_dir in /*) ;; *) build_dir=$top/$build_dir ;; esac
out_dir=${PACKAGE_DIR:-$build_dir}

version=$(sed -n 's/^project(corvano VERSION \([0-9][0-9.]*\).*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package.sh: no project version found in CMakeLists.txt" >&2
  exit 1
fi
arch=$(dpkg --print-architecture)
maintainer="${DEBFULLNAME:-Corvano developers} <${DEBEMAIL:-corvano-devel@example.org}>"
# The changelog date: that of the last commit, so a rebuild of the same tree
# gives the same package.
stamp=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}

BUILD_DIR=$build_dir scripts/bootstrap.sh "$@" >&2

work=$build_dir/deb
stage=$work/debian/$package
rm -rf "$work"
mkdir -p "$work/debian" "$out_dir"

DESTDIR=$stage cmake --install "$build_dir" --prefix /usr --strip >&2

for prog in tavrin_player64 corvano-cli; do
  if [ ! -x "$stage/usr/bin/$prog" ]; then
    echo "package.sh: $build_dir builds no $prog (configured with CORVANO_BUILD_PLAYER=OFF?)" >&2
    exit 1
  fi
done
for page in tavrin_player64 corvano-cli; do
  if [ ! -f "$stage/usr/share/man/man1/$page.1" ]; then
    echo "package.sh: no manual page for $page (is help2man installed?)" >&2
    exit 1
  fi
done
find "$stage/usr/share/man" -type f -name '*.[1-9]' -exec gzip -9n {} +

# Package metadata, in the form the Debian tools read it.
cat > "$work/debian/control" <<EOF
Source: $package
Section: video
Priority: optional
Maintainer: $maintainer
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: $package
Architecture: any
Depends: \${shlibs:Depends}
Description: desktop player for live network video
 Tavrin Player (tavrin_player64) shows live video received over the network
 (MPEG-TS over UDP, RTP, RTSP, RTMP, HTTP, uncompressed RTP video and GigE
 Vision cameras) with its sound, records streams and plays the recordings
 back, and shows the statistics and errors of the stream.
 .
 The package holds the Qt 5 player, its streaming engine libcorvano64.so
 (which the player loads at run time), corvano-cli, the engine's
 command-line host, the test senders and simulators, and the engine's
 public header corvanoapi.h for other programs that host the engine.
EOF

cat > "$work/debian/changelog" <<EOF
$package ($version) unstable; urgency=medium

  * Package built from the project's sources at version $version.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$stamp")
EOF

doc=$stage/usr/share/doc/$package
mkdir -p "$doc"
gzip -9n -c "$work/debian/changelog" > "$doc/changelog.gz"
cat > "$doc/copyright" <<EOF
Tavrin Player and the corvano64 streaming engine

Copyright $(date -u +%Y -d "@$stamp") the Corvano developers.
Upstream: built from the project's own source tree with scripts/package.sh.
EOF

# The DEBIAN folder marks the package's root for dpkg-shlibdeps, which then
# resolves the $ORIGIN of the RPATHs inside it.
mkdir -p "$stage/DEBIAN"

# Runtime dependencies from the binaries (the engine is loaded by the hosts
# at run time, so no binary here links another of this package).
mapfile -t elves < <(find "$stage" -type f \( -perm -u+x -o -name '*.so*' \) -print |
                     while read -r f; do readelf -h "$f" >/dev/null 2>&1 && echo "${f#"$work"/}"; done)
if [ ${#elves[@]} -eq 0 ]; then
  echo "package.sh: no binaries staged" >&2
  exit 1
fi
(cd "$work" && dpkg-shlibdeps -Tdebian/substvars "${elves[@]}" >&2)
(cd "$work" && dpkg-gencontrol -p"$package" -P"debian/$package" -Tdebian/substvars >&2)
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z |
   xargs -0 md5sum > DEBIAN/md5sums)

deb=$out_dir/${package}_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >&2
echo "$deb"
