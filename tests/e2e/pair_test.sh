#!/usr/bin/env bash
# pair and config of vintrel-agent.exe under Wine, in a Wine prefix of their own (the
# default configuration path, the registry key for the tray program and the service are
# the test's), against devdash over plain HTTP on loopback.
#
#   main   pairing with a code devdash issued; the configuration and the registry values;
#          config and config --ollama off; bad addresses and dashboards that refuse,
#          redirect, stall or send no token, each leaving the earlier file as it was;
#          the service restarted after pairing; Query's states.
#   probe  Ollama and ComfyUI peers on their real well-known ports: found there, or not
#          watched when another program answers there. Skipped when a port is taken.
#
# Usage: pair_test.sh MODE AGENT DRIVER STATE PEER DEVDASH PREFIX
set -u
mode=$1
agent=$2
driver=$3
state_probe=$4
peer=$5
devdash=$6
prefix=$7
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

# Arguments reach the program as UTF-8 only under a UTF-8 locale.
export LC_ALL=C.UTF-8
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
name=VintrelAgent
key='HKLM\SOFTWARE\VintrelAgent'

config_dir=$WINEPREFIX/drive_c/ProgramData/VintrelAgent
config=$config_dir/config.json

peer_pids=()
hold_pid=
cleanup() {
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  local p
  for p in "${peer_pids[@]}" $hold_pid; do kill "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

# agent ARGS...: runs the agent; its output in $out and $err (line ends as on Linux), its
# exit status in $status.
agent() {
  "$wine" "$agent" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

# reg_value NAME: a value of the tray program's key, or nothing.
reg_value() {
  "$wine" reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_SZ *//p"
}

# The whole of HKEY_LOCAL_MACHINE\SOFTWARE as text, to look for what must not be there.
reg_dump() {
  "$wine" reg export 'HKLM\SOFTWARE' "$(winpath "$work/software.reg")" /y >/dev/null 2>&1
  iconv -f UTF-16LE -t UTF-8 "$work/software.reg" 2>/dev/null
}

winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# new_code [JSON]: a pairing code from devdash.
new_code() {
  local body=${1:-}
  [ -n "$body" ] || body='{}'
  ctl POST codes "$body" | jq -r .code
}

# expect_out WHAT TEXT: the agent succeeded and wrote exactly TEXT.
expect_out() {
  if [ "$status" = 0 ] && [ "$out" = "$2" ] && [ -z "$err" ]; then
    ok "$1"
  else
    fail "$1: status $status, out:"$'\n'"$out"$'\n'"err: $err"$'\n'"wanted:"$'\n'"$2"
  fi
}

# expect_refused WHAT ERROR [prefix]: exit status 1, the error line (or its beginning),
# and the configuration file exactly as it was in $work/before.
expect_refused() {
  local matched=no
  if [ "${3:-}" = prefix ]; then
    [[ "$err" == "$2"* ]] && matched=yes
  else
    [ "$err" = "$2" ] && matched=yes
  fi
  if [ "$status" = 1 ] && [ $matched = yes ] && cmp -s "$work/before" "$config"; then
    ok "$1"
  else
    fail "$1: status $status, err: $err (wanted: $2), file unchanged: $(cmp -s "$work/before" "$config" && echo yes || echo no)"
  fi
}

# start_peer KIND PORT: a local server peer on a well-known port; false when the port is
# taken.
start_peer() {
  local file=$work/peer-$2
  "$wine" "$peer" "$1" "$2" 600 >"$file" 2>/dev/null &
  peer_pids+=($!)
  wait_until 60 grep -q . "$file" || return 1
  grep -q listening "$file"
}
stop_peers() {
  local p
  for p in "${peer_pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  peer_pids=()
}

# held PORT: whether a program listens on 127.0.0.1:PORT.
held() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A clean start: no configuration, no registry key, no service.
rm -rf "$config_dir" "$WINEPREFIX/drive_c/users/Public/VintrelAgent"
"$wine" reg delete "$key" /f >/dev/null 2>&1
"$wine" "$driver" remove "$name" >/dev/null 2>&1

start_devdash --interval 2
paired_line='Paired: this PC is "Lab PC" on the dashboard.'
not_installed='Now start it as a service: .\vintrel-agent.exe install'

if [ "$mode" = probe ]; then
  for port in 11434 8188 8000; do
    if held $port; then
      echo "skipped: another program holds 127.0.0.1:$port, which the probe test needs"
      exit 77
    fi
  done
  if ! start_peer ollama 11434 || ! start_peer comfy 8000; then
    echo "skipped: a well-known port was taken while the peers started"
    exit 77
  fi
  agent pair --allow-http "$dash" "$(new_code '{"name":"Lab PC"}')"
  expect_out "found on the well-known ports, ComfyUI only on :8000" \
    "Ollama: found at http://127.0.0.1:11434, so it's watched.
ComfyUI: found at http://127.0.0.1:8000, so it's watched.
$paired_line
$not_installed"
  [ "$(jq -r '.ollama + " " + .comfy' "$config")" = "http://127.0.0.1:11434 http://127.0.0.1:8000" ] ||
    fail "the configuration doesn't watch them: $(cat "$config")"

  # Another program on the well-known ports: not watched, and pairing goes on.
  stop_peers
  rm -f "$config"
  if ! start_peer other 11434 || ! start_peer other 8188 || ! start_peer comfy 8000; then
    echo "skipped: a well-known port was taken while the peers started"
    exit 77
  fi
  agent pair --allow-http "$dash" "$(new_code '{"name":"Den"}')"
  expect_out "a web page on 11434 and 8188 isn't watched; pairing goes on" \
    "Ollama: not answering on http://127.0.0.1:11434, so it isn't watched.
ComfyUI: found at http://127.0.0.1:8000, so it's watched.
Paired: this PC is \"Den\" on the dashboard.
If Ollama runs on this PC, start it, then run vintrel-agent config --ollama http://127.0.0.1:11434
$not_installed"
  [ "$(jq -r '.ollama + "|" + .comfy' "$config")" = "|http://127.0.0.1:8000" ] ||
    fail "the configuration: $(cat "$config")"
  exit $((failures > 0))
fi

# ---- Pairing with a code devdash issued, typed in lower case among odd white space ----
code=$(new_code '{"name":"Lab PC"}')
lower=$(tr 'A-Z' 'a-z' <<<"$code")
printf -v typed '\t %s\u00a0-\r\n%s \n' "${lower%%-*}" "${lower#*-}"
agent pair --allow-http --ollama http://127.0.0.1:11434/ "$dash/some/page" "$typed" --comfy http://127.0.0.1:8000
expect_out "paired, with no service installed" \
  "Ollama: watched at http://127.0.0.1:11434.
ComfyUI: watched at http://127.0.0.1:8000.
$paired_line
$not_installed"
token=$(jq -r .token "$config")
want=$(jq -n --arg d "$dash" --arg t "$token" \
  '{dashboard: $d, token: $t, name: "Lab PC", ollama: "http://127.0.0.1:11434", comfy: "http://127.0.0.1:8000"}')
if [[ "$token" == dd_* ]] && [ "$(jq -S . "$config")" = "$(jq -S . <<<"$want")" ]; then
  ok "the configuration holds the token, the name and both servers"
else
  fail "the configuration: $(cat "$config")"
fi
[ "$(pc_field 1 hostname)" != "" ] || fail "no host name reached the dashboard"
[ "$(reg_value Dashboard)" = "$dash" ] && [ "$(reg_value Name)" = "Lab PC" ] &&
  ok "the registry holds the address and the name" ||
  fail "registry: Dashboard=$(reg_value Dashboard) Name=$(reg_value Name)"
if reg_dump | grep -qF "${token##*_}"; then
  fail "the token's secret is in the registry"
elif [ -n "$(reg_dump)" ]; then
  ok "the token isn't in the registry"
else
  fail "couldn't read the registry back"
fi

# ---- config ----
agent config
expect_out "config prints the four lines" "Dashboard: $dash
Name there: Lab PC
Ollama: http://127.0.0.1:11434
ComfyUI: http://127.0.0.1:8000"
cp "$config" "$work/before"
agent config --ollama off
expect_out "config --ollama off" "Ollama: not watched.
ComfyUI: watched at http://127.0.0.1:8000."
if sed 's|"ollama": "http://127.0.0.1:11434"|"ollama": ""|' "$work/before" | cmp -s - "$config"; then
  ok "config --ollama off changed only the Ollama address"
else
  fail "config --ollama off changed more: $(diff "$work/before" "$config")"
fi

# ---- Bad input: the message, exit status 1, and the earlier file as it was ----
cp "$config" "$work/before"
requests_before=$(ctl GET requests | jq .total)
hostport=${dash#http://}
example='give it like https://dashboard.example.com'
agent pair --allow-http "$hostport" CODE
expect_refused "no scheme" "error: \"$hostport\" isn't the dashboard's address: $example"
agent pair --allow-http "http//$hostport" CODE
expect_refused "a scheme without its colon" "error: \"http//$hostport\" isn't the dashboard's address: $example"
agent pair "https://" CODE
expect_refused "no host" "error: \"https://\" isn't the dashboard's address: $example"
agent pair --allow-http "ftp://$hostport" CODE
expect_refused "another scheme" "error: \"ftp://$hostport\" isn't the dashboard's address: $example"
agent pair --allow-http "http://[::1" CODE
expect_refused "a broken host" "error: \"http://[::1\" isn't the dashboard's address: $example"
agent pair --allow-http "http://lab:s3cret@$hostport" CODE
expect_refused "user information" "error: the dashboard's address can't hold a name or password"
[[ "$err" != *s3cret* ]] || fail "the password was shown"
agent pair "$dash" CODE
expect_refused "http without --allow-http" \
  "error: $hostport is http, so the PC's token would cross the network unencrypted: use the dashboard's https address (or add --allow-http if you mean it)"
agent pair --allow-http "$dash" CODE
expect_refused "a code of another form" \
  "error: \"CODE\" isn't a pairing code: the dashboard's AI machines › Add a PC gives one like ABCD-1234"
agent pair --allow-http "$dash"
expect_refused "no code" \
  "error: give the dashboard's address and the pairing code: vintrel-agent pair https://dashboard.example.com ABCD-1234"
[ "$(ctl GET requests | jq .total)" = "$requests_before" ] &&
  ok "nothing reached the dashboard" || fail "a refused address still reached the dashboard"

# The dashboard's own refusal comes back as it is; the rest name the address.
ctl POST answers '{"endpoint":"pair","status":400,"error":"unknown or expired code"}' >/dev/null
agent pair --allow-http --ollama off "$dash" "$(new_code)"
expect_refused "a refusal with a message" "error: the dashboard answered 400: unknown or expired code"
agent pair --allow-http --ollama off "$dash" ZZZZ-9999
expect_refused "a code devdash never issued" "error: the dashboard answered 4" prefix
ctl POST answers '{"endpoint":"pair","redirect":"https://elsewhere.example/","status":308}' >/dev/null
agent pair --allow-http --ollama off "$dash/x" "$(new_code)"
expect_refused "a redirect" \
  "error: couldn't reach the dashboard at $dash: the dashboard sent the agent to https://elsewhere.example/: pair it with that address instead"
ctl POST answers '{"endpoint":"pair","status":200,"json":{"name":"Lab PC","intervalSeconds":10}}' >/dev/null
agent pair --allow-http --ollama off "$dash" "$(new_code)"
expect_refused "no token" "error: couldn't reach the dashboard at $dash: the dashboard didn't send a token"
ctl POST answers '{"endpoint":"pair","stallSeconds":30}' >/dev/null
began=$SECONDS
agent pair --allow-http --ollama off "$dash" "$(new_code)"
expect_refused "a dashboard that doesn't answer" "error: couldn't reach the dashboard at $dash: " prefix
[ $((SECONDS - began)) -lt 25 ] || fail "the stalled pairing took $((SECONDS - began)) s"
ctl DELETE answers >/dev/null
[ "$(reg_value Name)" = "Lab PC" ] || fail "a refused pairing changed the registry"

# ---- With the service installed: pairing restarts it ----
# The service's ProgramData is C:\users\Public under Wine, so it finds the file through a
# link to the folder pair writes.
ln -s ../../ProgramData/VintrelAgent "$WINEPREFIX/drive_c/users/Public/VintrelAgent"
"$wine" "$driver" hold "$name" 600000 >/dev/null 2>&1 &
hold_pid=$!
drive() { "$wine" "$driver" "$@" 2>/dev/null | tr -d '\r'; }
service_state() { "$wine" "$state_probe" 2>/dev/null | tr -d '\r'; }

[ "$(service_state)" = "not installed no" ] && ok "Query: not installed" ||
  fail "Query before install: $(service_state)"
[ "$(drive install "$name" "\"$(winpath "$agent")\" run")" = installed ] || fail "couldn't install"
[ "$(service_state)" = "stopped yes" ] && ok "Query: registered and stopped" ||
  fail "Query, registered: $(service_state)"
[ "$(drive start "$name")" = started ] || fail "couldn't start the service"
[ "$(drive wait "$name" running 15000)" = running ] || fail "the service isn't running"
[ "$(service_state)" = "running yes" ] && ok "Query: running" || fail "Query, running: $(service_state)"
wait_reports 1 1 30 || fail "no report from the service"

# A code for a new PC: the old token stays good, so only a restart makes the service
# report as the new one, and the stop sends PC 1 its stopping report.
agent pair --allow-http --ollama off "$dash" "$(new_code '{"name":"Studio"}')"
expect_out "pairing restarted the running service" 'Ollama: not watched.
Paired: this PC is "Studio" on the dashboard.
The service restarted with the new token.'
[ "$(service_state)" = "running yes" ] || fail "not running after the restart: $(service_state)"
[ "$(pc_field 1 lastState)" = stopping ] && ok "the old process sent its stopping report" ||
  fail "PC 1's last state: $(pc_field 1 lastState)"
new_pc=$(ctl GET pcs | jq '[.[] | select(.name == "Studio")][0].id')
wait_reports "$new_pc" 1 30 && ok "the restarted service reports with the new token" ||
  fail "no report with the new token"
[ "$(reg_value Name)" = Studio ] || fail "the registry wasn't updated: $(reg_value Name)"

# Stopped: the restart starts it.
drive stop "$name" >/dev/null
[ "$(service_state)" = "stopped yes" ] && ok "Query: stopped" || fail "Query, stopped: $(service_state)"
agent pair --allow-http --ollama off "$dash" "$(new_code '{"name":"Attic"}')"
expect_out "pairing started the stopped service" 'Ollama: not watched.
Paired: this PC is "Attic" on the dashboard.
The service restarted with the new token.'
[ "$(service_state)" = "running yes" ] || fail "not running after pairing: $(service_state)"

drive remove "$name" >/dev/null
[ "$(service_state)" = "not installed no" ] && ok "Query: removed" || fail "Query, removed: $(service_state)"

exit $((failures > 0))
