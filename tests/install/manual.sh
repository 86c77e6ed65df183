#!/usr/bin/env bash
# The tool's manual page and bash completion against the tool itself: the page renders without
# a warning from groff or man, and every command and option the tool's help lists is described
# on the page and offered by the completion, which also completes the options' values.
#
# The zsh completion is checked for its syntax (where zsh is installed) and that it names every
# option.
#
# Usage: tests/install/manual.sh TOOL MANUAL_PAGE BASH_COMPLETION ZSH_COMPLETION
set -euo pipefail

tool=$(realpath "$1")
page=$(realpath "$2")
completion=$(realpath "$3")
zsh_completion=$(realpath "$4")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; status=1; }
status=0

echo "== the page renders without warnings"
groff -man -ww -z -Tutf8 "$page" 2>"$tmp/groff.txt" || fail "groff failed"
[ ! -s "$tmp/groff.txt" ] || { cat "$tmp/groff.txt"; fail "groff warns about $page"; }
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >/dev/null 2>"$tmp/man.txt" ||
  fail "man -l failed"
[ ! -s "$tmp/man.txt" ] || { cat "$tmp/man.txt"; fail "man warns about $page"; }
# The text as read, on lines long enough that no option is broken.
groff -man -rLL=400n -Tascii -P-cbou "$page" 2>/dev/null >"$tmp/page.txt"

# The completion's answer for a command line whose last word is being completed.
complete_line() {  # complete_line WORD...: the candidates, one a line
  bash -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _kvuxml
    printf "%s\n" "${COMPREPLY[@]}"
  ' completion "$completion" "$@"
}

# Options as the help lists them: words that start with - or --, after a blank, comma or [.
options_of() {  # options_of HELP_TEXT_FILE
  grep -oE '(^|[][ ,|])--?[a-z][a-z-]*' "$1" | sed -E 's/^[][ ,|]//' | LC_ALL=C sort -u
}

"$tool" --help >"$tmp/help.txt"
commands=$(sed -n '/^Commands:/,/^$/p' "$tmp/help.txt" | awk '/^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "no commands found in the tool's help"
complete_line kvuxml '' >"$tmp/top.txt"
sed -n '/^Options:/,/^$/p' "$tmp/help.txt" >"$tmp/help-options.txt"
for c in $commands $(options_of "$tmp/help-options.txt"); do
  grep -qxF -- "$c" "$tmp/top.txt" || fail "the completion does not offer '$c'"
done
for c in $commands; do
  grep -qF -- "kvuxml $c" "$tmp/page.txt" || fail "the manual page does not describe 'kvuxml $c'"
done
for o in $(options_of "$tmp/help-options.txt"); do
  grep -qE -- "(^|[^a-z-])$o([^a-z-]|$)" "$tmp/page.txt" || fail "the manual page does not mention $o"
done
for c in $commands; do
  echo "== $c"
  "$tool" "$c" --help >"$tmp/$c.txt"
  complete_line kvuxml "$c" - >"$tmp/$c-offered.txt"
  for o in $(options_of "$tmp/$c.txt"); do
    grep -qxF -- "$o" "$tmp/$c-offered.txt" || fail "the completion of '$c' does not offer $o"
    grep -qE -- "(^|[^a-z-])$o([^a-z-]|$)" "$tmp/page.txt" ||
      fail "the manual page does not mention $o of '$c'"
    [ "$o" = -- ] || grep -qF -- "$o" "$zsh_completion" ||
      fail "the zsh completion does not name $o of '$c'"
  done
done

if command -v zsh >/dev/null; then
  zsh -n "$zsh_completion" || fail "the zsh completion is not valid zsh"
else
  echo "(zsh is not installed: the zsh completion's syntax is not checked)"
fi

echo "== values of options and arguments"
mkdir -p "$tmp/files/sub"
touch "$tmp/files/a.xml" "$tmp/files/s.xsl" "$tmp/files/s.xsd" "$tmp/files/notes.txt"
cd "$tmp/files"
check() {  # check EXPECTED -- WORD...: the sorted candidates are EXPECTED (space separated)
  local expected=$1
  shift 2
  local got
  got=$(complete_line "$@" | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')
  [ "$got" = "$expected" ] || fail "completing '$*': got '$got', expected '$expected'"
}
check "json sarif text" -- kvuxml validate --format ''
check "--schema --schemas" -- kvuxml validate --sch
check "sub" -- kvuxml validate --schemas ''
check "s.xsd sub" -- kvuxml validate --schema ''
check "a.xml sub" -- kvuxml validate ''
check "a.xml sub" -- kvuxml transform --max-seconds 5 ''
check "s.xsl sub" -- kvuxml transform a.xml ''
check "s.xsl sub" -- kvuxml transform --allow-include sub a.xml ''
check "a.xml notes.txt s.xsd s.xsl sub" -- kvuxml transform a.xml s.xsl ''
check "sub" -- kvuxml demo ''
check "" -- kvuxml validate -- --f
exit "$status"
