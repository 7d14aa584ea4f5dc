#!/usr/bin/env bash
# `vintrel-agent run` as a user runs it, reporting to devdash: without a configuration
# it refuses; paired, it reports at the pace devdash asks, and Ctrl+C during a report
# ends it with the "stopping" report. With "faults" it goes through a dashboard that
# answers garbage, rotates the token, and vanishes and comes back. With "journal"
# (natively) it runs as systemd runs it: logging to the journal, stopped by SIGTERM.
# Usage: run_test.sh RUNNER AGENT DEVDASH [faults|journal]   (RUNNER: the Wine wrapper, or "")
set -u
runner=$1
agent=$2
devdash=$3
mode=${4:-}
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

# The agent's own name for a file of the test's.
agent_path() {
  if [ -n "$runner" ]; then
    "$runner" winepath -w "$1" 2>/dev/null | tr -d '\r'
  else
    echo "$1"
  fi
}

# start_agent CONFIG: `run` in the background, reading that configuration.
start_agent() {
  if [ -n "$runner" ]; then
    VINTREL_AGENT_CONFIG="$1" "$runner" "$agent" run </dev/null >"$work/out" 2>"$work/err" &
  else
    VINTREL_AGENT_CONFIG="$1" "$agent" run </dev/null >"$work/out" 2>"$work/err" &
  fi
  agent_pid=$!
}

# interrupt_agent: Ctrl+C (SIGINT reaches a program under Wine as the console's), then
# waits for the end. Sets $agent_status and $stop_ms.
interrupt_agent() {
  local t0
  t0=$(now_ms)
  kill -INT "$agent_pid"
  wait "$agent_pid"
  agent_status=$?
  stop_ms=$(($(now_ms) - t0))
  agent_pid=
}

alive() { [ -n "$agent_pid" ] && kill -0 "$agent_pid" 2>/dev/null; }

# The log lines without their time of day, each checked to have one.
log_lines() {
  local bad
  bad=$(grep -cvE '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] ' "$work/err")
  [ "$bad" = 0 ] || fail "$bad log lines without the time of day: $(cat "$work/err")"
  sed -E 's/^[0-9:]{8} //' "$work/err"
}

# expect_clean_stop: Ctrl+C gave exit status 0, "Stopped." last, the stopping report.
expect_clean_stop() {
  [ "$agent_status" = 0 ] || fail "exit status $agent_status after Ctrl+C"
  [ "$stop_ms" -lt 8000 ] || fail "took $stop_ms ms to stop"
  [ "$(log_lines | tail -1)" = "Stopped." ] || fail "last line: $(tail -1 "$work/err")"
  [ "$(pc_field 1 lastState)" = stopping ] || fail "last state $(pc_field 1 lastState)"
  [ ! -s "$work/out" ] || fail "standard output: $(cat "$work/out")"
}

start_devdash --interval 2

if [ "$mode" = journal ]; then
  # As systemd runs it: standard error is the journal's stream, named in JOURNAL_STREAM,
  # and SIGTERM stops it. The reports carry this machine's own readings.
  token=$(pair e2e-pc)
  config_json "$token" "Lab PC" >"$work/config.json"
  : >"$work/err"
  stream=$(stat -c '%d:%i' "$work/err")
  JOURNAL_STREAM=$stream VINTREL_AGENT_CONFIG="$work/config.json" "$agent" run \
    </dev/null >"$work/out" 2>>"$work/err" &
  agent_pid=$!
  wait_reports 1 2 30 || fail "no reports"
  ctl GET pcs/1/report >"$work/report.json"
  host=$(jq -r .report.host.hostname "$work/report.json")
  [ "$host" = "$(hostname)" ] || fail "host name $host, want $(hostname)"
  mem=$(jq -r .report.host.memTotalBytes "$work/report.json")
  [ "$mem" = "$(free -b | awk '/^Mem:/ {print $2}')" ] || fail "memory $mem"
  [ "$(jq -r '.report.host.uptimeSeconds > 0 and .report.host.cpuPercent != null' \
      "$work/report.json")" = true ] || fail "no uptime or load: $(cat "$work/report.json")"
  ok "this machine's readings"
  # SIGTERM while a report waits for its answer: the stopping report, exit status 0.
  ctl POST answers '{"endpoint":"report","stallSeconds":60}' >/dev/null
  wait_until 15 script_taken || fail "the stalled report never came"
  t0=$(now_ms)
  kill -TERM "$agent_pid"
  wait "$agent_pid"
  agent_status=$?
  stop_ms=$(($(now_ms) - t0))
  agent_pid=
  [ "$agent_status" = 0 ] || fail "exit status $agent_status after SIGTERM"
  [ "$stop_ms" -lt 8000 ] || fail "took $stop_ms ms to stop"
  [ "$(pc_field 1 lastState)" = stopping ] || fail "last state $(pc_field 1 lastState)"
  grep -v '^<4>warning: No GPU readings: ' "$work/err" >"$work/rest"
  printf '<6>Vintrel agent 0.3.0 reporting to %s as "Lab PC".\n<6>Reporting every 2 s.\n<6>Stopped.\n' "$dash" >"$work/want"
  if cmp -s "$work/rest" "$work/want"; then ok "journal lines"; else fail "log: $(cat "$work/err")"; fi
  [ "$failures" = 0 ] && ok "SIGTERM with the journal"
  exit $((failures > 0))
fi

if [ "$mode" != faults ]; then
  # Not paired: the error, exit status 1, and nothing sent.
  start_agent "$(agent_path "$work/missing.json")"
  wait "$agent_pid"
  status=$?
  agent_pid=
  printf 'error: this PC isn'"'"'t paired yet: run vintrel-agent pair <dashboard> <code> first\n' \
    >"$work/want"
  if [ "$status" = 1 ] && cmp -s "$work/err" "$work/want" && [ ! -s "$work/out" ]; then
    ok "not paired"
  else
    fail "not paired: exit status $status, standard error: $(cat "$work/err")"
  fi
  [ "$(ctl GET requests | jq .total)" = 0 ] || fail "something was sent while not paired"
fi

token=$(pair e2e-pc)
config_json "$token" "Lab PC" >"$work/config.json"
start_agent "$(agent_path "$work/config.json")"

if [ "$mode" != faults ]; then
  # The pace devdash asks: 2 s, then 3 s once it says so, timed from report to report.
  stamps=()
  for n in 1 2 3 4; do
    wait_reports 1 $n 30 || fail "report $n didn't arrive"
    stamps+=("$(now_ms)")
  done
  for i in 1 2; do
    gap=$((stamps[i + 1] - stamps[i]))
    if [ $gap -ge 1500 ] && [ $gap -le 4000 ]; then ok "2 s apart ($gap ms)"; else fail "gap $gap ms, want 2 s"; fi
  done
  ctl POST pcs/1 '{"intervalSeconds":3}' >/dev/null
  wait_reports 1 6 30 || fail "reports stopped"
  t0=$(now_ms)
  wait_reports 1 7 30 || fail "reports stopped"
  gap=$(($(now_ms) - t0))
  if [ $gap -ge 2500 ] && [ $gap -le 5000 ]; then ok "3 s apart ($gap ms)"; else fail "gap $gap ms, want 3 s"; fi
  [ "$(pc_field 1 intervalSeconds)" = 3 ] || fail "interval not changed"

  # Ctrl+C while a report waits for an answer: it is given up, the stopping report goes.
  ctl POST answers '{"endpoint":"report","stallSeconds":60}' >/dev/null
  wait_until 15 script_taken || fail "the stalled report never came"
  interrupt_agent
  expect_clean_stop
  log_lines >"$work/lines"
  grep -v '^warning: No GPU readings: ' "$work/lines" >"$work/rest"
  printf 'Vintrel agent 0.3.0 reporting to %s as "Lab PC".\nReporting every 2 s.\nStopped.\n' "$dash" >"$work/want"
  if cmp -s "$work/rest" "$work/want"; then ok "log lines"; else fail "log: $(cat "$work/err")"; fi
  [ "$failures" = 0 ] && ok "Ctrl+C during a report"
  exit $((failures > 0))
fi

# Faults. The loop backs off and comes back by itself, and never exits meanwhile.
wait_reports 1 1 30 || fail "no first report"
# Garbage three times: the third failure in a row is logged once, the next success too.
ctl POST answers '{"endpoint":"report","garbage":true,"times":3}' >/dev/null
before=$(pc_field 1 reports)
wait_reports 1 $((before + 1)) 40 || fail "reports didn't come back after garbage"
log_lines >"$work/lines"
want_warn="warning: Can't reach the dashboard at $dash: that address answered, but not as the dashboard: is it the right one?"
[ "$(grep -cxF "$want_warn" "$work/lines")" = 1 ] || fail "garbage warning: $(cat "$work/lines")"
[ "$(grep -cxF "Reporting to the dashboard again." "$work/lines")" = 1 ] || fail "no recovery line"
alive || fail "the agent exited"

# A new pairing of this PC revokes the old token; the agent takes the new one from its
# file at the next refusal.
new_token=$(pair e2e-pc '{"pc":1}')
config_json "$new_token" "Lab PC" >"$work/config.next" && mv "$work/config.next" "$work/config.json"
before=$(pc_field 1 reports)
wait_reports 1 $((before + 2)) 30 || fail "reports didn't go on with the new token"
grep -qxF "Using the token from pairing again." <(log_lines) || fail "no token line: $(cat "$work/err")"
alive || fail "the agent exited"

# The dashboard vanishes and comes back on the same port, its state kept.
stop_devdash
sleep 3
alive || fail "the agent exited while the dashboard was away"
start_devdash --interval 2
before=$(pc_field 1 reports)
wait_reports 1 $((before + 1)) 30 || fail "reports didn't come back with the dashboard"

interrupt_agent
expect_clean_stop
[ "$failures" = 0 ] && ok "garbage, a new token, a dashboard away and back"
exit $((failures > 0))
