#!/usr/bin/env bash
# The Debian packages (packaging/debian/build.sh), in four steps that share WORK_DIR:
#   build         copies the source tree twice, into folders of different names and depths,
#                 and builds the packages of each copy;
#   reproducible  the two builds gave the same bytes, and no installed file names either
#                 copy's folders;
#   lintian       lintian finds no error and no warning that packaging/debian/lintian-warnings
#                 does not justify;
#   install       installs the packages with dpkg -i, builds a consumer against /usr through
#                 CMake and pkg-config, runs the tool, and removes the packages again, leaving
#                 none of their files (root only; packages already installed are not touched).
# Exit status 77: the step cannot run here (the reason is printed).
#
# Usage: tests/install/packages.sh STEP SOURCE_DIR WORK_DIR [CXX]
set -euo pipefail
unset KVUXML_DATA_DIR

step=$1
src=$(cd "$2" && pwd)
mkdir -p "$3"
work=$(cd "$3" && pwd)
cxx=${4:-c++}
here="$src/tests/install"

fail() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIPPED: $*"; exit 77; }
note() { echo "== $*"; }
run_logged() {  # run_logged LOG COMMAND...: the command's output only when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

for tool in dpkg-deb dpkg-shlibdeps lintian; do
  command -v "$tool" >/dev/null ||
    skip "$tool is missing (apt-get install dpkg-dev lintian, as scripts/deps.sh does)"
done

debs() {  # debs COPY: the packages of one copy, sorted
  find "$work/$1/out" -maxdepth 1 -name '*.deb' | LC_ALL=C sort
}

case $step in
build)
  rm -rf "$work"
  mkdir -p "$work"
  # Two copies whose paths differ in name and length; the build folder of the second lies
  # inside its sources, as a developer's often does.
  copy() {  # copy DEST: the source tree without .git and build folders
    mkdir -p "$1"
    tar -C "$src" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$1" -xf -
  }
  copy "$work/a/src"
  copy "$work/b/a-much-longer-folder/sources"
  export KVUXML_PACKAGE_JOBS=${KVUXML_INSTALL_TEST_JOBS:-4}
  note "packages of $work/a/src"
  run_logged "$work/a.log" "$src/packaging/debian/build.sh" "$work/a/src" "$work/a/work" "$work/a/out"
  note "packages of $work/b/a-much-longer-folder/sources"
  run_logged "$work/b.log" "$src/packaging/debian/build.sh" \
    "$work/b/a-much-longer-folder/sources" "$work/b/a-much-longer-folder/sources/build-deb" \
    "$work/b/out"
  debs a
  [ "$(debs a | wc -l)" -eq 3 ] || fail "expected three packages"
  ;;

reproducible)
  note "the two builds' packages are the same bytes"
  status=0
  for deb in $(debs a); do
    name=$(basename "$deb")
    other="$work/b/out/$name"
    [ -f "$other" ] || fail "the second build made no $name"
    if ! cmp -s "$deb" "$other"; then
      echo "$name differs:"
      rm -rf "$work/cmp"
      mkdir -p "$work/cmp/a" "$work/cmp/b"
      dpkg-deb -R "$deb" "$work/cmp/a"
      dpkg-deb -R "$other" "$work/cmp/b"
      diff -r "$work/cmp/a" "$work/cmp/b" | head -20 || true
      status=1
    fi
  done
  [ "$status" -eq 0 ] || fail "the packages of two builds in different folders differ"
  note "no packaged file names the folders it was built in"
  for deb in $(debs a) $(debs b); do
    rm -rf "$work/x"
    dpkg-deb -x "$deb" "$work/x"
    # grep -r reads the files whole (no SIGPIPE under pipefail).
    for folder in "$work/a" "$work/b"; do
      if grep -rlF "$folder" "$work/x" >"$work/hits.txt"; then
        cat "$work/hits.txt"
        fail "$(basename "$deb") holds the path $folder"
      fi
    done
  done
  ;;

lintian)
  accepted="$src/packaging/debian/lintian-warnings"
  status=0
  for deb in $(debs a); do
    note "lintian $(basename "$deb")"
    lintian --pedantic --display-info "$deb" 2>&1 | grep -v 'running with root privileges' |
      tee "$work/lintian.txt" || true
    while read -r kind rest; do
      tag=$(awk '{ print $2 }' <<<"$rest")
      case $kind in
        E:) echo "lintian error: $kind $rest"; status=1 ;;
        W:)
          grep -qE "^${tag}( |$)" "$accepted" ||
            { echo "lintian warning not justified in $accepted: $rest"; status=1; } ;;
      esac
    done <"$work/lintian.txt"
  done
  [ "$status" -eq 0 ] || fail "lintian"
  ;;

install)
  [ "$(id -u)" -eq 0 ] || skip "installing packages with dpkg -i needs root (CI runs as root)"
  mapfile -t packages < <(for deb in $(debs a); do dpkg-deb --field "$deb" Package; done)
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
      skip "$p is installed on this machine; the test does not touch an installed copy"
    fi
  done
  # One test at a time installs into /usr (several build trees may run their tests at once).
  exec 9>/tmp/kvuxml-package-test.lock
  flock 9
  tmp="$work/install"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  # shellcheck disable=SC2317
  remove() { dpkg --purge "${packages[@]}" >"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log"; }
  trap remove EXIT
  mapfile -t files < <(for deb in $(debs a); do dpkg-deb --fsys-tarfile "$deb" | tar -t; done |
    sed -e 's|^\./|/|' | grep -v '/$' | LC_ALL=C sort -u)

  note "dpkg -i ${packages[*]}"
  run_logged "$tmp/install.log" dpkg -i $(debs a)
  ldconfig -p >"$tmp/ldconfig.txt"
  grep -q '^[[:space:]]*libkvuxml\.so\.[0-9]' "$tmp/ldconfig.txt" ||
    fail "the ldconfig trigger did not make the library known"

  note "consumer through find_package(kvuxml) against /usr"
  version=$(pkg-config --modversion kvuxml)
  run_logged "$tmp/configure.log" cmake -S "$here/consumer" -B "$tmp/cmake-build" \
    -DCMAKE_CXX_COMPILER="$cxx" -DKVUXML_WANTED_VERSION="${version%.*}"
  run_logged "$tmp/build.log" cmake --build "$tmp/cmake-build"
  "$tmp/cmake-build/consumer" "$tmp/cmake.xml" | tee "$tmp/cmake.log"
  grep -qxF "consumer: data directory /usr/share/kvuxml" "$tmp/cmake.log" ||
    fail "the CMake consumer did not use /usr/share/kvuxml"

  note "consumer through pkg-config against /usr (no RPATH: the libraries are in a system folder)"
  # shellcheck disable=SC2046
  "$cxx" -std=c++17 "$here/consumer/main.cpp" -o "$tmp/pc-consumer" $(pkg-config --cflags --libs kvuxml)
  "$tmp/pc-consumer" "$tmp/pc.xml" | tee "$tmp/pc.log"
  grep -qxF "consumer: data directory /usr/share/kvuxml" "$tmp/pc.log" ||
    fail "the pkg-config consumer did not use /usr/share/kvuxml"

  note "the installed tool, its manual page and completion"
  [ "$(command -v kvuxml)" = /usr/bin/kvuxml ] || fail "kvuxml is not /usr/bin/kvuxml"
  kvuxml --version
  kvuxml validate "$tmp/cmake.xml" "$tmp/pc.xml"
  (cd "$tmp" && kvuxml demo "$tmp/demo") >"$tmp/demo.log"
  grep -qF "against /usr/share/kvuxml/schemas/" "$tmp/demo.log" ||
    { cat "$tmp/demo.log"; fail "the tool did not use the installed schemas"; }
  [ "$(man -w kvuxml)" = /usr/share/man/man1/kvuxml.1.gz ] || fail "man does not find kvuxml(1)"
  [ -f /usr/share/bash-completion/completions/kvuxml ] || fail "no bash completion"

  note "dpkg --purge ${packages[*]}"
  trap - EXIT
  run_logged "$tmp/purge.log" dpkg --purge "${packages[@]}"
  for p in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed'; then
      fail "$p is still installed"
    fi
  done
  for f in "${files[@]}"; do
    if [ -e "$f" ] || [ -L "$f" ]; then fail "$f is left after the packages were removed"; fi
  done
  ldconfig -p >"$tmp/ldconfig.txt"
  if grep -qF libkvuxml.so "$tmp/ldconfig.txt"; then fail "ldconfig still knows the library"; fi
  ;;

*)
  echo "usage: $0 build|reproducible|lintian|install SOURCE_DIR WORK_DIR [CXX]" >&2
  exit 2
  ;;
esac
note ok
