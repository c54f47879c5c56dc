#!/usr/bin/env bash
# clang-tidy (.clang-tidy) over the module, the stand-ins, the tools and the benchmarks, with
# every warning an error; with it clang's thread-safety analysis (-Wthread-safety) of the
# annotated locks. Configures the `lint` preset for its compile commands (it builds nothing)
# and prints how long the run took. Exits non-zero on any finding.
#
#   scripts/lint.sh              every source file
#   scripts/lint.sh --core       the module and the stand-ins only (what .ci/run checks; the
#                                whole run takes about three minutes on two cores)
#   scripts/lint.sh FILE...      these files only
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
tidy=$(command -v clang-tidy-14 || command -v clang-tidy || true)
runner=$(command -v run-clang-tidy-14 || command -v run-clang-tidy || true)
if [[ -z "$tidy" || -z "$runner" ]]; then
  echo "lint: clang-tidy and run-clang-tidy are needed (scripts/setup.sh installs clang-tidy)" >&2
  exit 2
fi

cmake --preset lint >/dev/null
database=build/lint/compile_commands.json

if [[ ${1:-} == --core ]]; then
  mapfile -t files < <(git ls-files 'dvcprx/*.cpp' 'proglibs/*.cpp' | grep -v -e /tests/ -e /fuzz/)
elif [[ $# -gt 0 ]]; then
  files=("$@")
else
  # The sources of our libraries and programs; the tests and fuzzers are not linted.
  mapfile -t files < <(python3 - "$database" <<'PY'
import json, sys
for entry in json.load(open(sys.argv[1])):
    path = entry["file"]
    if "/tests/" not in path and "/fuzz/" not in path and "/build/" not in path:
        print(path)
PY
  )
fi
if [[ ${#files[@]} -eq 0 ]]; then
  echo "lint: no source files found in $database" >&2
  exit 2
fi

jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$runner" -clang-tidy-binary "$tidy" -p build/lint -j "$jobs" -quiet \
  -extra-arg=-Wthread-safety \
  "${files[@]}" >"$log" 2>&1 || status=$?
# run-clang-tidy exits non-zero on errors; the findings themselves are the lines to show.
if [[ $status -ne 0 ]] || grep -qE '(warning|error):' "$log"; then
  grep -vE '^(clang-tidy|[0-9]+ warnings? (and [0-9]+ errors? )?generated|Suppressed|Use -header-filter|Running clang-tidy|Enabled checks|$)' "$log" >&2 || true
  echo "lint: findings in ${#files[@]} files ($(( $(date +%s) - start ))s)" >&2
  exit 1
fi
echo "lint: ${#files[@]} files clean ($(( $(date +%s) - start ))s, $jobs jobs)"
