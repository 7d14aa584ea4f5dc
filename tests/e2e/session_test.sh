#!/usr/bin/env bash
# startAsSignedInUser under Wine, in a prefix of its own, and the payload the probe
# carries:
#   - the payload written out is byte for byte the file the build embedded;
#   - with no display, and under Wine's explorer desktop (which has a taskbar but names no
#     shell window), the start gives the no-desktop text and starts nothing;
#   - with a shell window (the probe standing in for the shell): the test program starts
#     from its own folder under "Program Files", with its path quoted as the command line.
#
#   - StartForUser and StopForUser against a stand-in service (the probe again): a service
#     that is not installed, a stop of a stopped one, a start, a start of a running one
#     and a stop, each read back from the service control manager.
#
# Usage: session_test.sh PROBE TEST_PAYLOAD EMBEDDED_FILE|- DRIVER PREFIX
set -u
probe=$1
test_payload=$2
embedded=$3
driver=$4
prefix=$5

command -v Xvfb >/dev/null || { echo "skipped: no Xvfb"; exit 77; }

. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"

xvfb_pid=
hold_pid=
work=$(mktemp -d)
cleanup() {
  "$wine" "$driver" remove VintrelAgent >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

drive_c=$WINEPREFIX/drive_c
folder_unix="$drive_c/Program Files/VintrelAgent Session"
folder='C:\Program Files\VintrelAgent Session'
program="$folder"'\vintrel-agent-tray.exe'
marker="$folder_unix/payload-ran.txt"
result_unix=$drive_c/session-result.txt
result='C:\session-result.txt'
no_desktop="error: no desktop here (signed in remotely?): the tray icon appears at the next sign-in"

# ---- The user's start and stop ----
run() { "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'; }
expect() {
  local name=$1 want=$2 got=$3
  [ "$got" = "$want" ] || fail "$name: got \"$got\", want \"$want\""
}
run "$driver" remove VintrelAgent >/dev/null
# Wine's words for ERROR_SERVICE_DOES_NOT_EXIST (1060).
not_installed="service does not exist"
# Wine ends the services when no other program of the prefix runs.
"$wine" "$driver" hold VintrelAgent 120000 </dev/null >/dev/null 2>&1 &
hold_pid=$!
expect "start, not installed" "error: $not_installed" "$(run "$probe" user-start)"
expect "stop, not installed" "error: $not_installed" "$(run "$probe" user-stop)"
winprobe=$(run winepath -w "$probe")
expect "install" installed "$(run "$driver" install VintrelAgent "\"$winprobe\" service")"
expect "stop, stopped" ok "$(run "$probe" user-stop)"
expect "start" ok "$(run "$probe" user-start)"
expect "running after the start" running "$(run "$driver" wait VintrelAgent running 1000)"
expect "start, running" ok "$(run "$probe" user-start)"
expect "stop" ok "$(run "$probe" user-stop)"
expect "stopped after the stop" stopped "$(run "$driver" wait VintrelAgent stopped 1000)"
expect "remove" removed "$(run "$driver" remove VintrelAgent)"
kill "$hold_pid" 2>/dev/null
hold_pid=

# ---- The payload, written out by a program that carries it ----
mkdir -p "$folder_unix"
rm -f "$folder_unix"/* "$drive_c/shell-ready.txt"
"$wine" "$probe" place "$program" </dev/null
status=$?
if [ "$embedded" = "-" ]; then
  [ $status -eq 1 ] || fail "a build without a payload wrote one out (exit $status)"
else
  [ $status -eq 0 ] || fail "place: exit $status"
  cmp "$folder_unix/vintrel-agent-tray.exe" "$embedded" || fail "the payload written out differs from $embedded"
fi
# The starts below run the test program, whatever this build carries.
cp "$test_payload" "$folder_unix/vintrel-agent-tray.exe"

read_result() {
  local i
  for i in $(seq 1 60); do
    [ -s "$result_unix" ] && break
    sleep 0.25
  done
  tr -d '\r' <"$result_unix" 2>/dev/null
}

# start_case NAME EXPECTED [wine arguments before the probe...]
start_case() {
  local name=$1 want=$2
  shift 2
  rm -f "$result_unix" "$marker"
  "$wine" "$@" "$probe" start "$program" "$result" </dev/null >/dev/null 2>&1
  local got
  got=$(read_result)
  [ "$got" = "$want" ] || fail "$name: got \"$got\", want \"$want\""
}

# No display at all.
unset DISPLAY
start_case "no display" "$no_desktop"
[ -e "$marker" ] && fail "no display: the program ran"

# Xvfb on a display it picks, and Wine's explorer desktop on it.
display_file=$work/display
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
xvfb_pid=$!
for i in $(seq 1 40); do
  [ -s "$display_file" ] && break
  sleep 0.25
done
[ -s "$display_file" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$display_file")
"$wine" explorer /desktop=shell,800x600 >/dev/null 2>&1 &
sleep 3

start_case "explorer's desktop" "$no_desktop" explorer /desktop=shell,800x600
sleep 1
[ -e "$marker" ] && fail "explorer's desktop: the program ran"

# A shell window, owned by the probe standing in for the shell.
"$wine" explorer /desktop=shell,800x600 "$probe" shell 30 'C:\shell-ready.txt' >/dev/null 2>&1 &
for i in $(seq 1 80); do
  [ -s "$drive_c/shell-ready.txt" ] && break
  sleep 0.25
done
[ -s "$drive_c/shell-ready.txt" ] || fail "the stand-in shell didn't start"
start_case "a shell" "ok" explorer /desktop=shell,800x600
for i in $(seq 1 40); do
  [ -s "$marker" ] && break
  sleep 0.25
done
if [ ! -s "$marker" ]; then
  fail "a shell: the program left no marker"
else
  ran=$(tr -d '\r' <"$marker")
  for want in "exe=$program" "cwd=$folder" "cmdline=\"$program\""; do
    grep -qxF -- "$want" <<<"$ran" || fail "a shell: no line $want in: $ran"
  done
fi

if [ $failures -ne 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "session: all passed"
