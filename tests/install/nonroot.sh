#!/usr/bin/env bash
# scripts/deps.sh for a user without root or sudo (run as nobody when the test runs as root),
# with dpkg-query, locale and sudo replaced by stand-ins that say what is installed: with
# everything there it installs nothing and says nothing; a missing package is named with the
# command that installs it; a missing locale is reported and does not fail.
#
# Usage: tests/install/nonroot.sh SOURCE_DIR
set -euo pipefail

deps=$(cd "$1" && pwd)/scripts/deps.sh
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
status=0
fail() { echo "FAIL: $*"; status=1; }

# Stand-ins: packages named in $tmp/missing are not installed; locales in $tmp/locales are.
mkdir "$tmp/bin"
cat >"$tmp/bin/dpkg-query" <<STANDIN
#!/bin/sh
for last; do :; done
grep -qx "\$last" "$tmp/missing" && exit 1
printf 'install ok installed'
STANDIN
printf '#!/bin/sh\ncat %s/locales\n' "$tmp" >"$tmp/bin/locale"
printf '#!/bin/sh\necho "sudo: not allowed" >&2\nexit 1\n' >"$tmp/bin/sudo"
chmod 755 "$tmp"/bin/*

as_user() {  # as_user COMMAND...: as nobody when root, else as the caller
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups env PATH="$tmp/bin:$PATH" "$@"
  else
    env PATH="$tmp/bin:$PATH" "$@"
  fi
}
run() {  # run NAME ARGS...: deps.sh's exit status, output in $tmp/NAME.out
  local name=$1
  shift
  local rc=0
  as_user bash "$deps" "$@" </dev/null >"$tmp/$name.out" 2>&1 || rc=$?
  echo "== $name: exit $rc"
  cat "$tmp/$name.out"
  return "$rc"
}

: >"$tmp/missing"
printf 'C\nC.utf8\nde_DE.utf8\nfr_FR.utf8\n' >"$tmp/locales"
run present --build || fail "with everything installed, deps.sh --build failed"
[ ! -s "$tmp/present.out" ] || fail "with everything installed, deps.sh --build printed something"
run present-all || fail "with everything installed, deps.sh failed"
[ ! -s "$tmp/present-all.out" ] || fail "with everything installed, deps.sh printed something"

echo libxslt1-dev >"$tmp/missing"
if run missing --build; then fail "a missing package did not fail"; fi
grep -qF "missing Debian packages: libxslt1-dev" "$tmp/missing.out" || fail "the missing package is not named"
grep -qF "apt-get install --no-install-recommends libxslt1-dev" "$tmp/missing.out" ||
  fail "the command that installs it is not given"
if grep -q "installing\|sudo: not allowed" "$tmp/missing.out"; then fail "deps.sh tried to install"; fi

: >"$tmp/missing"
printf 'C\nC.utf8\nfr_FR.utf8\n' >"$tmp/locales"
run locale || fail "a missing locale failed deps.sh"
grep -qF "the de_DE.UTF-8 locale is missing: the tests that need it are skipped" "$tmp/locale.out" ||
  fail "the missing locale is not reported"
if grep -q "fr_FR" "$tmp/locale.out"; then fail "an installed locale was reported"; fi
exit "$status"
