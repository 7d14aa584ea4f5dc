#!/usr/bin/env bash
# vintrel-agent.exe as a Windows service under Wine's service control manager, in a
# Wine prefix of its own, reporting to devdash. A service never sees a test's
# VINTREL_AGENT_CONFIG, so the configuration sits at the default path.
#
# Wine can't read its event log back (ReadEventLogW fails with 38); it prints each
# ReportEvent on its "eventlog" debug channel instead, from the service's process, whose
# standard error is that of the program that started the prefix's services. So this test
# starts the prefix with a program that only waits, with that channel on, and reads what
# it prints: errors as err:, warnings as warn:, information as trace:.
#
# Usage: service_test.sh AGENT DRIVER DEVDASH PREFIX
set -u
agent=$1
driver=$2
devdash=$3
prefix=$4
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
name=VintrelAgent

hold_pid=
cleanup() {
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

drive() { "$wine" "$driver" "$@" 2>/dev/null | tr -d '\r'; }

# Where the configuration goes. The service looks in the folder its ProgramData names;
# Wine's services get C:\users\Public there, programs started from a shell
# C:\ProgramData, so the file goes to both.
config_dirs=("$WINEPREFIX/drive_c/ProgramData/VintrelAgent" "$WINEPREFIX/drive_c/users/Public/VintrelAgent")
put_config() {
  local d
  for d in "${config_dirs[@]}"; do
    mkdir -p "$d"
    cp "$1" "$d/config.json"
  done
}
remove_config() {
  local d
  for d in "${config_dirs[@]}"; do rm -f "$d/config.json"; done
}

# A fresh server, so that the services start under the channel's settings.
hold_with_event_log "$driver" "$name"

start_devdash --interval 2
winagent=$("$wine" winepath -w "$agent" 2>/dev/null | tr -d '\r')
[ "$(drive install "$name" "\"$winagent\" run")" = installed ] || fail "couldn't install"

# Not paired: the service reaches the dispatcher first and says it is starting, then
# writes "Can't start: " and why to the event log and stops at once.
remove_config
got=$(drive start "$name")
if [ "$got" = started ] && [ "$(drive wait "$name" stopped 10000)" = stopped ]; then
  ok "not paired: started, then stopped by itself"
else
  fail "not paired: StartService said: $got"
fi
want='err Can'"'"'t start: this PC isn'"'"'t paired yet: run vintrel-agent pair <dashboard> <code> first'
wait_until 10 grep -qxF "$want" <(events) || fail "no start error in the event log: $(events)"
[ "$(ctl GET requests | jq .total)" = 0 ] || fail "something was sent while not paired"

# Paired: reports at devdash's pace; Stop ends it with the stopping report within 5 s.
token=$(pair e2e-pc)
config_json "$token" "Lab PC" >"$work/config.json"
put_config "$work/config.json"
[ "$(drive start "$name")" = started ] || fail "couldn't start"
[ "$(drive wait "$name" running 10000)" = running ] || fail "not running"
wait_reports 1 3 30 || fail "no reports from the service"
events >"$work/events"
grep -qxF "trace Vintrel agent 0.3.0 reporting to $dash as \\\"Lab PC\\\"." "$work/events" ||
  fail "no start message in the event log: $(cat "$work/events")"
# Wine has no GPU for the readers, so the loop warns of it, and the warning goes to the
# event log like every other line of the loop.
if grep -q '^warn No GPU readings: ' "$work/events"; then
  ok "the GPU warning went to the event log"
else
  fail "no GPU warning in the event log: $(cat "$work/events")"
fi
got=$(drive stop "$name")
read -r word code ms <<<"$got"
if [ "$word" = stopped ] && [ "$code" = 0 ] && [ "$ms" -le 5000 ]; then
  ok "stopped with exit code 0 after $ms ms"
else
  fail "stop: $got"
fi
[ "$(pc_field 1 lastState)" = stopping ] || fail "no stopping report: $(pc_field 1 lastState)"

# Stop while the dashboard stalls every report: the loop gives the stopping report its
# 3 s and the service still stops within 5 s, having logged that it couldn't tell.
[ "$(drive start "$name")" = started ] || fail "couldn't start again"
before=$(pc_field 1 reports)
wait_reports 1 $((before + 1)) 30 || fail "no reports after the restart"
ctl POST answers '{"endpoint":"report","stallSeconds":60,"times":5}' >/dev/null
wait_until 15 bash -c "[ \"\$(curl -s $dash/control/answers | jq '.[0].times')\" = 4 ]" ||
  fail "the stalled report never came"
got=$(drive stop "$name")
read -r word code ms <<<"$got"
if [ "$word" = stopped ] && [ "$code" = 0 ] && [ "$ms" -le 5000 ]; then
  ok "stopped with the dashboard stalled, exit code 0 after $ms ms"
else
  fail "stop with the dashboard stalled: $got"
fi
wait_until 5 grep -q "^warn Couldn't tell the dashboard the agent is stopping: " <(events) ||
  fail "no warning about the stopping report: $(events)"

exit $((failures > 0))
