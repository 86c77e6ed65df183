#!/usr/bin/env bash
# Builds the tool and runs its demo: writes, validates, reads back and transforms a sample
# exchange file. Usage: scripts/demo.sh [output-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the build needs: the demo needs neither root nor the tests' packages and locales.
./scripts/deps.sh --build
options=()
if [ ! -f build/CMakeCache.txt ] &&
  ! dpkg-query -W -f='${Status}' libgtest-dev 2>/dev/null | grep -q "install ok installed"; then
  options+=(-DKVUXML_BUILD_TESTS=OFF)  # scripts/test.sh turns them on again
fi
cmake -S . -B build -DKVUXML_WERROR=ON "${options[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target kvuxml_tool >/dev/null
exec build/tools/kvuxml demo "$@"
