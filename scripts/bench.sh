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
# The performance page, docs/performance.md, is written at the end of a run without program
# arguments: its prose is scripts/performance.md.in, whose lines
#   @table PART TITLE@       the table of PART whose title begins with TITLE, as Markdown
#   @goals PART@             PART's goals, met or missed, as a list
#   @conditions PART@        how PART was run: build type, cores, load, LOADED MACHINE
# are replaced by what the runs printed (PART: a program's name, or classifier-tool). Each
# part's output is kept in build/default/bench-results/PART/ until a run measures that part
# again, so a run of some parts (TARV_BENCH_PROGRAMS) rewrites their tables and keeps the
# others'. `scripts/bench.sh --page` only rewrites the page from what is kept.
#
# Settings: TARV_BENCH_PROGRAMS, the programs to run (names in build/default/bin, separated by
# spaces; default all); TARV_BENCH_LOG_MB (default 1024) and TARV_BENCH_MESSAGE_LOG_MB (default
# 64), the sizes of the two generated logs the tool is timed on, 0 to leave a log out (both 0
# leaves the tool out); TARV_BENCH_PAGE, the page to write (default docs/performance.md; set,
# it is written after runs with program arguments too); TMPDIR, where the logs are written
# (removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
whole_runs=1
arguments=()
page_only=false
while [ $# -gt 0 ]; do
  case $1 in
    --page) page_only=true; shift ;;
    --runs) whole_runs=${2:-}; shift 2 || shift ;;
    --runs=*) whole_runs=${1#--runs=}; shift ;;
    *) arguments+=("$1"); shift ;;
  esac
done
if ! [[ $whole_runs =~ ^[1-9][0-9]*$ ]]; then
  echo "bench.sh: bad value '$whole_runs' for --runs (a number of runs, 1 or more)" >&2
  exit 2
fi
if ! $page_only; then
  ./scripts/setup.sh native >&2
  cmake --preset default >/dev/null
  cmake --build --preset default >/dev/null
fi
shopt -s nullglob
programs=()
if [ -n "${TARV_BENCH_PROGRAMS+set}" ]; then
  for name in $TARV_BENCH_PROGRAMS; do
    if [ ! -x "build/default/bin/$name" ]; then
      echo "bench.sh: no benchmark program '$name' in build/default/bin (TARV_BENCH_PROGRAMS)" >&2
      exit 2
    fi
    programs+=("build/default/bin/$name")
  done
else
  programs=(build/default/bin/*_bench build/default/bin/*_benchmark)
  if [ ${#programs[@]} -eq 0 ]; then
    echo "bench.sh: no benchmark programs in build/default/bin" >&2
    exit 1
  fi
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
  local program begun name
  for program in "${programs[@]}"; do
    name=$(basename "$program")
    echo "=== $name"
    begun=$SECONDS
    "$program" ${arguments[@]+"${arguments[@]}"} | tee "$kept/$name/run$pass.txt" || status=1
    echo "=== $name: $((SECONDS - begun)) s"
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
  local at_end index
  at_end=$(load_average)
  printf '  %-40s  %-22s  %15s  %s\n' "" seconds "tool speed/this" output
  for index in "${!names[@]}"; do
    printf '%s\t%s\t%s\t%s\n' "${names[$index]}" "${figures[$index]}" "${figures[0]}" \
           "$(sed -e 's/^{"files":[0-9]*,"lines":[0-9]*,"records":\([0-9]*\),.*/\1 records/' \
                  -e 's/^\([0-9]*\)$/\1 lines/' -e 's/^\([0-9]*\) \/.*/\1 lines/' \
                  "$work/out.$index" 2>/dev/null | head -1)"
  done | awk -F '\t' -v goals="$goals" "$significant3"'
    { split($2, own, " "); split($3, tool, " ")
      spread = sig3(own[1]) "/" sig3(own[2]) "/" sig3(own[3])
      printf "  %-40s  %-22s  %15s  %s\n", $1, spread, sig3(own[2] / tool[2]), ($4 == "" ? "-" : $4)
      if (NR == 1) many = own[2]
      if (NR == 2) alone = own[2]
      if (NR == 3) grep = own[2]
      if (NR == 5) wc = own[2] }
    END { printf "one thread: tool speed/grep -c -E = %s\n", sig3(grep / alone)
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
    echo "peak memory of the tool, MiB on $threads threads/one thread:${peak#,}"
  fi
  echo "conditions: $(conditions "$cores" "$at_start" "$at_end")"
  rm -f "$log"
}

# The classifier tool beside grep: the count of lines that begin like a boot-ROM message (what
# the tool must at least keep up with) and the count of lines that match one of the 13 patterns
# (grep's own regular expressions; the patterns in POSIX extended syntax, "(?:" written "(").
classifier_tool() {
  local mixed=${TARV_BENCH_LOG_MB:-1024} messages=${TARV_BENCH_MESSAGE_LOG_MB:-64}
  [ "$mixed" -gt 0 ] || [ "$messages" -gt 0 ] || return 0
  work=$(mktemp -d "${TMPDIR:-/tmp}/tarv-bench.XXXXXX")
  trap 'rm -rf "$work"' EXIT  # the generated logs (this runs in a pipeline's own subshell)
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
  local at_start
  at_start=$(load_average)
  [ "$mixed" -gt 0 ] && classifier_log "$mixed" 10 "1 line in 10 from the boot ROM" mixed
  [ "$messages" -gt 0 ] && classifier_log "$messages" 1 "every line from the boot ROM" messages
  echo
  echo "Run conditions: $(conditions "$(nproc)" "$at_start" "$(load_average)")"
  return 0
}

everything_once() {
  programs_once
  if [ -d "$kept/classifier-tool" ]; then
    echo "=== classifier tool"
    begun=$SECONDS
    classifier_tool | tee "$kept/classifier-tool/run$pass.txt" || status=1
    echo "=== classifier tool: $((SECONDS - begun)) s"
  fi
  return $status
}

# Every line of the runs' outputs again, each figure (a number, or a min/median/max cell) as
# the median of the runs' figures (of their medians) and, where they differ, their range in
# brackets; a verdict (met, MISSED) that differs between runs as "met in K of N runs", and a
# table title that says LOADED MACHINE in some runs only as "LOADED MACHINE in K of N runs".
# Lines that differ in their words between runs are shown as the first run has them.
across_runs() {
  awk "$significant3"'
    # A figure: a number or a min/median/max cell, perhaps in parentheses or before a colon
    # or a comma.
    function bare(token) { sub(/^\(/, "", token); sub(/[:,;)]+$/, "", token); return token }
    function value(token,  parts) { token = bare(token); return split(token, parts, "/") == 3 ? parts[2] : token }
    # "-" stands for no figure (a cell without a value).
    function numeric(token) { token = bare(token); return token == "-" || token ~ /^-?[0-9.]*[0-9](e[-+]?[0-9]+)?(\/[-0-9.e+]+\/[-0-9.e+]+)?$/ }
    # A line with its LOADED MACHINE mark back: at its end, or after its core count.
    function place_mark(text, mark, ending) {
      if (mark == "") return text
      if (ending) return text mark
      sub(/ cores/, " cores" mark, text); return text }
    function verdict(token) { token = bare(token); return token == "met" || token == "MISSED" }
    function median(list, n,  i, j, t) {
      for (i = 2; i <= n; ++i) { t = list[i]; for (j = i - 1; j >= 1 && list[j] > t; --j) list[j + 1] = list[j]; list[j + 1] = t }
      return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2 }
    # A line is matched across runs by its words with the figures and verdicts taken out, and
    # by how many such lines came before it in its run.
    function shape(line,  n, words, w, key) {
      n = split(line, words, " "); key = ""
      for (w = 1; w <= n; ++w) key = key " " (numeric(words[w]) ? "#" : verdict(words[w]) ? "#v" : words[w])
      return key }
    FNR == 1 { ++run }
    { line = $0
      loaded = sub(/; LOADED MACHINE: other work took cores, the figures are not the machine.s$/, "", line)
      if (loaded) lineEnd[FNR] = 1
      else loaded = sub(/, LOADED MACHINE/, "", line)
      key = shape(line); seen = ++occurrences[run, key]; text[run, key, seen] = line
      loadedRuns[key, seen] += loaded
      if (lineEnd[FNR]) atEnd[key, seen] = 1
      if (run == 1) { order[FNR] = key SUBSEP seen; count = FNR } }
    END {
      for (line = 1; line <= count; ++line) {
        split(order[line], place, SUBSEP); key = place[1]; seen = place[2]
        template = text[1, key, seen]; out = ""; n = split(template, words, " ")
        found = 1
        for (r = 2; r <= run; ++r) if (!((r, key, seen) in text)) found = 0
        loaded = loadedRuns[key, seen]
        mark = loaded == 0 ? "" : loaded == run ? ", LOADED MACHINE" : ", LOADED MACHINE in " loaded " of " run " runs"
        ending = (key, seen) in atEnd
        if (ending && mark != "") mark = ";" substr(mark, 2) ": other work took cores, the figures are not the machine'"'"'s"
        if (!found) { print place_mark(template, mark, ending); continue }
        rest = template
        for (w = 1; w <= n; ++w) {
          at = index(rest, words[w]); out = out substr(rest, 1, at - 1); rest = substr(rest, at + length(words[w]))
          if (verdict(words[w])) {
            k = 0
            for (r = 1; r <= run; ++r) { split(text[r, key, seen], other, " "); k += bare(other[w]) == "met" }
            b = bare(words[w]); at = index(words[w], b)
            out = out (k == 0 || k == run ? words[w] : substr(words[w], 1, at - 1) "met in " k " of " run " runs" substr(words[w], at + length(b)))
            continue }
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
          # The same figure in every run: a min/median/max cell shows its median alone.
          if (lo == hi) figure = run > 1 && split(b, parts, "/") == 3 ? parts[2] : b
          else figure = sig3(m) "[" sig3(lo) ".." sig3(hi) "]"
          out = out substr(words[w], 1, at - 1) figure substr(words[w], at + length(b))
        }
        out = out rest
        print place_mark(out, mark, ending)
      } }' "$@"
}

# One part's kept results as Markdown for the page: the table whose title begins with $3
# (what = table), or the goals (what = goals), from the across-runs text in $2 of the runs in
# $1. A table's cells keep the runs' figures; "*" rows are marked; the notes under a table
# follow it, "Goal:" notes as a list.
markdown_of() {
  local runs=$1 across=$2 what=$3 title=${4:-}
  awk -v runs="$runs" -v what="$what" -v title="$title" '
    function trim(text) { sub(/^ +/, "", text); sub(/ +$/, "", text); return text }
    function cell(text) { gsub(/\|/, "\\|", text); gsub(/\[/, " [", text); return text }
    function caption(text) {
      if (runs > 1) {
        sub(/min\/median\/max of [0-9]+ (repetitions|runs)/, "&, here the median of the " runs " runs'"'"' medians [their range]", text)
        sub(/ratios of the medians/, "ratios the median of the runs'"'"' ratios [their range]", text) }
      return text }
    state == "" && what == "table" && index($0, title) == 1 { state = "header"; print "*" caption($0) "*"; print ""; next }
    state == "" && what == "goals" && $0 ~ /^Goals[;, (]/ { state = "goals"; print "*" caption($0) "*"; print ""; next }
    state == "header" {
      columns = split(trim($0), names, /  +/); line = "| |"; rule = "|---|"
      for (c = 1; c <= columns; ++c) { line = line " " cell(names[c]) " |"; rule = rule "---|" }
      print line; print rule; state = "rows"; next }
    state == "rows" && ($0 ~ /^  / || $0 ~ /^\* /) {
      row = $0; star = sub(/^\* /, "", row); fields = split(trim(row), f, /  +/)
      if (fields == columns + 1) {
        line = "| " cell(f[1]) (star ? " (*)" : "") " |"
        for (c = 2; c <= fields; ++c) line = line " " cell(f[c]) " |"
        print line; next } }
    state == "rows" { state = "notes"; print "" }
    state == "notes" && $0 == "" { exit }
    state == "notes" && /^Goal:/ { print "- " cell($0); listed = 1; next }
    state == "notes" { if (listed) print ""; print cell($0); print ""; listed = 0; next }
    state == "goals" && $0 ~ /^  / {
      row = trim($0); split(row, f, /  +/); rest = trim(substr(row, length(f[1]) + 1))
      space = index(rest, " ")
      print "- " cell(f[1]) ": " cell(substr(rest, 1, space - 1)) ", " trim(cell(substr(rest, space + 1))); next }
    state == "goals" { exit }
    END { if (state == "") { print "(not in the kept results: " what " " title ")"; exit 1 } }' "$across"
}

# How a part was run, for the page: build type, processors, cores, runs, load at start and
# end over the runs and how many were on a loaded machine, from each run's "Run conditions:"
# line and the part's about.txt.
conditions_of() {
  local part=$1
  [ ! -f "$kept/$part/about.txt" ] || cat "$kept/$part/about.txt"
  awk "$significant3"'
    FNR == 1 { ++runs }
    /^Run conditions: / {
      line = $0; loaded += line ~ /LOADED MACHINE/
      sub(/^Run conditions: /, "", line); sub(/; LOADED MACHINE.*/, "", line)
      setup = line; sub(/, load average.*/, "", setup)
      if (match(line, /load average [0-9.]+ at the start/)) { s = substr(line, RSTART + 13, RLENGTH - 26) + 0
        if (starts == "" || s < slo) slo = s; if (starts == "" || s > shi) shi = s; starts = 1 }
      if (match(line, /, [0-9.]+ at the end/)) { e = substr(line, RSTART + 2, RLENGTH - 13) + 0
        if (ends == "" || e < elo) elo = e; if (ends == "" || e > ehi) ehi = e; ends = 1 } }
    function range(lo, hi) { return lo == hi ? sig3(lo) : sig3(lo) " to " sig3(hi) }
    END {
      printf "%s; load average %s at the start and %s at the end of a run", setup, range(slo, shi), range(elo, ehi)
      if (loaded) printf "; LOADED MACHINE in %d of %d runs: other work took cores, the figures are not the machine'"'"'s", loaded, runs
      printf ".\n" }' "$kept/$part"/run*.txt
}

# Writes the page from the template, each directive replaced by the kept results it names.
write_page() {
  local page=$1 template=scripts/performance.md.in line kind part title runs written
  written=$(mktemp "${TMPDIR:-/tmp}/tarv-bench-page.XXXXXX")
  while IFS= read -r line || [ -n "$line" ]; do
    if [[ $line =~ ^@(table|goals|conditions)\ ([A-Za-z0-9_-]+)(\ (.*))?@$ ]]; then
      kind=${BASH_REMATCH[1]} part=${BASH_REMATCH[2]} title=${BASH_REMATCH[4]}
      if ! compgen -G "$kept/$part/run*.txt" >/dev/null; then
        echo "(not measured: no kept results of $part; run \`scripts/bench.sh\`)"
        continue
      fi
      runs=$(find "$kept/$part" -name 'run*.txt' | wc -l)
      across_runs "$kept/$part"/run*.txt >"$kept/$part/across.txt"
      case $kind in
        table|goals) markdown_of "$runs" "$kept/$part/across.txt" "$kind" "$title" ||
                       echo "bench.sh: the template names '$title', not in $part's output" >&2 ;;
        conditions) conditions_of "$part" ;;
      esac
    else
      printf '%s\n' "$line"
    fi
  done <"$template" >"$written" || { rm -f "$written"; return 1; }
  chmod 644 "$written"  # mktemp's file is the owner's alone
  mv "$written" "$page"
  echo "=== bench.sh: wrote $page"
}

# Each part's output of each run is kept in build/default/bench-results/PART/run<N>.txt, with
# how it was run in about.txt, until a later run measures that part again: the page is written
# from what is kept.
kept=build/default/bench-results
page=${TARV_BENCH_PAGE:-docs/performance.md}
if $page_only; then
  write_page "$page"
  exit 0
fi
parts=()
for program in "${programs[@]}"; do parts+=("$(basename "$program")"); done
[ "${TARV_BENCH_LOG_MB:-1024}" -gt 0 ] || [ "${TARV_BENCH_MESSAGE_LOG_MB:-64}" -gt 0 ] &&
  parts+=(classifier-tool)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit with local changes"
for part in "${parts[@]}"; do
  rm -rf "${kept:?}/$part"
  mkdir -p "$kept/$part"
  cores_list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  # shellcheck disable=SC2016  # the backquotes are the page's Markdown
  printf 'From %s of `%sscripts/bench.sh%s`%s on %s, commit %s: ' \
    "$([ "$whole_runs" -eq 1 ] && echo "one run" || echo "$whole_runs runs")" \
    "$([ "$(nproc)" -lt "$(getconf _NPROCESSORS_ONLN)" ] && echo "taskset -c $cores_list ")" \
    "$([ "$whole_runs" -gt 1 ] && echo " --runs $whole_runs")${arguments[*]+ ${arguments[*]}}" \
    "${TARV_BENCH_PROGRAMS+ with TARV_BENCH_PROGRAMS=\"$TARV_BENCH_PROGRAMS\"}" \
    "$(date -u '+%Y-%m-%d %H:%M UTC')" "$commit" >"$kept/$part/about.txt"
done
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
if [ ${#arguments[@]} -eq 0 ] || [ -n "${TARV_BENCH_PAGE:-}" ]; then
  write_page "$page"
fi
exit $status
