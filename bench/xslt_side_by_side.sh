#!/bin/sh
# File: bench/xslt_side_by_side.sh
# The XSLT workloads side by side in one run: kvuxml through its worker and in process, xsltproc
# and Saxon-HE (its JVM start included), median wall time and peak memory of each.
# Usage: xslt_side_by_side.sh BUILD_DIR [REPEAT] [MODEL_DIR]
#   (the small files run three times as often as REPEAT)
#   BUILD_DIR holds bench/xslt_bench (configure with -DKVUXML_BUILD_BENCH=ON);
#   MODEL_DIR holds gen-model.py and model2html.xsl (default /work/shared/bench).
set -eu
build=$1
repeat=${2:-5}
models=${3:-/work/shared/bench}
here=$(cd "$(dirname "$0")" && pwd)
bench=$build/bench/xslt_bench
saxon=${SAXON_JAR:-/usr/share/java/Saxon-HE.jar}
work=$(mktemp -d "${TMPDIR:-/tmp}/kvuxml-xslt-side-XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bench" --generate "$work/catalogue-small.xml" 4800
"$bench" --generate "$work/catalogue-large.xml" 360000
python3 "$models/gen-model.py" "$work/model-small.xml" 4500 >/dev/null
python3 "$models/gen-model.py" "$work/model-large.xml" 360000 >/dev/null

# One run of "$@": "seconds peak-KiB" on stdout (the wall time to the nanosecond's reading).
measure() {
  start=$(date +%s%N)
  /usr/bin/time -f "%M" -o "$work/time" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(tail -n 1 "$work/time")" |
    awk '{printf "%.4f %s\n", $1 / 1e6, $2}'
}

# The median of $repeat runs of one tool: "name seconds MiB".
median() {
  name=$1
  shift
  : >"$work/runs"
  i=0
  while [ "$i" -lt "$repeat" ]; do
    measure "$@" >>"$work/runs"
    i=$((i + 1))
  done
  sort -n "$work/runs" | awk -v n="$name" '{t[NR]=$1; m[NR]=$2} END {k=int((NR+1)/2);
    printf "  %-22s %8.3f s %8.0f MiB\n", n, t[k], m[k]/1024}'
}

echo "load: $(cut -d' ' -f1-3 /proc/loadavg); median of $repeat"
for set in catalogue-small:"$here/xslt_table.xsl" catalogue-large:"$here/xslt_table.xsl" \
  model-small:"$models/model2html.xsl" model-large:"$models/model2html.xsl"; do
  name=${set%%:*}
  xsl=${set#*:}
  xml=$work/$name.xml
  echo "$name ($(du -m "$xml" | cut -f1) MB)"
  times=$repeat
  case $name in *-small) repeat=$((times * 3)) ;; esac
  median "kvuxml (worker)" "$bench" --transform "$xml" "$xsl" "$work/ours.html"
  median "kvuxml (in process)" env KVUXML_BENCH_IN_PROCESS=1 "$bench" --transform "$xml" "$xsl" \
    "$work/inproc.html"
  median "xsltproc" xsltproc --nonet -o "$work/xsltproc.html" "$xsl" "$xml"
  if [ -r "$saxon" ]; then
    median "Saxon-HE" java -jar "$saxon" -s:"$xml" -xsl:"$xsl" -o:"$work/saxon.html"
  fi
  if cmp -s "$work/ours.html" "$work/xsltproc.html" && cmp -s "$work/inproc.html" "$work/xsltproc.html"; then
    echo "  outputs identical to xsltproc's"
  else
    echo "  OUTPUT DIFFERS from xsltproc's"
  fi
  rm -f "$xml"
  repeat=$times
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
