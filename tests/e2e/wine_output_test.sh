#!/usr/bin/env bash
# Why ctest runs the test programs through wine-test, in a Wine prefix of its own: the
# program that finds the prefix's services stopped starts them, and they keep its
# standard error open after it has ended, for as long as they run (with the test run's
# persistent Wine server, for good). ctest waits for a test's output to close, so such a
# test printed its result and then ran on until its time limit. Through wine-test the
# output closes when the program ends, although the services it started still run.
#
# Usage: wine_output_test.sh TEMPLATE PROGRAM PREFIX
#   TEMPLATE: cmake/wine-test.in; PROGRAM: the agent (its version command is run)
set -u
template=$1
program=$2
prefix=$3
work=$(mktemp -d)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
trap '"$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT

# The wrapper as the build makes it, around this prefix.
printf '#!/bin/sh\nexec %s "$@"\n' "$wine" >"$work/run"
sed "s|@VINTREL_WINE@|$work/run|" "$template" >"$work/wine-test"
chmod +x "$work/run" "$work/wine-test"

# services_running: the prefix's services.exe is running.
services_running() {
  local p
  for p in $(pgrep -f 'services\.exe'); do
    tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX" && return 0
  done
  return 1
}

# held_after RUNNER...: runs the program through RUNNER with its standard error into a
# pipe, as ctest gives it, from a server that has just started (no services running);
# prints "held" when, a second after the runner returned, the pipe is still open.
held_after() {
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  "$wineserver" -p 2>/dev/null
  rm -f "$work/fifo"
  mkfifo "$work/fifo"
  cat "$work/fifo" >/dev/null &
  local reader=$!
  "$@" "$program" version >/dev/null 2>"$work/fifo" </dev/null
  echo "status $?" >"$work/status"
  sleep 1
  if kill -0 "$reader" 2>/dev/null; then echo held; else echo closed; fi
  services_running && echo services || echo "no services"
  kill "$reader" 2>/dev/null
  wait "$reader" 2>/dev/null
}

got=$(held_after "$work/run" | tr '\n' ' ')
if [ "$got" = "held services " ]; then
  ok "straight through Wine, the services the program started hold its output open"
else
  echo "note: Wine let go of the output here ($got); the wrapper is checked all the same"
fi
got=$(held_after "$work/wine-test" | tr '\n' ' ')
if [ "$got" = "closed services " ] && [ "$(cat "$work/status")" = "status 0" ]; then
  ok "through wine-test the output closes with the program, the services running on"
else
  fail "through wine-test: $got, $(cat "$work/status")"
fi

# The program's output and exit status come through unchanged.
out=$("$work/wine-test" cmd /c "echo to-out& echo to-err 1>&2& exit 3" 2>"$work/err")
status=$?
[ "$status" = 3 ] && ok "the exit status comes through" || fail "exit status $status, want 3"
[ "$(tr -d '\r' <<<"$out")" = to-out ] && ok "standard output comes through" ||
  fail "standard output: [$out]"
# (cmd keeps the space before its redirection.)
[ "$(tr -d '\r' <"$work/err" | sed 's/ *$//')" = to-err ] && ok "standard error comes through" ||
  fail "standard error: [$(cat "$work/err")]"

echo "wine output: $failures failed"
exit $((failures > 0))
