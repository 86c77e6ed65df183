#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, address and undefined sanitizers) and runs each
# for a bounded time, one after another (or several at once). Fails on any finding (crash,
# sanitizer report, leak, time-out, memory limit); the input that found it is left in
# <build>/fuzz-artifacts/<target>/.
# Usage: fuzz/run.sh [seconds-per-target (60)] [target ...]   (targets: all by default)
# Environment: KVUXML_FUZZ_BUILD (build folder, default build-fuzz), KVUXML_FUZZ_JOBS (build
# jobs, default the core count), KVUXML_FUZZ_PARALLEL (targets run at once, one core each,
# default 1).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
[[ $seconds =~ ^[0-9]+$ ]] || { echo "usage: fuzz/run.sh [seconds] [target ...]" >&2; exit 2; }
build=${KVUXML_FUZZ_BUILD:-build-fuzz}
jobs=${KVUXML_FUZZ_JOBS:-$(nproc)}
parallel=${KVUXML_FUZZ_PARALLEL:-1}
[[ $parallel =~ ^[1-9][0-9]*$ ]] || { echo "KVUXML_FUZZ_PARALLEL: a count of targets" >&2; exit 2; }

# Warnings are the gcc build's business (-Werror there); clang's extra ones must not stop a run.
CC=clang CXX=clang++ cmake -S . -B "$build" -DKVUXML_BUILD_FUZZ=ON -DKVUXML_SANITIZE=ON \
  -DKVUXML_BUILD_TESTS=OFF -DKVUXML_BUILD_TOOLS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKVUXML_WERROR=OFF -DCMAKE_CXX_FLAGS=-fsized-deallocation >/dev/null

all=()
while read -r name; do all+=("$name"); done < <(
  sed -n 's/^KVUXML_FUZZ_TARGETS:INTERNAL=//p' "$build/CMakeCache.txt" | tr ';' '\n' | sed '/^$/d')
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets configured" >&2; exit 1; }

cmake --build "$build" -j"$jobs" --target "${targets[@]/#/fuzz_}"

export KVUXML_DATA_DIR=$root/data
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; its exit status goes to <build>/fuzz-<target>.status.
run_target() {
  local name=$1 work=$build/fuzz-corpus/$1 artifacts=$build/fuzz-artifacts/$1/
  local log=$build/fuzz-$1.log status=0
  mkdir -p "$work" "$artifacts"
  local inputs=("$work" "fuzz/corpus/$name")
  [ -d "fuzz/regressions/$name" ] && inputs+=("fuzz/regressions/$name")
  "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -dict=fuzz/dict/xml.dict -max_len=65536 \
    -timeout=30 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts" \
    "${inputs[@]}" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/fuzz-$name.status"
}

running=0
for name in "${targets[@]}"; do
  echo "== fuzz_$name for ${seconds}s"
  if [ "$parallel" -eq 1 ]; then
    run_target "$name"
    continue
  fi
  run_target "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

failed=()
summary=$(printf '%-18s %12s %12s %10s  %s\n' target executions "exec/s" "corpus" result)
for name in "${targets[@]}"; do
  work=$build/fuzz-corpus/$name
  artifacts=$build/fuzz-artifacts/$name/
  log=$build/fuzz-$name.log
  status=$(cat "$build/fuzz-$name.status" 2>/dev/null || echo 1)
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$work" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    result=ok
  else
    result="FINDING (exit $status, see $log and $artifacts)"
    failed+=("$name")
    grep -E 'ERROR|kvfuzz:|SUMMARY|runtime error|Test unit written' "$log" | head -20 || true
  fi
  summary+=$'\n'$(printf '%-18s %12s %12s %10s  %s' "$name" "${execs:-?}" "${speed:-?}" "$corpus" "$result")
done

echo
echo "$summary"
if [ ${#failed[@]} -gt 0 ]; then
  echo "findings in: ${failed[*]}" >&2
  exit 1
fi
