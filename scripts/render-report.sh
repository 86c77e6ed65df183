#!/usr/bin/env bash
# Renders the demo's HTML report to a PNG with headless Chromium (Debian's chromium package),
# for the README. Usage: scripts/render-report.sh [output.png] (default docs/report.png).
# Builds the tool when needed; works offline (the report refers to nothing outside itself).
# The sample's part names hold an emoji: fonts-noto-color-emoji draws it.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/report.png}"
browser="$(command -v chromium || command -v chromium-browser || true)"
if [ -z "$browser" ]; then
  echo "render-report: chromium is not installed (apt-get install chromium)" >&2
  exit 1
fi
cmake -S . -B build -DKVUXML_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)" --target kvuxml_tool >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build/tools/kvuxml demo "$work/demo" >/dev/null
mkdir -p "$(dirname "$out")"
# Root may not run Chromium in its sandbox; the page is our own and loads nothing.
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
"$browser" --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars --force-device-scale-factor=1 \
  --window-size=1400,820 --user-data-dir="$work/profile" --screenshot="$work/report.png" \
  "file://$work/demo/catalogue.html" >/dev/null 2>&1
mv "$work/report.png" "$out"
echo "render-report: wrote $out"
