#!/usr/bin/env bash
# CI: installs clang and its libFuzzer runtime when they are missing, then builds the fuzz
# targets and runs each for a bounded time (fuzz/run.sh). Fails on any finding.
# Usage: scripts/fuzz-ci.sh [seconds-per-target (60)]
set -euo pipefail
cd "$(dirname "$0")/.."

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root to run: $*" >&2; return 1; fi
}

links_fuzzer() {
  command -v clang++ >/dev/null &&
    printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' |
    clang++ -x c++ -fsanitize=fuzzer,address,undefined - -o /dev/null 2>/dev/null
}

if ! links_fuzzer; then
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends clang
  major=$(clang --version | sed -n 's/.*clang version \([0-9]*\).*/\1/p' | head -1)
  links_fuzzer || as_root apt-get install -y -qq --no-install-recommends "libclang-rt-$major-dev"
  links_fuzzer || { echo "clang cannot link libFuzzer" >&2; exit 1; }
fi

./scripts/deps.sh
exec fuzz/run.sh "${1:-60}"
