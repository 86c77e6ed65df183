#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need when they are missing
# (python3-html5lib: the HTML5 parser the report's test checks the demo's page with; dpkg-dev
# and lintian: the Debian packages' tests; groff-base, man-db and zsh: the manual page's and
# the completions' test; git and pre-commit: the pre-commit hook's test),
# and generates the de_DE.UTF-8 and fr_FR.UTF-8 locales the locale tests run under.
set -euo pipefail

packages=(g++ cmake make pkg-config libxml2-dev libxslt1-dev libgtest-dev libgmock-dev
  libbenchmark-dev locales xsltproc libxml2-utils python3 python3-html5lib procps
  dpkg-dev lintian groff-base man-db zsh git pre-commit)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; elif command -v sudo >/dev/null; then sudo "$@"; else
    echo "need root to run: $*" >&2; return 1; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for loc in de_DE fr_FR; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    echo "generating the ${loc}.UTF-8 locale"
    if [ -f /etc/locale.gen ] && ! grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen; then
      echo "${loc}.UTF-8 UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
    fi
    as_root locale-gen "${loc}.UTF-8" >/dev/null || as_root locale-gen >/dev/null
  fi
done
