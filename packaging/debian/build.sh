#!/usr/bin/env bash
# Builds the Debian packages of kvuxml from a source tree, as Debian splits a library: the
# shared libraries and the data (libkvuxml<soversion>), the development files (libkvuxml-dev)
# and the tool (kvuxml). The build uses dpkg-buildflags' flags and installs for /usr; each
# package tree gets its component of the install, stripped, with its copyright and changelog,
# the library's shlibs and ldconfig trigger, the dependencies dpkg-shlibdeps finds and md5sums.
# Names and versions come from the project's CMake version. The packages are reproducible: two
# builds of the same sources in different folders give the same bytes (SOURCE_DATE_EPOCH: the
# last commit's time when SOURCE_DIR is a git checkout, else the time of its CMakeLists.txt).
#
# Usage: packaging/debian/build.sh SOURCE_DIR WORK_DIR OUT_DIR
#   WORK_DIR gets the build (WORK_DIR/build) and the package trees (WORK_DIR/debian); OUT_DIR
#   the .deb files. KVUXML_PACKAGE_JOBS: parallel build jobs (default: the number of cores).
set -euo pipefail
umask 022

if [ $# -ne 3 ]; then
  echo "usage: $0 SOURCE_DIR WORK_DIR OUT_DIR" >&2
  exit 2
fi
for tool in dpkg-deb dpkg-shlibdeps dpkg-gencontrol dpkg-architecture dpkg-buildflags; do
  command -v "$tool" >/dev/null || { echo "$0: $tool is missing (apt-get install dpkg-dev)" >&2; exit 2; }
done
src=$(cd "$1" && pwd)
mkdir -p "$2" "$3"
work=$(cd "$2" && pwd)
out=$(cd "$3" && pwd)
here="$src/packaging/debian"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct 2>/dev/null) ||
    SOURCE_DATE_EPOCH=$(stat -c %Y "$src/CMakeLists.txt")
fi
export SOURCE_DATE_EPOCH

# Debian's flags (hardening, optimisation); every hardening feature, immediate binding too.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cflags="$(dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

build="$work/build"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON \
  -DKVUXML_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_LIBDIR="lib/$multiarch" \
  -DCMAKE_INSTALL_LIBEXECDIR="lib/$multiarch" \
  -DCMAKE_SKIP_INSTALL_RPATH=ON -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" >/dev/null
cmake --build "$build" -j "${KVUXML_PACKAGE_JOBS:-$(nproc)}" >/dev/null

# version, soversion, maintainer, libdir
# shellcheck disable=SC1091
. "$build/packaging/package.env"
lib="libkvuxml$soversion"
dev=libkvuxml-dev
tool=kvuxml
date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")

# The layout dpkg-shlibdeps and dpkg-gencontrol expect: debian/control, debian/changelog and
# one tree per package in debian/<package>.
cd "$work"
rm -rf debian
mkdir debian
fill() { sed -e "s|@SOVERSION@|$soversion|g" -e "s|@VERSION@|$version|g" \
  -e "s|@KVUXML_MAINTAINER@|$maintainer|g" -e "s|@DATE@|$date|g" "$1"; }
fill "$here/control.in" >debian/control
fill "$here/changelog.in" >debian/changelog

install_component() {  # install_component PACKAGE COMPONENT
  DESTDIR="$work/debian/$1" cmake --install "$build" --component "$2" >/dev/null
}
install_component "$lib" runtime
install_component "$dev" dev
install_component "$tool" tool

for pkg in "$lib" "$dev" "$tool"; do
  root="debian/$pkg"
  # Stripped as dh_strip does: shared libraries of everything but their dynamic symbols,
  # programs of their symbols; the build id stays.
  while IFS= read -r -d '' f; do
    [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    case $f in
      *.so*) strip --remove-section=.comment --remove-section=.note --strip-unneeded "$f" ;;
      *) strip --remove-section=.comment --remove-section=.note "$f" ;;
    esac
  done < <(find "$root" -type f -print0)
  if [ -d "$root/usr/share/man" ]; then find "$root/usr/share/man" -type f -name '*.[0-9]' -exec gzip -9n {} +; fi
  mkdir -p "$root/usr/share/doc/$pkg"
  cp "$here/copyright" "$root/usr/share/doc/$pkg/copyright"
  gzip -9nc debian/changelog >"$root/usr/share/doc/$pkg/changelog.gz"
  find "$root" -type d -exec chmod 755 {} +
  find "$root" -type f -exec chmod 644 {} +
  if [ -d "$root/usr/bin" ]; then chmod 755 "$root"/usr/bin/*; fi
  if [ -d "$root/usr/$libdir/kvuxml" ]; then chmod 755 "$root/usr/$libdir"/kvuxml/*; fi
  mkdir -p "$root/DEBIAN"
done

# The library package: which package provides each soname, and ldconfig after it changes.
: >"debian/$lib/DEBIAN/shlibs"
for so in "debian/$lib/usr/$libdir"/lib*.so.*; do
  [ -L "$so" ] && continue
  soname=$(objdump -p "$so" | awk '$1 == "SONAME" { print $2 }')
  echo "${soname%%.so.*} ${soname#*.so.} $lib (>= $version)" >>"debian/$lib/DEBIAN/shlibs"
done
sort -o "debian/$lib/DEBIAN/shlibs" "debian/$lib/DEBIAN/shlibs"
cp "$here/triggers" "debian/$lib/DEBIAN/triggers"

# Run-time dependencies of the libraries and the tool, from the libraries they load.
mapfile -t libs < <(find "debian/$lib/usr/$libdir" \( -name 'lib*.so.*' -o -path '*/kvuxml/*' \) \
  -type f | sort)
dpkg-shlibdeps -x"$lib" -T"debian/$lib.substvars" "${libs[@]}" 2>debian/shlibdeps.log ||
  { cat debian/shlibdeps.log >&2; exit 1; }
dpkg-shlibdeps -T"debian/$tool.substvars" "debian/$tool/usr/bin/kvuxml" 2>>debian/shlibdeps.log ||
  { cat debian/shlibdeps.log >&2; exit 1; }
: >"debian/$dev.substvars"

for pkg in "$lib" "$dev" "$tool"; do
  root="debian/$pkg"
  dpkg-gencontrol -p"$pkg" -T"debian/$pkg.substvars" -P"$root" -fdebian/files
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 md5sum) >"$root/DEBIAN/md5sums"
  chmod 644 "$root"/DEBIAN/*
  # Every file dated to the sources' time, whatever the copy's or the build's times were.
  find "$root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
  dpkg-deb --root-owner-group -Zxz --build "$root" "$out" >/dev/null
done
ls "$out"/*.deb
