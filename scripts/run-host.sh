#!/usr/bin/env bash
# Builds the host program and runs the module with its built-in scenario. Any arguments are
# passed on to tarv-host (try --help), which runs in the folder this is called from, so that
# file names are the caller's.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! (cd "$root" && ./scripts/setup.sh native >&2 &&
      { cmake --preset default && cmake --build --preset default --target tarv-host k540wtz; } >"$log" 2>&1); then
  cat "$log" >&2
  echo "run-host.sh: the build failed" >&2
  exit 1
fi
rm -f "$log"
trap - EXIT
exec "$root/build/default/bin/tarv-host" "$@"
