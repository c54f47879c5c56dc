#!/usr/bin/env bash
# Builds the default preset and runs every benchmark program (bin/*_bench, bin/*_benchmark) in
# full, printing each program's tables: the spread (min/median/max) over five or more
# repetitions, the ratios to the baselines measured in the same run, and the goals, met or
# missed. The tables name the cores the run had; rows that need more threads than that are
# marked and not counted in the goals. Then it times the classifier tool on generated console
# logs beside grep (see classifier_tool below). On 2 cores (`taskset -c 0,1 scripts/bench.sh`)
# the whole run takes about 15 minutes once the build is done. Any arguments are passed on to
# every program (Google Benchmark flags, e.g. --benchmark_filter=throughput), except
# `--runs N` (default 1), which repeats the whole run N times and then prints every table once
# more with, in each cell, the median of the N runs' medians and their range in brackets:
# the spread across runs, not only within one. Each program and the tool's tables print the
# build type, the cores the run had and the load average at their start and end, and say
# LOADED MACHINE when other work took cores.
#
# Settings: TARV_BENCH_LOG_MB (default 1024) and TARV_BENCH_MESSAGE_LOG_MB (default 64), the
# sizes of the two generated logs the tool is timed on, 0 to leave a log out; TMPDIR, where they
# are written (removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
whole_runs=1
arguments=()
while [ $# -gt 0 ]; do
  case $1 in
    --runs) whole_runs=${2:-}; shift 2 || shift ;;
    --runs=*) whole_runs=${1#--runs=}; shift ;;
    *) arguments+=("$1"); shift ;;
  esac
done
if ! [[ $whole_runs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: bad value '$whole_runs' for --runs (a number of runs, 1 or more)" >&2
  exit 2
fi
./scripts/setup.sh native >&2
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null
shopt -s nullglob
programs=(build/default/bin/*_bench build/default/bin/*_benchmark)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench.sh: no benchmark programs in build/default/bin" >&2
  exit 1
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/default/CMakeCache.txt)
status=0
start=$SECONDS

# The 1-minute load average, and what a run on `cores` of the machine's processors calls
# loaded (as the benchmark programs do): more running at the start than the processors left
# to others, or at the end than all of them.
load_average() { cut -d ' ' -f 1 /proc/loadavg; }
conditions() {
  local cores=$1 at_start=$2 at_end=${3:-}
  local processors
  processors=$(getconf _NPROCESSORS_ONLN)
  printf 'build %s, %s of %s processors, load average %s at the start' \
    "$build_type" "$cores" "$processors" "$at_start"
  [ -n "$at_end" ] && printf ', %s at the end' "$at_end"
  if awk -v s="$at_start" -v e="${at_end:-0}" -v c="$cores" -v p="$processors" \
       'BEGIN { exit !(s > p - c + 0.5 || e > p + 0.5) }'; then
    printf '; LOADED MACHINE: other work took cores, the figures are not the machine'"'"'s'
  fi
  printf '\n'
}

programs_once() {
  local program begun
  for program in "${programs[@]}"; do
    echo "=== $(basename "$program")"
    begun=$SECONDS
    "$program" ${arguments[@]+"${arguments[@]}"} || status=1
    echo "=== $(basename "$program"): $((SECONDS - begun)) s"
  done
}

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

# Times each of the commands in `commands` (names in `names`) $runs times, the contenders'
# repetitions interleaved: each round runs every contender once, in a new random order, so that
# a spell of noise does not hit one contender alone. Sets figures[i] to "min median max" of
# contender i, in seconds, and keeps its last output in $work/out.i (cat's goes nowhere). Exit
# status 0, or 1 for "nothing found", which grep and the tool may give.
timed_all() {
  local round index begun ended code output
  local -a samples=()
  for ((round = 0; round < runs; ++round)); do
    for index in $(shuf -e "${!commands[@]}"); do
      output=$work/out.$index
      [ "${names[$index]}" = cat ] && output=/dev/null
      begun=$(date +%s%N)
      code=0
      eval "${commands[$index]}" >"$output" || code=$?
      ended=$(date +%s%N)
      if [ $code -gt 1 ]; then
        echo "bench.sh: '${commands[$index]}' failed with exit status $code" >&2
        return 1
      fi
      samples[$index]+="$(( (ended - begun) / 1000 )) "
    done
  done
  figures=()
  for index in "${!commands[@]}"; do
    # shellcheck disable=SC2086  # one number a word
    figures[$index]=$(printf '%s\n' ${samples[$index]} | sort -n |
      awk '{ t[NR] = $1 / 1e6 } END { m = NR % 2 ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
             printf "%.4f %.4f %.4f", t[1], m, t[NR] }')
  done
}

# One log: generate it, time the tool (on the default number of threads and on one) beside
# grep's prefix count, grep with the 13 patterns, wc -l and cat, interleaved; print the table,
# the goals and the tool's peak memory in each output mode. Arguments: size in MiB, one line in
# N from the boot ROM, label, and which goals apply (mixed or messages).
classifier_log() {
  local megabytes=$1 every=$2 label=$3 goals=$4 log="$work/console.log" lines
  "$bin/bootrom_console_log" --every "$every" $((megabytes * 1024 * 1024)) "$log"
  cat "$log" >/dev/null  # every command below reads it from the page cache
  lines=$(wc -l <"$log")
  local threads cores at_start
  cores=$(nproc)
  threads=$(( cores < 8 ? cores : 8 ))  # the tool's default
  names=()
  commands=()
  add() { names+=("$1"); shift; commands+=("$(printf '%q ' "$@")"); }
  add "bootrom-classify --summary ($threads threads)" "$bin/bootrom-classify" --summary "$log"
  add "bootrom-classify --summary --threads 1" "$bin/bootrom-classify" --summary --threads 1 "$log"
  add "grep -c -E '^(DLM|EXT|ECODE),'" grep -c -E '^(DLM|EXT|ECODE),' "$log"
  add "grep -c -x -E -f <13 patterns>" grep -c -x -E -f "$work/patterns.ere" "$log"
  add "wc -l" wc -l "$log"
  add "cat" cat "$log"
  at_start=$(load_average)
  timed_all
  echo
  echo "Classifier tool on a generated console log, $label: $megabytes MiB, $lines lines;" \
       "$cores cores; seconds, min/median/max of $runs runs, interleaved, the file in the page cache"
  echo "  $(conditions "$cores" "$at_start" "$(load_average)")"
  local index
  for index in "${!names[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "${names[$index]}" "${figures[$index]}" "${figures[0]}" \
           "$(sed -e 's/^{"files":[0-9]*,"lines":[0-9]*,"records":\([0-9]*\),.*/\1 records/' \
                  -e 's/^\([0-9]*\)$/\1 lines/' -e 's/^\([0-9]*\) \/.*/\1 lines/' \
                  "$work/out.$index" 2>/dev/null | head -1)"
  done | awk -F '\t' -v goals="$goals" "$significant3"'
    { split($2, own, " "); split($3, tool, " ")
      spread = sig3(own[1]) "/" sig3(own[2]) "/" sig3(own[3])
      printf "  %-40s %-22s  tool speed/this %6s  %s\n", $1, spread, sig3(own[2] / tool[2]), $4
      if (NR == 1) many = own[2]
      if (NR == 2) alone = own[2]
      if (NR == 3) grep = own[2]
      if (NR == 5) wc = own[2] }
    END { printf "  one thread: tool speed/grep -c -E = %s\n", sig3(grep / alone)
          if (goals == "mixed") {
            printf "Goal: --summary on the default threads <= 0.8 x the time of wc -l: %s: %s\n",
                   sig3(many / wc), (many / wc <= 0.8 ? "met" : "MISSED")
            printf "Goal: --summary on the default threads at least as fast as grep -c -E: %s: %s\n",
                   sig3(grep / many), (grep / many >= 1 ? "met" : "MISSED") }
          if (goals == "messages") {
            printf "Goal: --summary on the default threads at least as fast as grep -c -E: %s: %s\n",
                   sig3(grep / many), (grep / many >= 1 ? "met" : "MISSED")
            printf "Goal: --summary on one thread >= 0.2 x the speed of grep -c -E: %s: %s\n",
                   sig3(grep / alone), (grep / alone >= 0.2 ? "met" : "MISSED") } }'
  # Peak memory in each output mode, from one more run each (records thrown away).
  if [ -x /usr/bin/time ]; then
    local mode peak="" many one
    for mode in --summary "" --text; do
      many=$(/usr/bin/time -f %M "$bin/bootrom-classify" $mode "$log" 2>&1 >/dev/null)
      one=$(/usr/bin/time -f %M "$bin/bootrom-classify" $mode --threads 1 "$log" 2>&1 >/dev/null)
      peak="$peak, ${mode:-records} $((many / 1024))/$((one / 1024))"
    done
    echo "  peak memory of the tool, MiB on $threads threads/one thread:${peak#,}"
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
  [ "$mixed" -gt 0 ] && classifier_log "$mixed" 10 "1 line in 10 from the boot ROM" mixed
  [ "$messages" -gt 0 ] && classifier_log "$messages" 1 "every line from the boot ROM" messages
  return 0
}

everything_once() {
  trap 'rm -rf "${work:-}"' EXIT  # the generated logs of this run
  programs_once
  echo "=== classifier tool"
  begun=$SECONDS
  classifier_tool || status=1
  echo "=== classifier tool: $((SECONDS - begun)) s"
  return $status
}

# Every line of the runs' outputs again, each figure (a number, or a min/median/max cell) as
# the median of the runs' figures (of their medians) and, where they differ, their range in
# brackets. Lines that differ in their words between runs are shown as the first run has them.
across_runs() {
  awk "$significant3"'
    # A figure: a number or a min/median/max cell, perhaps in parentheses or before a colon
    # or a comma.
    function bare(token) { sub(/^\(/, "", token); sub(/[:,;)]+$/, "", token); return token }
    function value(token,  parts) { token = bare(token); return split(token, parts, "/") == 3 ? parts[2] : token }
    # "-" stands for no figure (a cell without a value).
    function numeric(token) { token = bare(token); return token == "-" || token ~ /^-?[0-9.]*[0-9](e[-+]?[0-9]+)?(\/[-0-9.e+]+\/[-0-9.e+]+)?$/ }
    function median(list, n,  i, j, t) {
      for (i = 2; i <= n; ++i) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; --j) list[j + 1] = list[j]; list[j + 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2 }
    # A line is matched across runs by its words with the figures taken out, and by how many
    # such lines came before it in its run.
    function shape(line,  n, words, w, key) {
      n = split(line, words, " "); key = ""
      for (w = 1; w <= n; ++w) key = key " " (numeric(words[w]) ? "#" : words[w])
      return key }
    FNR == 1 { ++run }
    { key = shape($0); seen = ++occurrences[run, key]; text[run, key, seen] = $0
      if (run == 1) { order[FNR] = key SUBSEP seen; count = FNR } }
    END {
      for (line = 1; line <= count; ++line) {
        split(order[line], place, SUBSEP); key = place[1]; seen = place[2]
        template = text[1, key, seen]; out = ""; n = split(template, words, " ")
        found = 1
        for (r = 2; r <= run; ++r) if (!((r, key, seen) in text)) found = 0
        if (!found) { print template; continue }
        rest = template
        for (w = 1; w <= n; ++w) {
          at = index(rest, words[w]); out = out substr(rest, 1, at - 1); rest = substr(rest, at + length(words[w]))
          if (!numeric(words[w])) { out = out words[w]; continue }
          lo = ""; hi = ""; k = 0
          for (r = 1; r <= run; ++r) {
            split(text[r, key, seen], other, " ")
            if (value(other[w]) == "-") continue
            v = value(other[w]) + 0; list[++k] = v
            if (lo == "" || v < lo) lo = v; if (hi == "" || v > hi) hi = v }
          if (k == 0) { out = out words[w]; continue }
          m = median(list, k)
          b = bare(words[w]); at = index(words[w], b)
          out = out (lo == hi ? words[w] : substr(words[w], 1, at - 1) sig3(m) "[" sig3(lo) ".." sig3(hi) "]" substr(words[w], at + length(b)))
        }
        print out rest
      } }' "$@"
}

results=$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench-runs.XXXXXX")
trap 'rm -rf "$results"' EXIT
for ((pass = 1; pass <= whole_runs; ++pass)); do
  [ "$whole_runs" -gt 1 ] && echo "=== run $pass of $whole_runs"
  everything_once | tee "$results/run$pass.txt" || status=1
done
if [ "$whole_runs" -gt 1 ]; then
  echo
  echo "=== across the $whole_runs runs: each figure the median of the runs' medians [their range]"
  across_runs "$results"/run*.txt
fi
echo "=== bench.sh: $((SECONDS - start)) s on $(nproc) cores, $whole_runs run(s)"
exit $status
