#!/usr/bin/env bash
# The PC's token appears nowhere but in the configuration file. vintrel-agent.exe pairs
# with devdash under Wine, in a prefix of its own, with its service installed (so pair
# restarts it); then `run` meets a dashboard that refuses (400, 401, 403, 429, 500),
# answers garbage, stalls and goes away, and the service reports and logs to the event
# log. Every text the agent gave is then searched for the token's secret: standard
# output and error of each command, the status screen, what the service passed to
# ReportEventW (Wine prints it on its "eventlog" channel, see service_test.sh), the
# registry (HKLM\SOFTWARE, HKCU, the service's key, and the prefix's registry files),
# every file of the prefix, and the command line of every process seen while the test
# ran (the pairing code may be on a command line; the token never is).
#
# Usage: secrets_test.sh AGENT DRIVER DEVDASH PREFIX
set -u
agent=$1
driver=$2
devdash=$3
prefix=$4
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

. "$(dirname "$0")/wine_lib.sh"
export LC_ALL=C.UTF-8
name=VintrelAgent
use_wine_prefix "$prefix"

# What the agent wrote, one file per source, all in $texts (searched at the end).
texts=$work/texts
mkdir -p "$texts"
hold_pid=
watch_pid=
agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  [ -n "$watch_pid" ] && kill "$watch_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

drive() { "$wine" "$driver" "$@" 2>/dev/null | tr -d '\r'; }
new_code() { ctl POST codes "$1" | jq -r .code; }
winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# agent NAME ARGS...: runs a command of the agent; its output kept as NAME.out and
# NAME.err, its exit status in $status.
agent() {
  local n=$1
  shift
  "$wine" "$agent" "$@" >"$texts/$n.out" 2>"$texts/$n.err"
  status=$?
}

# Every process's command line, 20 times a second, while the test runs: those that
# name the agent or a devdash token ("dd_") are kept, to be searched at the end.
watch_command_lines() {
  set +x
  while :; do
    grep -a -h -F -e dd_ -e vintrel-agent /proc/[0-9]*/cmdline 2>/dev/null | tr '\0' ' '
    sleep 0.05
  done >>"$texts/cmdlines"
}

# The file the service reads is the one pair writes: Wine's services get C:\users\Public
# as ProgramData, programs started from a shell C:\ProgramData, so one folder is a link
# to the other.
config_dir=$WINEPREFIX/drive_c/ProgramData/VintrelAgent
service_dir=$WINEPREFIX/drive_c/users/Public/VintrelAgent

# A clean start: no configuration, no registry key, no service; a fresh server whose services print the
# event log on the "eventlog" channel.
rm -rf "$config_dir" "$service_dir"
"$wine" reg delete 'HKLM\SOFTWARE\VintrelAgent' /f >/dev/null 2>&1
mkdir -p "$config_dir"
ln -s "$config_dir" "$service_dir"
"$wine" "$driver" remove "$name" >/dev/null 2>&1
fresh_wineserver
WINEDEBUG=err+eventlog,warn+eventlog,trace+eventlog "$wine" "$driver" hold "$name" 600000 \
  >/dev/null 2>"$texts/wine.err" &
hold_pid=$!
wait_until 60 grep -q "starting Event Log Service" "$texts/wine.err" ||
  fail "the prefix's services didn't start"
watch_command_lines &
watch_pid=$!

start_devdash --interval 2
winagent=$(winpath "$agent")
[ "$(drive install "$name" "\"$winagent\" run")" = installed ] || fail "couldn't install"

# Pairing: the code on the command line, the token only in the file. A used code is
# refused first, so pair's error path runs too.
code=$(new_code '{"name":"Lab PC"}')
agent pair pair --allow-http "$dash" "$code"
[ "$status" = 0 ] || fail "pair: status $status: $(cat "$texts/pair.err")"
agent pair-again pair --allow-http "$dash" "$code"
[ "$status" = 1 ] || fail "pairing twice with one code: status $status"
# pair restarted the service with the new token; it waits stopped until the console's
# runs are done, so that they alone meet the scripted answers.
grep -qF "The service restarted with the new token." "$texts/pair.out" ||
  fail "pair didn't restart the service: $(cat "$texts/pair.out" "$texts/pair.err")"
drive stop "$name" >/dev/null
token=$(jq -r .token "$config_dir/config.json" 2>/dev/null)
secret=${token##*_}
if [ ${#secret} -ge 32 ]; then
  ok "paired; the token is in the file"
else
  fail "no token in $config_dir/config.json: $(cat "$config_dir/config.json" 2>&1)"
  exit 1
fi

export VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent
agent status status
[ "$status" = 0 ] || fail "status: status $status: $(cat "$texts/status.err")"
[ -s "$texts/status.out" ] || fail "status wrote nothing: $(cat "$texts/status.err")"
agent config config
[ "$status" = 0 ] || fail "config: status $status: $(cat "$texts/config.err")"

# run_with NAME WAIT-FOR ANSWERS: `run` from the console with these scripted answers to
# its reports, until a log line holds WAIT-FOR, then Ctrl+C.
run_with() {
  local n=$1 want=$2
  ctl DELETE answers >/dev/null
  [ -n "$3" ] && ctl POST answers "$3" >/dev/null
  "$wine" "$agent" run </dev/null >"$texts/$n.out" 2>"$texts/$n.err" &
  agent_pid=$!
  wait_until 30 grep -qF "$want" "$texts/$n.err" ||
    fail "$n: no \"$want\" in: $(cat "$texts/$n.err"), requests: $(ctl GET requests | jq -c '[.requests[] | [.at, .path, .status]]')"
  kill -INT "$agent_pid"
  wait "$agent_pid"
  agent_pid=
}

run_with bad-request 'invalid report' \
  '{"endpoint":"report","status":400,"error":"invalid report","issues":["gpus[0].name"]}'
run_with unauthorized "doesn't know this PC's token" '{"endpoint":"report","status":401}'
run_with paused "paused on the dashboard" \
  '{"endpoint":"report","status":403,"error":"this PC is paused"}'
run_with rate-limited "slow down" \
  '{"endpoint":"report","status":429,"error":"slow down","headers":{"Retry-After":"30"}}'
run_with failing "Can't reach the dashboard" \
  '[{"endpoint":"report","status":500,"body":"<html>down</html>","contentType":"text/html"},
    {"endpoint":"report","garbage":true},
    {"endpoint":"report","status":502,"error":"bad gateway","times":2}]'
# A stalled report given up at Ctrl+C, the stopping report refused.
ctl DELETE answers >/dev/null
ctl POST answers '[{"endpoint":"report","stallSeconds":60},{"endpoint":"report","status":500}]' \
  >/dev/null
"$wine" "$agent" run </dev/null >"$texts/stalled.out" 2>"$texts/stalled.err" &
agent_pid=$!
wait_until 30 script_taken || fail "the stalled report never came"
kill -INT "$agent_pid"
wait "$agent_pid"
agent_pid=
# The dashboard gone: the connection refused, three times in a row.
stop_devdash
"$wine" "$agent" run </dev/null >"$texts/gone.out" 2>"$texts/gone.err" &
agent_pid=$!
wait_until 40 grep -qF "Can't reach the dashboard" "$texts/gone.err" ||
  fail "gone: $(cat "$texts/gone.err")"
kill -INT "$agent_pid"
wait "$agent_pid"
agent_pid=
start_devdash --interval 2
agent status-gone status

# The service, as pair left it but started anew: reports, refusals logged to the event
# log, then stopped.
[ "$(drive start "$name")" = started ] || fail "couldn't start the service"
before=$(pc_field 1 reports)
wait_reports 1 $((before + 2)) 30 || fail "no reports from the service"
ctl POST answers '[{"endpoint":"report","status":400,"error":"invalid report"},
                   {"endpoint":"report","status":401}]' >/dev/null
wait_until 20 grep -q "eventlog:ReportEventW L\"The dashboard doesn't know" "$texts/wine.err" ||
  fail "no refusal in the event log: $(grep eventlog "$texts/wine.err")"
drive stop "$name" >/dev/null
grep -q 'eventlog:ReportEventW' "$texts/wine.err" || fail "nothing reached the event log"

# The registry as text, and the command lines seen.
for k in 'HKLM\SOFTWARE' 'HKCU' 'HKLM\SYSTEM\CurrentControlSet\Services'; do
  f=$work/$(echo "$k" | tr '\\' _).reg
  "$wine" reg export "$k" "$(winpath "$f")" /y >/dev/null 2>&1 || fail "couldn't export $k"
  iconv -f UTF-16LE -t UTF-8 "$f" >"$texts/$(basename "$f").txt" 2>/dev/null
done
grep -q "VintrelAgent" "$texts/HKLM_SYSTEM_CurrentControlSet_Services.reg.txt" ||
  fail "the service's key wasn't exported"
kill "$watch_pid" 2>/dev/null
wait "$watch_pid" 2>/dev/null
watch_pid=
# The server writes the registry files as it ends.
kill "$hold_pid" 2>/dev/null
wait "$hold_pid" 2>/dev/null
hold_pid=
fresh_wineserver

# The search: the token's secret nowhere but in the file (grep -r does not follow the
# link, so the file is found once).
leaks=$(grep -rlaF "$secret" "$texts" "$WINEPREFIX" 2>/dev/null | grep -vxF "$config_dir/config.json")
if [ -z "$leaks" ]; then
  ok "the token is in no log line, error, status screen, event, registry value, file or command line"
else
  for f in $leaks; do fail "the token is in $f: $(grep -aF "$secret" "$f" | head -3)"; done
fi
# The search finds what is there: the token in the file, the code on pair's command line.
grep -qF "$secret" "$config_dir/config.json" || fail "the search can't find the token in the file"
grep -qF -- "$code" "$texts/cmdlines" || fail "pair's command line wasn't seen"
for n in bad-request unauthorized paused rate-limited failing stalled gone; do
  grep -q "Stopped\." "$texts/$n.err" || fail "$n: no Stopped. line: $(cat "$texts/$n.err")"
done
exit $((failures > 0))
