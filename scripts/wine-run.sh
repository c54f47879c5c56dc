#!/bin/sh
# Runs a Windows program of the cross build under Wine, in a Wine prefix of the build tree's own.
#
#   wine-run.sh PREFIX PROGRAM.exe [ARGUMENTS...]   run the program; its exit status is ours
#   wine-run.sh PREFIX --init                       create the prefix now, if it is missing
#
# The cross build's CMAKE_CROSSCOMPILING_EMULATOR is "wine-run.sh <build>/wineprefix", so ctest
# and test discovery run every test program through here. The prefix is created once, under a
# lock, before the first program runs in it: parallel test runs never race to set it up.
# Wine's debug channels are silenced, its first-start installers for .NET and HTML rendering are
# switched off, and its crash debugger is disabled, so a crashing program ends at once instead
# of waiting in a debugger.
set -eu

if [ "$#" -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM.exe [ARGUMENTS...] | $0 PREFIX --init" >&2
  exit 2
fi

prefix=$1
shift
case $prefix in
  /*) ;;
  *) prefix=$(pwd)/$prefix ;;
esac

WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=-all
WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
export WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
# Wine puts the user's folders under HOME; CI containers may run as root without one.
if [ -z "${HOME:-}" ] || [ ! -d "${HOME}" ]; then
  HOME=$(dirname "$prefix")
  export HOME
fi
# No display: Wine must not try to open windows.
unset DISPLAY WAYLAND_DISPLAY

wine=${TARV_WINE:-wine}
wineboot=${TARV_WINEBOOT:-wineboot}
wineserver=${TARV_WINESERVER:-wineserver}

init_prefix() {
  # Written once the first start has finished and Wine has saved its registry.
  ready=$prefix/.tarv-prefix-ready
  [ -f "$ready" ] && return 0
  mkdir -p "$(dirname "$prefix")"
  lock=$prefix.lock
  if command -v flock >/dev/null 2>&1; then
    exec 9>"$lock"
    flock 9
  fi
  if [ ! -f "$ready" ]; then
    echo "wine-run.sh: creating the Wine prefix $prefix" >&2
    "$wineboot" --init >/dev/null 2>&1 || {
      echo "wine-run.sh: wineboot --init failed for $prefix" >&2
      exit 1
    }
    # Let the first start write its registry files before anyone else uses the prefix.
    "$wineserver" --wait
    if [ ! -f "$prefix/system.reg" ]; then
      echo "wine-run.sh: the Wine prefix $prefix was not created" >&2
      exit 1
    fi
    : >"$ready"
  fi
  if command -v flock >/dev/null 2>&1; then
    exec 9>&-
  fi
}

init_prefix
if [ "$1" = "--init" ]; then
  exit 0
fi

# Wine starts its server with no persistence: the server ends the moment the prefix's last
# program ends, and a program that starts in that moment fails with "wine client error:0:
# recvmsg: Connection reset by peer". Test programs run back to back, so a server that stays
# 30 seconds after the last program ends is started here first; when one is running already
# this returns at once. Its output goes nowhere: ctest would wait for a pipe it kept open.
"$wineserver" -p30 </dev/null >/dev/null 2>&1 || true

# The first program of a Wine session starts the session's own processes (explorer, services,
# ...), and they inherit its standard output and error and keep them open for seconds after the
# program has ended. A pipe from ctest would stay open that long, and ctest waits for it. So the
# program writes into files, which are copied out once it has ended.
out=$(mktemp "${TMPDIR:-/tmp}/wine-run.out.XXXXXX")
err=$(mktemp "${TMPDIR:-/tmp}/wine-run.err.XXXXXX")
"$wine" "$@" >"$out" 2>"$err" &
child=$!
# A timeout that stops this script stops the program too.
trap 'kill -TERM "$child" 2>/dev/null; cat "$out"; cat "$err" >&2; rm -f "$out" "$err"; exit 143' \
  HUP INT TERM
status=0
wait "$child" || status=$?
trap - HUP INT TERM
cat "$out"
cat "$err" >&2
rm -f "$out" "$err"
exit "$status"
