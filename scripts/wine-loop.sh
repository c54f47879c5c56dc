#!/usr/bin/env bash
# Runs one program of the Windows build under Wine many times, several at a time, and counts how
# the runs ended. For rare failures (a crash at exit one run in a thousand) that a single test
# run does not show. Not part of the test suite.
#
#   scripts/wine-loop.sh [-n RUNS] [-j JOBS] [-t SECONDS] [-p PREFIX] [-k DIR] PROGRAM.exe [ARG...]
#
#   -n RUNS     how many runs (default 100)
#   -j JOBS     how many run at once (default 8)
#   -t SECONDS  a run still going after this long is stopped and counted as exit code 124
#               (default 300)
#   -p PREFIX   the Wine prefix (default: the build's own, wineprefix beside PROGRAM's bin/)
#   -k DIR      keep the output of every failed run in DIR (default: the first three failures
#               are shown, the rest dropped)
#
# Prints each exit code with its count, the failures, the time taken and the machine's core
# count. Exits with 0 when every run exited with 0, 1 when some did not, 2 on bad arguments.
# Example, at low priority:
#   nice scripts/wine-loop.sh -n 2000 -j 8 build/mingw-i686/bin/ao_tests.exe
set -euo pipefail

usage() {
  sed -n '5,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

bad() {
  echo "wine-loop.sh: $*" >&2
  exit 2
}

whole_number() {
  case $2 in
    '' | *[!0-9]*) bad "$1 needs a whole number above 0, not '$2'" ;;
  esac
  [ "$2" -gt 0 ] || bad "$1 needs a whole number above 0, not '$2'"
}

runs=100
jobs=8
limit=300
prefix=
keep=
while getopts ":n:j:t:p:k:h" option; do
  case $option in
    n) whole_number -n "$OPTARG"; runs=$OPTARG ;;
    j) whole_number -j "$OPTARG"; jobs=$OPTARG ;;
    t) whole_number -t "$OPTARG"; limit=$OPTARG ;;
    p) prefix=$OPTARG ;;
    k) keep=$OPTARG ;;
    h) usage ;;
    :) bad "-$OPTARG needs a value" ;;
    *) bad "unknown option -$OPTARG" ;;
  esac
done
shift $((OPTIND - 1))
[ "$#" -ge 1 ] || usage
program=$1
shift
[ -f "$program" ] || bad "no such program: $program"
program=$(cd "$(dirname "$program")" && pwd)/$(basename "$program")
if [ -z "$prefix" ]; then
  prefix=$(dirname "$(dirname "$program")")/wineprefix
fi
wine_run=$(cd "$(dirname "$0")" && pwd)/wine-run.sh
[ -x "$wine_run" ] || bad "cannot run $wine_run"
if [ -n "$keep" ]; then
  mkdir -p "$keep" || bad "cannot create $keep"
fi

# The prefix is made once, before the runs start.
"$wine_run" "$prefix" --init

work=$(mktemp -d "${TMPDIR:-/tmp}/wine-loop.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One run: its exit code goes to status.N, its output to out.N (dropped when it exited with 0).
run_one() {
  local run=$1
  shift
  local status=0
  timeout -k 10 "$limit" "$wine_run" "$prefix" "$program" "$@" >"$work/out.$run" 2>&1 || status=$?
  echo "$status" >"$work/status.$run"
  if [ "$status" = 0 ]; then rm -f "$work/out.$run"; fi
}
export -f run_one
export work limit wine_run prefix program

start=$(date +%s.%N)
seq 1 "$runs" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$@"
end=$(date +%s.%N)

finished=$(find "$work" -name 'status.*' | wc -l)
[ "$finished" -eq "$runs" ] || { echo "wine-loop.sh: only $finished of $runs runs finished" >&2; exit 1; }

echo "$(basename "$program") $*: $runs runs, $jobs at a time"
echo "exit code  runs"
cat "$work"/status.* | sort -n | uniq -c | awk '{ printf "%9s  %d\n", $2, $1 }'
failed=$(grep -Lx 0 "$work"/status.* | wc -l)
shown=0
for status_file in $(grep -Lx 0 "$work"/status.* | sort -t. -k2 -n); do
  run=${status_file##*.}
  if [ -n "$keep" ]; then
    cp "$work/out.$run" "$keep/run-$run.txt"
  elif [ "$shown" -lt 3 ]; then
    echo "--- run $run exited with $(cat "$status_file"); the end of its output:"
    tail -n 20 "$work/out.$run"
  fi
  shown=$((shown + 1))
done
if [ -n "$keep" ] && [ "$failed" -gt 0 ]; then echo "outputs of the failed runs in $keep"; fi
awk -v s="$start" -v e="$end" -v c="$(nproc)" -v f="$failed" -v n="$runs" \
  'BEGIN { printf "failures: %d of %d; time: %.0f s; cores: %d\n", f, n, e - s, c }'
[ "$failed" -eq 0 ]
