#!/usr/bin/env bash
# Installs a built kvuxml into a temporary prefix and builds a small consumer against it, once
# through the CMake package and once with a pkg-config build line; then runs the installed
# tool with no setting, which must find the installed data.
# Usage: tests/install/check.sh SOURCE_DIR BUILD_DIR [CXX] [FLAGS]
set -euo pipefail

src=$1
build=$2
cxx=${3:-c++}
flags=${4:-}
here="$src/tests/install"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

step() { echo "== $*"; }

step "install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || {
  cat "$tmp/install.log"; exit 1; }
for f in bin/kvuxml include/kvuxml/KvUXMLDOMReadStream.h include/kvutil/KvUStrings.h \
    include/kvcom/KvCom.h include/kvxml/KVXML.h share/kvuxml/schemas/kvuxml-75.xsd \
    share/kvuxml/xslt/report.xsl; do
  [ -f "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done
if find "$prefix/include" -name 'KvXmlInternal.h' | grep -q .; then
  echo "the parser's internal header was installed"; exit 1
fi
pc=$(find "$prefix" -name kvuxml.pc -print -quit)
[ -n "$pc" ] || { echo "kvuxml.pc not installed"; exit 1; }

# The consumer validates against the installed schemas, not the source tree's.
export KVUXML_DATA_DIR="$prefix/share/kvuxml"

step "consumer through find_package(kvuxml)"
cmake -S "$here/consumer" -B "$tmp/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  >"$tmp/configure.log" || { cat "$tmp/configure.log"; exit 1; }
cmake --build "$tmp/cmake-build" >"$tmp/build.log" || { cat "$tmp/build.log"; exit 1; }
"$tmp/cmake-build/consumer" "$tmp/cmake.xml"

step "consumer through pkg-config"
pcdir=$(dirname "$pc")
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++17 $flags "$here/consumer/main.cpp" -o "$tmp/pc-consumer" \
  $(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --static --libs kvuxml)
"$tmp/pc-consumer" "$tmp/pc.xml"

step "installed tool, no setting"
unset KVUXML_DATA_DIR
"$prefix/bin/kvuxml" --version
"$prefix/bin/kvuxml" validate "$tmp/cmake.xml" "$tmp/pc.xml"
"$prefix/bin/kvuxml" demo "$tmp/demo" | tee "$tmp/demo.log"
# The demo found the schema and the style sheet beside the installed tool.
grep -qF "against $prefix/share/kvuxml/schemas/" "$tmp/demo.log" || {
  echo "the installed tool did not use the installed schemas"; exit 1; }
grep -qF "with $prefix/share/kvuxml/xslt/report.xsl" "$tmp/demo.log" || {
  echo "the installed tool did not use the installed style sheet"; exit 1; }
step "ok"
