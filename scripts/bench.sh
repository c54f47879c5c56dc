#!/usr/bin/env bash
# Builds the default preset and runs every benchmark program (bin/*_bench, bin/*_benchmark) in
# full, printing each program's tables: the spread (min/median/max) over five or more
# repetitions, the ratios to the baselines measured in the same run, and the goals, met or
# missed. The tables name the cores the run had; rows that need more threads than that are
# marked and not counted in the goals. Then it times the classifier tool on generated console
# logs beside grep (see classifier_tool below). On 2 cores (`taskset -c 0,1 scripts/bench.sh`)
# the whole run takes about 15 minutes once the build is done. Any arguments are passed on to
# every program (Google Benchmark flags, e.g. --benchmark_filter=throughput).
#
# Settings: TARV_BENCH_LOG_MB (default 1024) and TARV_BENCH_MESSAGE_LOG_MB (default 64), the
# sizes of the two generated logs the tool is timed on, 0 to leave a log out; TMPDIR, where they
# are written (removed at the end).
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

bin=build/default/bin
patterns=dvcprx/tovak/dvccom/tovak/tuif/bootrom/code/src/tests/bootrom_tables.inc

# x with three significant digits and no exponent, as the benchmark tables print ratios.
significant3='function floor(v) { return v == int(v) || v > 0 ? int(v) : int(v) - 1 }
function sig3(x,  size, digits, decimals, text) {
  if (x == 0) return "0"
  size = x < 0 ? -x : x
  digits = floor(log(size) / log(10) + 1e-12) + 1
  decimals = digits >= 3 ? 0 : 3 - digits
  text = sprintf("%." decimals "f", x)
  size = text + 0
  if (size < 0) size = -size
  if (decimals > 0 && size >= 10 ^ digits) text = sprintf("%." (decimals - 1) "f", x)
  return text
}'

# Times "$@" (output to $work/out) $runs times; sets `seconds` to "min median max" and checks
# the exit status (0, or 1 for "nothing found", which grep and the tool may give).
timed() {
  local times=() run begun ended code
  for ((run = 0; run < runs; ++run)); do
    begun=$(date +%s%N)
    code=0
    "$@" >"$work/out" || code=$?
    ended=$(date +%s%N)
    if [ $code -gt 1 ]; then
      echo "bench.sh: '$*' failed with exit status $code" >&2
      return 1
    fi
    times+=("$(( (ended - begun) / 1000 ))")
  done
  seconds=$(printf '%s\n' "${times[@]}" | sort -n |
            awk '{ t[NR] = $1 / 1e6 } END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
                   printf "%.3f %.3f %.3f", t[1], m, t[NR] }')
}

# One log: generate it, time the tool (on the default number of threads and on one) and the two
# grep commands on it, print the table. Arguments: size in MiB, one line in N from the boot ROM,
# label, and the goal the tool's speed beside `grep -c -E` is held to (none when empty).
classifier_log() {
  local megabytes=$1 every=$2 label=$3 goal=${4:-} log="$work/console.log" lines
  "$bin/bootrom_console_log" --every "$every" $((megabytes * 1024 * 1024)) "$log"
  cat "$log" >/dev/null  # every command below reads it from the page cache
  lines=$(wc -l <"$log")
  local names=() figures=() counts=()
  row() {
    local name=$1
    shift
    timed "$@"
    names+=("$name")
    figures+=("$seconds")
    counts+=("$(sed -e 's/^{"files":[0-9]*,"lines":[0-9]*,"records":\([0-9]*\),.*/\1 records/' \
                    -e 's/^\([0-9]*\)$/\1 lines/' "$work/out")")
  }
  local threads
  threads=$(( $(nproc) < 8 ? $(nproc) : 8 ))  # the tool's default
  row "bootrom-classify --summary ($threads threads)" "$bin/bootrom-classify" --summary "$log"
  row "bootrom-classify --summary --threads 1" "$bin/bootrom-classify" --summary --threads 1 "$log"
  row "grep -c -E '^(DLM|EXT|ECODE),'" grep -c -E '^(DLM|EXT|ECODE),' "$log"
  row "grep -c -x -E -f <13 patterns>" grep -c -x -E -f "$work/patterns.ere" "$log"
  echo
  echo "Classifier tool on a generated console log, $label: $megabytes MiB, $lines lines;" \
       "$(nproc) cores; seconds, min/median/max of $runs runs, the file in the page cache"
  local index
  for index in "${!names[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "${names[$index]}" "${figures[$index]}" "${figures[0]}" \
           "${counts[$index]}"
  done | awk -F '\t' -v goal="$goal" "$significant3"'
    { split($2, own, " "); split($3, tool, " ")
      spread = sig3(own[1]) "/" sig3(own[2]) "/" sig3(own[3])
      printf "  %-40s %-20s  tool speed/this %6s  %s\n", $1, spread, sig3(own[2] / tool[2]), $4
      if (NR == 2) alone = own[2]
      if (NR == 3) { grep = own[2]; ratio = own[2] / tool[2] } }
    END { printf "  one thread: tool speed/grep -c -E = %s\n", sig3(grep / alone)
          if (goal != "") printf "Goal: %s: tool speed/grep -c -E = %s >= 1: %s\n", goal,
                                 sig3(ratio), (ratio >= 1 ? "met" : "MISSED") }'
  # Peak memory, from one more run of each of the tool's rows.
  if [ -x /usr/bin/time ]; then
    local one many
    many=$(/usr/bin/time -f %M "$bin/bootrom-classify" --summary "$log" 2>&1 >/dev/null)
    one=$(/usr/bin/time -f %M "$bin/bootrom-classify" --summary --threads 1 "$log" 2>&1 >/dev/null)
    echo "  peak memory of the tool: $((many / 1024)) MiB on $threads threads, $((one / 1024)) MiB on one"
  fi
  rm -f "$log"
}

# The classifier tool beside grep: the count of lines that begin like a boot-ROM message (what
# the tool must at least keep up with) and the count of lines that match one of the 13 patterns
# (grep's own regular expressions; the patterns in POSIX extended syntax, "(?:" written "(").
classifier_tool() {
  local mixed=${TARV_BENCH_LOG_MB:-1024} messages=${TARV_BENCH_MESSAGE_LOG_MB:-64}
  [ "$mixed" -gt 0 ] || [ "$messages" -gt 0 ] || return 0
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  local free
  free=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  if [ "$free" -lt $(( (mixed > messages ? mixed : messages) + 64 )) ]; then
    echo "bench.sh: $free MiB free in $work, too little for the generated logs" >&2
    return 1
  fi
  sed -n 's/^BOOTROM_TYPE([0-9]*, [A-Za-z_]*, R"(\(.*\))")$/\1/p' "$patterns" |
    sed 's/(?:/(/g' >"$work/patterns.ere"
  if [ "$(wc -l <"$work/patterns.ere")" -ne 13 ]; then
    echo "bench.sh: expected 13 patterns in $patterns" >&2
    return 1
  fi
  runs=5
  [ "$mixed" -gt 0 ] && classifier_log "$mixed" 10 "1 line in 10 from the boot ROM" \
    "bootrom-classify --summary (default threads) on the $mixed MiB mixed log at least as fast as grep -c -E"
  [ "$messages" -gt 0 ] && classifier_log "$messages" 1 "every line from the boot ROM"
  return 0
}

echo "=== classifier tool"
begun=$SECONDS
classifier_tool || status=1
echo "=== classifier tool: $((SECONDS - begun)) s"
echo "=== bench.sh: $((SECONDS - start)) s on $(nproc) cores"
exit $status
