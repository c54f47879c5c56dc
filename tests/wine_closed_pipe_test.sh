#!/usr/bin/env bash
# A tool of the cross build run under Wine into a pipe whose reader goes away, as
# `tool.exe | head -1` does from a shell: Wine tells the tool ERROR_PIPE_NOT_CONNECTED (233)
# there, not what the test runner's own Windows pipes give. The tool must end quietly with its
# exit code for a closed pipe. The output is far larger than a pipe holds, so that a write
# fails whatever the timing.
#
#   wine_closed_pipe_test.sh SOURCE_DIR PREFIX EXIT_CODE PROGRAM.exe [ARGUMENTS...]
# An argument "{big-log}" stands for a console log of many lines, made in a folder of the
# test's own.
set -u
source_dir=$1 prefix=$2 expected=$3
shift 3

"$source_dir/scripts/wine-run.sh" "$prefix" --init || exit 1
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

folder=$(mktemp -d "${TMPDIR:-/tmp}/tarv-wine-closed-pipe.XXXXXX") || exit 1
trap 'rm -rf "$folder"' EXIT
arguments=()
for argument in "$@"; do
  if [ "$argument" = "{big-log}" ]; then
    for _ in $(seq 20000); do echo "DLM,DEEPSLEEP IN"; done >"$folder/big.log"
    argument=$folder/big.log
  fi
  arguments+=("$argument")
done

"${TARV_WINE:-wine}" "${arguments[@]}" 2>"$folder/errors" </dev/null | head -c 1 >/dev/null
status=${PIPESTATUS[0]}
failed=0
if [ "$status" != "$expected" ]; then
  echo "exit code $status, expected $expected" >&2
  failed=1
fi
if [ -s "$folder/errors" ]; then
  echo "standard error, expected empty:" >&2
  cat "$folder/errors" >&2
  failed=1
fi
exit "$failed"
