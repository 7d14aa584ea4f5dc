# Shared by the end-to-end tests that report to devdash: starting it on a free loopback
# port, pairing through its protocol, asking its control endpoint, and waiting for what
# arrives. Source it after setting $devdash (the program) and $work (a private folder).

# The options as given, or 77 (the tests' "skipped") when there is no devdash to run.
need_devdash() {
  if [ ! -x "$devdash" ]; then
    echo "skipped: no devdash at $devdash (build the native tree first)"
    exit 77
  fi
}

# start_devdash [FLAGS...]: starts devdash with its state in $work/dd.db, on the port
# of an earlier start when there was one. Sets $dash, $dash_port and $dash_pid.
start_devdash() {
  rm -f "$work/dd.port"
  "$devdash" --listen "127.0.0.1:${dash_port:-0}" --db "$work/dd.db" --port-file "$work/dd.port" \
    "$@" >>"$work/dd.log" 2>&1 &
  dash_pid=$!
  local i
  for i in $(seq 200); do
    [ -s "$work/dd.port" ] && break
    sleep 0.05
  done
  if [ ! -s "$work/dd.port" ]; then
    echo "devdash didn't start:"
    cat "$work/dd.log"
    exit 1
  fi
  dash_port=$(cat "$work/dd.port")
  dash="http://127.0.0.1:$dash_port"
}

stop_devdash() {
  [ -n "${dash_pid:-}" ] || return 0
  kill "$dash_pid" 2>/dev/null
  wait "$dash_pid" 2>/dev/null
  dash_pid=
}

# ctl METHOD PATH [JSON]: the control endpoint's answer.
ctl() {
  if [ $# -ge 3 ]; then
    curl -sS --max-time 10 -X "$1" -H 'Content-Type: application/json' -d "$3" "$dash/control/$2"
  else
    curl -sS --max-time 10 -X "$1" "$dash/control/$2"
  fi
}

# pair HOSTNAME [CODE-JSON]: a token from a new pairing code, traded as the agent does.
pair() {
  local code body=${2:-}
  [ -n "$body" ] || body='{}'
  code=$(ctl POST codes "$body" | jq -r .code)
  curl -sS --max-time 10 -X POST -H 'Content-Type: application/json' \
    -d "{\"agentVersion\":\"0.3.0\",\"code\":\"$code\",\"hostname\":\"$1\"}" \
    "$dash/api/agents/pair" | jq -r .token
}

# config_json TOKEN NAME: the agent's configuration for this dashboard, watching nothing.
config_json() {
  jq -n --arg d "$dash" --arg t "$1" --arg n "$2" \
    '{dashboard: $d, token: $t, name: $n, ollama: "", comfy: ""}'
}

# pc_field ID FIELD: one member of a PC as devdash knows it.
pc_field() { ctl GET "pcs/$1" | jq -r ".$2"; }

# The waits below end as soon as what they wait for happens; their limits only say when
# to give up, which isn't what the tests are about. On a machine busy with other work
# Wine's programs start and answer several times slower, so every limit has room:
# VINTREL_WAIT_ROOM times the seconds written (3 unless set).
wait_room=${VINTREL_WAIT_ROOM:-3}

# wait_reports ID N SECONDS: waits until PC ID has N stored reports; false on timeout.
wait_reports() {
  local end=$((SECONDS + $3 * wait_room))
  while [ $SECONDS -lt $end ]; do
    [ "$(pc_field "$1" reports)" -ge "$2" ] 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_until() {
  local end=$((SECONDS + $1 * wait_room))
  shift
  while [ $SECONDS -lt $end ]; do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A scripted answer was taken: the request it answers is in flight.
script_taken() { [ "$(ctl GET answers | jq length)" = 0 ]; }

# now_ms: the time in milliseconds, for measured waits.
now_ms() { date +%s%3N; }

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
ok() { echo "ok: $*"; }
