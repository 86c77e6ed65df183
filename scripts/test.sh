#!/usr/bin/env bash
# Builds the project and runs every test. Usage: scripts/test.sh [build-dir] [extra cmake args]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
build=${1:-build}
shift || true
jobs=$(nproc)
cmake -S . -B "$build" -DKVUXML_WERROR=ON -DKVUXML_BUILD_TESTS=ON "$@"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600
