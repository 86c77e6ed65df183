#!/usr/bin/env bash
# Builds the library and its tests with the thread sanitizer into build-tsan and runs the tests
# that use several threads at once (the tool validates in parallel); any report ends the run
# with a failure.
# Usage: scripts/tsan.sh [gtest filter (the concurrency tests)]
# Environment: KVUXML_TSAN_BUILD (build folder, default build-tsan), KVUXML_TSAN_JOBS (build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
build=${KVUXML_TSAN_BUILD:-build-tsan}
filter=${1:-'Concurrency*:*Thread*:*Validate_*'}
jobs=${KVUXML_TSAN_JOBS:-$(nproc)}
compiler=()
if command -v clang++ >/dev/null; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS=-fsized-deallocation)
fi

cmake -S . -B "$build" "${compiler[@]}" -DKVUXML_TSAN=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVUXML_BUILD_TOOLS=ON >/dev/null
programs=()
for module in kvuxml xmlparser tools; do
  if grep -q "^${module}_tests:" "$build/Makefile" 2>/dev/null ||
     cmake --build "$build" --target help 2>/dev/null | grep -q "\.\.\. ${module}_tests$"; then
    programs+=("${module}_tests")
  fi
done
[ ${#programs[@]} -gt 0 ] || { echo "no test programs to run" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${programs[@]}"

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export KVUXML_DATA_DIR=$PWD/data
for program in "${programs[@]}"; do
  binary=$(find "$build/tests" -name "$program" -type f -perm -u+x | head -1)
  echo "== $program --gtest_filter=$filter"
  "$binary" --gtest_filter="$filter" --gtest_brief=1
done
echo "thread sanitizer: no reports"
