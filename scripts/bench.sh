#!/usr/bin/env bash
# Builds the default preset and runs every benchmark program (bin/*_bench, bin/*_benchmark) in
# full, printing each program's table of results and ratios (the active-object and event-road
# programs take medians of five repetitions). Any arguments are passed on to every program
# (Google Benchmark flags, e.g. --benchmark_filter=throughput).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh native >&2
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
shopt -s nullglob
programs=(build/default/bin/*_bench build/default/bin/*_benchmark)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark programs in build/default/bin" >&2
  exit 1
fi
status=0
for program in "${programs[@]}"; do
  echo "=== $(basename "$program")"
  "$program" "$@" || status=1
done
exit $status
