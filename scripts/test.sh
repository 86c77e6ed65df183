#!/usr/bin/env bash
# Builds the project and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake args]
# Without extra arguments it also checks the shared libraries' ABI against abi/ (a second,
# library-only build in <build-dir>-abi).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
build=${1:-build}
shift || true
jobs=$(nproc)
cmake -S . -B "$build" -DKVUXML_WERROR=ON -DKVUXML_BUILD_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600
if [ $# -eq 0 ]; then
  cmake -S . -B "$build-abi" -DBUILD_SHARED_LIBS=ON -DKVUXML_BUILD_TESTS=OFF -DKVUXML_BUILD_TOOLS=OFF
  cmake --build "$build-abi" -j"$jobs" --target abi-check
fi
