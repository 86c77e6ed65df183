#!/usr/bin/env bash
# kvuxml side by side with the libraries and tools users would pick instead, in one command:
#   bench/harness/run.sh [--quick] [--rounds N] [--keep]
# Installs the peers that are missing from Debian (apt-get, as root or through sudo; nothing is
# downloaded otherwise), builds the harness and the kvuxml tool in Release, generates the
# datasets, runs every job interleaved over several rounds and prints a table per job. A full
# run writes bench/results/RESULTS.md and bench/results/chart.svg; --quick (tiny datasets, one
# round) writes them into the work folder instead.
# Environment: KVUXML_HARNESS_BUILD (build folder, default build-harness),
#              KVUXML_HARNESS_WORK (datasets and outputs, default /tmp/kvuxml-harness).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${KVUXML_HARNESS_BUILD:-build-harness}
work=${KVUXML_HARNESS_WORK:-${TMPDIR:-/tmp}/kvuxml-harness}

packages=(cmake g++ pkg-config libxml2-dev libxslt1-dev libbenchmark-dev python3
  libpugixml-dev libboost-serialization-dev libcereal-dev libxerces-c-dev libxerces-c-samples
  libexpat1-dev libtinyxml2-dev xsdcxx
  xalan xsltproc libxml2-utils hyperfine)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON \
  -DKVUXML_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kvuxml_harness kvuxml_harness_core kvuxml_harness_libxml2 kvuxml_tool \
  kvuxml_xslt_worker -j"$jobs" >/dev/null

exec python3 bench/harness/run.py --harness "$root/$build/bench/harness/kvuxml_harness" \
  --tool "$root/$build/tools/kvuxml" --work "$work" "$@"
