#!/usr/bin/env bash
# The whole test suite: the layout and lint checks, then the plain, asan, tsan and Windows
# (mingw-w64 under Wine) workflows. Installs what is missing first. Prints how long each stage
# took.
set -euo pipefail
cd "$(dirname "$0")/.."

stage() {
  local name=$1; shift
  local start
  start=$(date +%s)
  echo "=== $name"
  "$@"
  echo "=== $name: $(( $(date +%s) - start ))s"
}

stage "setup" ./scripts/setup.sh all
stage "format" ./scripts/check-format.sh
# The module and the stand-ins; the whole tree (scripts/lint.sh) takes minutes on two cores.
stage "lint (module, stand-ins)" ./scripts/lint.sh --core
for preset in default asan tsan mingw-i686; do
  stage "workflow $preset" cmake --workflow --preset "$preset"
done
