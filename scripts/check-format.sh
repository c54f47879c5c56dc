#!/usr/bin/env bash
# Checks that the C++ sources are laid out as .clang-format says; lists every file that is not
# and exits non-zero. With --fix, formats them in place instead.
#
#   scripts/check-format.sh            every tracked C++ source and header
#   scripts/check-format.sh FILE...    these files only
#   scripts/check-format.sh --fix [FILE...]
set -euo pipefail
cd "$(dirname "$0")/.."

fix=false
if [[ ${1:-} == --fix ]]; then
  fix=true
  shift
fi
format=$(command -v clang-format-14 || command -v clang-format || true)
if [[ -z "$format" ]]; then
  echo "check-format: clang-format is needed (scripts/setup.sh installs it)" >&2
  exit 2
fi

if [[ $# -gt 0 ]]; then
  files=("$@")
else
  # The mutants' texts are patches of sources, compared letter for letter: not formatted.
  mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -v '^tests/explorer/mutants/')
fi

if $fix; then
  "$format" -i "${files[@]}"
  exit 0
fi
# One run over all files (a run per file takes most of its time starting clang-format); each
# violation is a line "FILE:LINE:COLUMN: error: code should be clang-formatted ...".
status=0
report=$("$format" --dry-run -Werror "${files[@]}" 2>&1 >/dev/null) || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$report" | sort -u)
if [[ $status -ne 0 && ${#unformatted[@]} -eq 0 ]]; then
  printf '%s\n' "$report" >&2
  echo "check-format: clang-format failed (exit $status)" >&2
  exit 2
fi
if [[ ${#unformatted[@]} -gt 0 ]]; then
  printf 'check-format: not formatted (scripts/check-format.sh --fix FILE):\n' >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
