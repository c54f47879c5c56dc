#!/usr/bin/env bash
# Builds the host program and runs the module with its built-in scenario. Any arguments are
# passed on to tarv-host (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh native >&2
cmake --preset default >/dev/null
cmake --build --preset default --target tarv-host k540wtz >/dev/null
exec ./build/default/bin/tarv-host "$@"
