#!/usr/bin/env bash
# Builds the host program and runs the module with its built-in scenario. Any arguments are
# passed on to tarv-host (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh native >&2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset default && cmake --build --preset default --target tarv-host k540wtz; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "run-host.sh: the build failed" >&2
  exit 1
fi
exec ./build/default/bin/tarv-host "$@"
