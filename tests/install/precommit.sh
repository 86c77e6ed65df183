#!/usr/bin/env bash
# The pre-commit hook of .pre-commit-hooks.yaml, run by the pre-commit framework on a small
# repository of the test's own, offline: the hooks' repository is a local clone of the hook
# file. A commit of valid files passes; a commit with a file that breaks its schema fails and
# the hook's output names that file and its line.
#
# Usage: tests/install/precommit.sh SOURCE_DIR TOOL
set -euo pipefail

src=$(cd "$1" && pwd)
tool=$(realpath "$2")
for p in git pre-commit; do
  command -v "$p" >/dev/null || { echo "SKIPPED: $p is missing (apt-get install $p)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
export PRE_COMMIT_HOME="$tmp/cache" GIT_CONFIG_GLOBAL="$tmp/gitconfig" GIT_CONFIG_NOSYSTEM=1
git config --global user.name test
git config --global user.email test@example.invalid
git config --global init.defaultBranch main
export PATH="$(dirname "$tool"):$PATH"

# The hooks' repository.
mkdir "$tmp/hooks"
cp "$src/.pre-commit-hooks.yaml" "$tmp/hooks/"
git -C "$tmp/hooks" init -q
git -C "$tmp/hooks" add .pre-commit-hooks.yaml
git -C "$tmp/hooks" commit -qm hooks
rev=$(git -C "$tmp/hooks" rev-parse HEAD)

# A project with a valid file written by the library, and a note that is not XML.
mkdir "$tmp/project"
cd "$tmp/project"
git init -q
kvuxml demo "$tmp/demo" >/dev/null
cp "$tmp/demo/catalogue.xml" good.xml
echo "not XML" >notes.txt
cat >.pre-commit-config.yaml <<CONFIG
repos:
  - repo: $tmp/hooks
    rev: $rev
    hooks:
      - id: kvuxml-validate
CONFIG
git add .
pre-commit run >"$tmp/good.log" 2>&1 || { cat "$tmp/good.log"; fail "the hook refused valid files"; }
cat "$tmp/good.log"
grep -q 'validate XML files with kvuxml.*Passed' "$tmp/good.log" || fail "the hook did not run"

# A file that breaks its schema: an integer attribute with a word in it.
sed -E '0,/revision="[0-9]+"/s//revision="many"/' good.xml >bad.xml
grep -q 'revision="many"' bad.xml || fail "the test's broken file is not broken"
git add bad.xml
if pre-commit run >"$tmp/bad.log" 2>&1; then cat "$tmp/bad.log"; fail "the hook passed a file that is not valid"; fi
cat "$tmp/bad.log"
grep -qE '^bad\.xml:[0-9]+:[0-9]+: error: ' "$tmp/bad.log" || fail "the hook's output does not name bad.xml"
if grep -q '^good\.xml:.*error' "$tmp/bad.log"; then fail "the hook refused good.xml"; fi
if grep -q 'notes\.txt' "$tmp/bad.log"; then fail "the hook was given a file that is not XML"; fi
echo "== ok"
