#!/usr/bin/env bash
# Builds the tool and runs its demo: writes, validates, reads back and transforms a sample
# exchange file. Usage: scripts/demo.sh [output-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DKVUXML_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target kvuxml_tool >/dev/null
exec build/tools/kvuxml demo "$@"
