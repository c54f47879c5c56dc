#!/usr/bin/env bash
# Builds the default preset and runs every benchmark program (bin/*_bench, bin/*_benchmark) in
# full, printing each program's tables: the spread (min/median/max) over five or more
# repetitions, the ratios to the baselines measured in the same run, and the goals, met or
# missed. The tables name the cores the run had; rows that need more threads than that are
# marked and not counted in the goals. On 2 cores (`taskset -c 0,1 scripts/bench.sh`) the whole
# run takes about 11 minutes once the build is done. Any arguments are passed on to every
# program (Google Benchmark flags, e.g. --benchmark_filter=throughput).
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
start=$SECONDS
for program in "${programs[@]}"; do
  echo "=== $(basename "$program")"
  begun=$SECONDS
  "$program" "$@" || status=1
  echo "=== $(basename "$program"): $((SECONDS - begun)) s"
done
echo "=== bench.sh: $((SECONDS - start)) s on $(nproc) cores"
exit $status
