#!/usr/bin/env bash
# `kvuxml validate --jobs N` over 10,000 small catalogue files and over 16 large ones: the
# speed-up of N worker processes against one, and the comparison with `xmllint --noout
# --schema` over the same files.
# Usage: bench/validate_bench.sh [BUILD_DIR] [FILES] [JOBS...]
#   BUILD_DIR  where the tool is built in Release (default: build-bench)
#   FILES      how many small files (default: 10000)
#   JOBS       job counts to measure (default: 1 2 4 8 and the core count)
# Environment: SETS="small large" (which sets to measure), LARGE_FILES (16), LARGE_PARTS
# (50000 parts a file, about 10 MB; made by the harness's generator), RUNS (5).
# Needs hyperfine and xmllint (apt-get install -y hyperfine libxml2-utils), and for the large
# set the harness's peers (bench/harness/run.sh installs them).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build-bench}
count=${2:-10000}
shift $(( $# > 2 ? 2 : $# ))
cores=$(nproc)
if [ $# -gt 0 ]; then jobs=("$@"); else
  jobs=(1)
  for n in 2 4 8 "$cores"; do [ "$n" -le "$cores" ] && [ "$n" -gt "${jobs[-1]}" ] && jobs+=("$n"); done
fi
sets=${SETS:-small large}
large_files=${LARGE_FILES:-16}
large_parts=${LARGE_PARTS:-50000}

for tool in hyperfine xmllint; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install -y hyperfine libxml2-utils)"; exit 1; }
done

targets=(kvuxml_tool)
case " $sets " in *" large "*) targets+=(kvuxml_harness) ;; esac
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target "${targets[@]}" -j"$(( cores < 6 ? cores : 6 ))" >/dev/null
kvuxml="$root/$build/tools/kvuxml"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [[ " $sets " == *" small "* ]]; then
echo "writing $count files into $work"
for ((i = 0; i < count; i++)); do
  printf '<?xml version="1.0" encoding="UTF-8" ?>
<exchange xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:noNamespaceSchemaLocation="schemas/kvuxml-75.xsd">
  <catalogue name="Katalog %d" revision="%d">
    <part id="%d" name="Fl\xc3\xbcgelmutter #%d" count="%d" mass="%d.25" active="%d" code="P-%06d">
      <note>nur f\xc3\xbcr Innenr\xc3\xa4ume</note>
      <face>%d</face>
      <face>%d</face>
      <face>-%d</face>
    </part>
  </catalogue>
</exchange>
' "$i" "$i" "$((i * 7919))" "$i" "$((i % 500))" "$i" "$((i % 2))" "$i" "$i" "$((i + 1))" "$((i + 2))" \
    >"$work/f$i.xml"
done
echo "file size: $(wc -c <"$work/f0.xml") bytes each"
fi

# Measures one set: the files f*.xml in $2, named $1.
measure() {
local name=$1 dir=$2
# xmllint is given the schema the files name.
local schema
schema="$root/data/schemas/$(grep -o -m1 'noNamespaceSchemaLocation="[^"]*"' "$(ls "$dir"/f*.xml | head -1)" | sed 's/.*\///; s/"$//')"
echo "load before the $name set: $(uptime)"
# Every file must be valid for both tools, or the timings compare nothing.
"$kvuxml" validate "$dir"/f*.xml >/dev/null
xmllint --noout --schema "$schema" "$dir"/f*.xml 2>/dev/null

cmds=()
for n in "${jobs[@]}"; do cmds+=("$kvuxml validate --jobs $n $dir/f*.xml"); done
cmds+=("xmllint --noout --schema $schema $dir/f*.xml")
# For reference: as many separate one-job processes as the largest job count, each over its
# share of the files. Threads share the parser library's process-wide locks; processes do not.
top=${jobs[-1]}
rm -rf "$dir/lists"; mkdir -p "$dir/lists"
(cd "$dir" && printf '%s\n' f*.xml | split -n "r/$top" - lists/part.)
cmds+=("for l in $dir/lists/part.*; do (cd $dir && xargs -a \$l $kvuxml validate --jobs 1 >/dev/null) & done; wait")
hyperfine --warmup 1 --runs "${RUNS:-5}" --export-csv "$dir/times.csv" --style basic \
  --output null "${cmds[@]}"

echo
echo "set: $name; cores: $cores; files: $(ls "$dir"/f*.xml | wc -l); load: $(uptime | sed 's/.*load average: //')"
awk -F, -v jobs="${jobs[*]}" '
  NR == 1 { next }
  { mean[NR - 1] = $2 }
  END {
    n = split(jobs, J, " ")
    t1 = mean[1]
    printf "%-28s %10s %9s %11s\n", "command", "mean [s]", "speed-up", "per job"
    for (i = 1; i <= n; i++) {
      s = t1 / mean[i]
      printf "%-28s %10.3f %8.2fx %10.2f%s\n", "kvuxml validate --jobs " J[i], mean[i], s, s / J[i],
        (s / J[i] >= 0.7 ? "" : "  (below 0.7)")
    }
    x = mean[n + 1]
    printf "%-28s %10.3f\n", "xmllint --noout --schema", x
    p = mean[n + 2]
    printf "%-28s %10.3f %8.2fx %10.2f\n", J[n] " processes of --jobs 1", p, t1 / p, t1 / p / J[n]
    printf "xmllint / kvuxml --jobs 1: %.2f; xmllint / kvuxml --jobs %s: %.2f\n", x / t1, J[n], x / mean[n]
  }' "$dir/times.csv"
}

if [[ " $sets " == *" small "* ]]; then measure small "$work"; fi
if [[ " $sets " == *" large "* ]]; then
  echo "generating $large_files files of $large_parts parts"
  "$root/$build/bench/harness/kvuxml_harness" generate "$work/large" "$large_parts" "$large_files" 7 >/dev/null
  echo "file size: $(wc -c <"$work/large/doc/f00000.xml") bytes each"
  measure large "$work/large/doc"
fi
