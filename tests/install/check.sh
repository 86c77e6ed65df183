#!/usr/bin/env bash
# Installs kvuxml into a temporary prefix, moves the prefix elsewhere, and then builds a small
# consumer against it, once through the CMake package and once with a pkg-config build line,
# and runs the installed tool. Nothing names the data directory: the consumers and the tool
# must find the data of the prefix they were installed to, wherever it lies now.
#
# Usage: tests/install/check.sh static SOURCE_DIR BUILD_DIR [CXX] [FLAGS]
#   Installs the build folder BUILD_DIR, with the libraries it was built with (static, or
#   shared when it was configured with BUILD_SHARED_LIBS=ON).
# Usage: tests/install/check.sh shared SOURCE_DIR [CXX] [BUILD_DIR]
#   Copies the source tree (without .git and BUILD_DIR), builds it once with shared libraries,
#   installs it, deletes the copy and its build, and checks the moved prefix. (The Debian
#   packages are checked by tests/install/packages.sh.)
set -euo pipefail
unset KVUXML_DATA_DIR

mode=$1
src=$2
here="$src/tests/install"
if [ "$mode" = static ]; then
  build=$3
  cxx=${4:-c++}
  flags=${5:-}
else
  cxx=${3:-c++}
  build=${4:-}
  flags=
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

step() { echo "== $*"; }
fail() { echo "FAIL: $*"; exit 1; }
run_logged() {  # run_logged LOG COMMAND...: the command's output only when it fails
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; fail "$*"; }
}

# check_prefix PREFIX KIND: the installed files, two consumers and the tool, all without a
# setting; KIND is static or shared.
check_prefix() {
  local prefix=$1 kind=$2
  local work="$tmp/work-$kind-$RANDOM"
  local data="$prefix/share/kvuxml"
  mkdir -p "$work"
  for f in bin/kvuxml include/kvuxml/KvUXMLDOMReadStream.h include/kvutil/KvUStrings.h \
      include/kvutil/KvUInstalledData.h include/kvcom/KvCom.h include/kvxml/KVXML.h \
      share/kvuxml/schemas/kvuxml-75.xsd share/kvuxml/xslt/report.xsl share/man/man1/kvuxml.1 \
      share/bash-completion/completions/kvuxml share/zsh/vendor-completions/_kvuxml \
      libexec/kvuxml/kvuxml-xslt-worker; do
    [ -f "$prefix/$f" ] || fail "missing after install: $f"
  done
  for f in KvXmlInternal.h KvComTest.h; do
    if find "$prefix/include" -name "$f" | grep -q .; then fail "$f was installed"; fi
  done
  local pc
  pc=$(find "$prefix" -name kvuxml.pc -print -quit)
  [ -n "$pc" ] || fail "kvuxml.pc not installed"
  local libdir
  libdir=$(dirname "$(dirname "$pc")")

  if [ "$kind" = shared ]; then
    step "shared libraries: versioned soname, only the public interface exported"
    local so="$libdir/libkvuxml.so"
    [ -L "$so" ] || fail "no development link $so"
    # Listings are read whole first: grep -q would stop a writer with SIGPIPE under pipefail.
    local dynamic parser_dynamic parser_all
    readelf -d "$so" >"$work/readelf.txt"
    grep -q 'Library soname: \[libkvuxml\.so\.[0-9]*\.[0-9]*\]' "$work/readelf.txt" ||
      fail "libkvuxml.so has no versioned soname"
    dynamic=$(nm -DC --defined-only "$so")
    parser_dynamic=$(nm -DC --defined-only "$libdir/libkvxmlparser.so")
    parser_all=$(nm -C --defined-only "$libdir/libkvxmlparser.so")
    grep -qF 'KvUXMLCore::Initialise()' <<<"$dynamic" || fail "KvUXMLCore::Initialise is not exported"
    grep -qF 'KVXML::RegisterClasses()' <<<"$parser_dynamic" ||
      fail "KVXML::RegisterClasses is not exported"
    # A function of the parser's internal header: in the library, not exported from it.
    grep -qF 'EnsureParserPolicy()' <<<"$parser_all" ||
      fail "the internal function to check for is gone: pick another one"
    if grep -qF 'EnsureParserPolicy()' <<<"$parser_dynamic"; then
      fail "an internal function of the parser is exported"
    fi
  fi

  step "consumer through find_package(kvuxml) in $prefix"
  local version
  version=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --modversion kvuxml)
  run_logged "$work/configure.log" cmake -S "$here/consumer" -B "$work/cmake-build" \
    -DKVUXML_WANTED_VERSION="${version%.*}" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags"
  run_logged "$work/build.log" cmake --build "$work/cmake-build"
  "$work/cmake-build/consumer" "$work/cmake.xml" | tee "$work/cmake.log"
  grep -qxF "consumer: data directory $data" "$work/cmake.log" ||
    fail "the CMake consumer did not use $data"

  if [ "$kind" = static ]; then
    step "the README's program (examples/quickstart) through find_package(kvuxml)"
    run_logged "$work/qs-configure.log" cmake -S "$src/examples/quickstart" -B "$work/qs-build" \
      -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" \
      -DCMAKE_EXE_LINKER_FLAGS="$flags"
    run_logged "$work/qs-build.log" cmake --build "$work/qs-build"
    (cd "$work" && "$work/qs-build/quickstart")
  fi

  step "consumer through pkg-config in $prefix"
  local cflags libs
  if [ "$kind" = static ]; then
    libs=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --static --libs kvuxml)
  fi
  cflags=$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags kvuxml)
  if [ "$kind" = shared ]; then
    # pkg-config names the library folder for the linker only: a program linked against shared
    # libraries outside the loader's search path needs an RPATH (or LD_LIBRARY_PATH) to run,
    # as the README says next to its pkg-config line.
    libs="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --libs kvuxml) -Wl,-rpath,$libdir"
    # Without the installed headers' record of the prefix (as code of the build tree is
    # compiled): the data must then be found from where the shared library lies.
    cflags="$cflags -DKVUXML_BUILD_TREE"
  fi
  # shellcheck disable=SC2086
  "$cxx" -std=c++17 $flags $cflags "$here/consumer/main.cpp" -o "$work/pc-consumer" $libs
  "$work/pc-consumer" "$work/pc.xml" | tee "$work/pc.log"
  grep -qxF "consumer: data directory $data" "$work/pc.log" ||
    fail "the pkg-config consumer did not use $data"
  if [ "$kind" = shared ]; then
    ldd "$work/pc-consumer" >"$work/ldd.txt"
    grep -qF "$libdir/libkvuxml.so." "$work/ldd.txt" ||
      fail "the pkg-config consumer does not run on the installed shared library"
  fi

  step "installed tool in $prefix"
  "$prefix/bin/kvuxml" --version
  "$prefix/bin/kvuxml" validate "$work/cmake.xml" "$work/pc.xml"
  (cd "$work" && "$prefix/bin/kvuxml" demo "$work/demo") | tee "$work/demo.log"
  # The demo found the schema and the style sheet of the prefix.
  grep -qF "against $data/schemas/" "$work/demo.log" ||
    fail "the installed tool did not use the installed schemas"
  grep -qF "with $data/xslt/report.xsl" "$work/demo.log" ||
    fail "the installed tool did not use the installed style sheet"
}

if [ "$mode" = static ]; then
  step "install $build, then move the prefix"
  run_logged "$tmp/install.log" cmake --install "$build" --prefix "$tmp/installed"
  mv "$tmp/installed" "$tmp/moved"
  kind=static
  if find "$tmp/moved" -name libkvuxml.so -print | grep -q .; then kind=shared; fi
  check_prefix "$tmp/moved" "$kind"
  step "ok"
  exit 0
fi

step "copy the source tree and build it with shared libraries"
mkdir "$tmp/src"
excludes=(--exclude=./.git --exclude='./build*')
case "$build" in
  "$src"/*) excludes+=("--exclude=./${build#"$src"/}") ;;
esac
tar -C "$src" "${excludes[@]}" -cf - . | tar -C "$tmp/src" -xf -
run_logged "$tmp/configure.log" cmake -S "$tmp/src" -B "$tmp/build" -DBUILD_SHARED_LIBS=ON \
  -DKVUXML_BUILD_TESTS=OFF -DKVUXML_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx"
run_logged "$tmp/build.log" cmake --build "$tmp/build" -j "${KVUXML_INSTALL_TEST_JOBS:-4}"
run_logged "$tmp/install.log" cmake --install "$tmp/build" --prefix "$tmp/installed"
step "delete the copy and its build, move the prefix"
rm -rf "$tmp/src" "$tmp/build"
mv "$tmp/installed" "$tmp/moved"
check_prefix "$tmp/moved" shared

step "ok"
