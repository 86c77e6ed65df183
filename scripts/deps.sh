#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need when they are missing
# (python3-html5lib: the HTML5 parser the report's test checks the demo's page with; dpkg-dev
# and lintian: the Debian packages' tests; groff-base, man-db and zsh: the manual page's and
# the completions' test; git and pre-commit: the pre-commit hook's test; abigail-tools and
# binutils: the ABI check of shared builds, scripts/abi-check.sh),
# and generates the de_DE.UTF-8 and fr_FR.UTF-8 locales the locale tests run under.
# Usage: scripts/deps.sh [--build]
#   --build: only what building the library and the tool needs (the demo), and no locales.
# Installing needs root or sudo; without either the script says what to install and fails,
# but only when something is missing. A locale that cannot be generated is reported, and the
# tests that need it are skipped.
set -euo pipefail

build_packages=(g++ cmake make pkg-config libxml2-dev libxslt1-dev)
test_packages=(libgtest-dev libgmock-dev libbenchmark-dev locales xsltproc libxml2-utils python3
  python3-html5lib procps dpkg-dev lintian groff-base man-db zsh git pre-commit abigail-tools
  binutils)
packages=("${build_packages[@]}")
locales=()
case ${1:-} in
  --build) ;;
  "") packages+=("${test_packages[@]}"); locales=(de_DE fr_FR) ;;
  *) echo "usage: $0 [--build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

can_be_root() {
  [ "$(id -u)" -eq 0 ] || { command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; }
}
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

if [ ${#missing[@]} -gt 0 ]; then
  if ! can_be_root; then
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them as root: apt-get install --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  as_root apt-get update -qq
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

for loc in "${locales[@]}"; do
  if ! locale -a 2>/dev/null | grep -qi "^${loc}\.utf-\?8$"; then
    if ! can_be_root; then
      echo "the ${loc}.UTF-8 locale is missing: the tests that need it are skipped. To run them," \
        "as root: echo '${loc}.UTF-8 UTF-8' >>/etc/locale.gen && locale-gen" >&2
      continue
    fi
    echo "generating the ${loc}.UTF-8 locale"
    if [ -f /etc/locale.gen ] && ! grep -q "^${loc}.UTF-8 UTF-8" /etc/locale.gen; then
      echo "${loc}.UTF-8 UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
    fi
    as_root locale-gen "${loc}.UTF-8" >/dev/null || as_root locale-gen >/dev/null
  fi
done
