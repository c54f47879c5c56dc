#!/usr/bin/env bash
# Makes the README's picture of a run: the timeline page of the built-in scenario (or of the
# tarv-host arguments given), taken by headless Chromium as a PNG.
# Usage: scripts/timeline-picture.sh [OUTPUT.png] [-- TARV-HOST ARGUMENTS...]
#        (default: docs/timeline.png of the built-in scenario)
# OUTPUT and the files among the arguments are taken from the folder it is called from. A long
# run (a stress run) is taken in a window of at most 2400 x 6000 pixels: its top part.
set -euo pipefail
caller=$(pwd)
root=$(cd "$(dirname "$0")/.." && pwd)

# A path given by the caller, from the caller's folder.
fromCaller() {
  case $1 in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s\n' "$caller/$1" ;;
  esac
}

output=$root/docs/timeline.png
if [ $# -gt 0 ] && [ "$1" != "--" ]; then
  output=$(fromCaller "$1")
  shift
fi
[ $# -gt 0 ] && [ "$1" = "--" ] && shift

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each file among the arguments is copied into the work folder and named there by its own
# name, so that the page names no folder of this machine.
files=$work/files
mkdir -p "$files"
arguments=()
for argument in "$@"; do
  if [ -f "$(fromCaller "$argument")" ]; then
    name=$(basename "$argument")
    [ -e "$files/$name" ] && name=$(mktemp -u "XXXXXX-$name")
    cp "$(fromCaller "$argument")" "$files/$name"
    arguments+=("$name")
  else
    arguments+=("$argument")
  fi
done

(cd "$root" &&
 ./scripts/setup.sh native &&
 cmake --preset default > /dev/null &&
 cmake --build --preset default --target tarv-host k540wtz > /dev/null)

page=$work/timeline.html
bin=$root/build/default/bin
# The module beside the files, named without a folder.
cp "$bin/libk540wtz.so" "$files/"
(cd "$files" && "$bin/tarv-host" --module ./libk540wtz.so --timeline "$page" "${arguments[@]}" > /dev/null)

# The window: as wide as the chart and as tall as the page, within bounds that Chromium
# takes in a few seconds.
size=$(grep -o 'id="chart" width="[0-9.]*" height="[0-9.]*"' "$page" | tr -c '0-9.\n' ' ')
width=$(echo "$size" | awk '{ w = $1 + 24; if (w > 2400) w = 2400; printf "%d", w }')
height=$(echo "$size" | awk '{ h = $2 + 240; if (h > 6000) h = 6000; printf "%d", h }')

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium refuses root otherwise
mkdir -p "$(dirname "$output")"
HOME=$work XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  timeout 120 chromium --headless --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --user-data-dir="$work/profile" "${sandbox[@]}" \
  --hide-scrollbars --window-size="$width,$height" --screenshot="$work/shot.png" \
  "file://$page" > /dev/null 2>&1
mv "$work/shot.png" "$output"
echo "timeline-picture: $output (${width}x${height})"
