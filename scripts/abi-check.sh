#!/usr/bin/env bash
# Checks the ABI of the shared libraries against the dumps committed under abi/ (abidw's XML,
# compressed with gzip -n), one per soname,
# so that a change of an exported class's layout (or a removed or changed function) without a
# new soname fails. New functions alone pass. Libraries are given as files; a static build gives
# the word "static" and the check is skipped (exit 77).
#   scripts/abi-check.sh LIB...            compare each library with abi/<its soname>.abi.gz
#   scripts/abi-check.sh --update LIB...   write abi/<its soname>.abi.gz from each library
# In a shared build (-DBUILD_SHARED_LIBS=ON) `cmake --build <dir> --target abi-dump` runs the
# second form on every library of the project, and the test abi_check the first.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
update=0
if [ "${1:-}" = "--update" ]; then
  update=1
  shift
fi
if [ $# -eq 0 ]; then
  echo "usage: scripts/abi-check.sh [--update] LIB... (or: static)" >&2
  exit 2
fi
if [ "$1" = "static" ]; then
  echo "abi-check: skipped: a static build has no shared libraries (configure with -DBUILD_SHARED_LIBS=ON)"
  exit 77
fi
for tool in abidw abidiff objdump gzip; do
  if ! command -v "$tool" >/dev/null; then
    echo "abi-check: $tool not found (Debian packages abigail-tools and binutils: scripts/deps.sh)" >&2
    exit 1
  fi
done

# Only the types of the installed headers count: a class's private record behind its m_pimpl
# may change freely.
headers=(--headers-dir "$root/include")
for dir in "$root"/platform/*/include; do headers+=(--headers-dir "$dir"); done
dump() {  # dump LIB OUT
  abidw --no-corpus-path --no-comp-dir-path --no-show-locs --drop-private-types \
    "${headers[@]}" --out-file "$2" "$1"
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for lib in "$@"; do
  soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
  if [ -z "$soname" ]; then
    echo "abi-check: $lib has no soname" >&2
    failed=1
    continue
  fi
  committed="$root/abi/$soname.abi.gz"
  dump "$lib" "$work/$soname.abi"
  if [ $update -eq 1 ]; then
    mkdir -p "$root/abi"
    gzip -n -9 -c "$work/$soname.abi" >"$committed"
    echo "abi-check: wrote abi/$soname.abi.gz"
    continue
  fi
  if [ ! -f "$committed" ]; then
    echo "abi-check: $soname: no committed dump abi/$soname.abi.gz; after a soname change" \
      "write the dumps with: cmake --build <shared build> --target abi-dump" >&2
    failed=1
    continue
  fi
  gzip -d -c "$committed" >"$work/$soname.committed.abi"
  status=0
  abidiff --no-show-locs "$work/$soname.committed.abi" "$work/$soname.abi" >"$work/diff" 2>&1 ||
    status=$?
  # abidiff's status is a bit set: 1 error, 2 usage, 4 a change, 8 an incompatible change. A
  # change that only adds functions or variables keeps the ABI; anything removed or changed
  # (a type's size or members, a virtual table) breaks it.
  broken=0
  if [ $((status & 11)) -ne 0 ]; then broken=1; fi
  if [ $((status & 4)) -ne 0 ] &&
    grep -Eq 'summary: ([1-9][0-9]* Removed|[0-9]+ Removed.*, [1-9][0-9]* Changed)' "$work/diff"; then
    broken=1
  fi
  if [ $broken -eq 1 ]; then
    echo "abi-check: $soname: the ABI differs from abi/$soname.abi.gz, but the soname is the same."
    echo "Either undo the change, or raise the project's version (a new soname) and write the"
    echo "dumps again (cmake --build <shared build> --target abi-dump). abidiff says:"
    cat "$work/diff"
    failed=1
  elif [ $status -ne 0 ]; then
    echo "abi-check: $soname: compatible additions only (the dump may be written again to record them)"
    grep -E 'summary' "$work/diff" || true
  else
    echo "abi-check: $soname: same ABI as abi/$soname.abi.gz"
  fi
done
exit $failed
