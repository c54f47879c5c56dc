#!/usr/bin/env bash
# Makes the README's picture of a run: the timeline page of the built-in scenario (or of the
# tarv-host arguments given), taken by headless Chromium as a PNG.
# Usage: scripts/timeline-picture.sh [OUTPUT.png] [-- TARV-HOST ARGUMENTS...]
#        (default: docs/timeline.png of the built-in scenario)
set -euo pipefail
cd "$(dirname "$0")/.."

output=docs/timeline.png
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  output=$1
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

./scripts/setup.sh native
cmake --preset default > /dev/null
cmake --build --preset default --target tarv-host k540wtz > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
page=$work/timeline.html
# From the program's folder, so that the page names the module library without this
# machine's path.
arguments=()
for argument in "$@"; do
  if [ -e "$argument" ]; then arguments+=("$(realpath "$argument")"); else arguments+=("$argument"); fi
done
(cd build/default/bin &&
 ./tarv-host --module ./libk540wtz.so --timeline "$page" "${arguments[@]}" > /dev/null)

# The window: as wide as the chart and as tall as the page.
size=$(grep -o 'id="chart" width="[0-9.]*" height="[0-9.]*"' "$page" | tr -c '0-9.\n' ' ')
width=$(echo "$size" | awk '{ printf "%d", $1 + 24 }')
height=$(echo "$size" | awk '{ printf "%d", $2 + 240 }')

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses root otherwise
mkdir -p "$(dirname "$output")"
HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  chromium --headless --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" "${sandbox[@]}" \
  --hide-scrollbars --window-size="$width,$height" --screenshot="$work/shot.png" \
  "file://$page" > /dev/null 2>&1
mv "$work/shot.png" "$output"
echo "timeline-picture: $output (${width}x${height})"
