#!/usr/bin/env bash
# status of vintrel-agent.exe under Wine, in a Wine prefix of its own, against devdash
# (the dashboard, and the release server through its folder of local releases) and local
# Ollama and ComfyUI peers. Every line is checked exactly apart from the host's own
# figures (its name, OS and processor load), which are checked by their shape.
#
#   paired, everything answering (a newer release is offered; an equal one is up to date)
#   the release server down
#   servers not watched
#   servers watched but not answering
#   no GPU readings (Wine lists no GPU, so every case shows that line)
#   a release server peer with each of its answers: newer, equal and older releases,
#   none yet, a failure, a web page, a pre-release, a redirect to another host, and
#   an answer that crawls, which the check gives up on after its 10 s
#
# Usage: status_test.sh AGENT DRIVER PEER RELEASE_PEER DEVDASH PREFIX
set -u
agent=$1
driver=$2
peer=$3
release_peer=$4
devdash=$5
prefix=$6
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

export LC_ALL=C.UTF-8
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
name=VintrelAgent

config_dir=$WINEPREFIX/drive_c/ProgramData/VintrelAgent
config=$config_dir/config.json

peer_pids=()
cleanup() {
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  local p
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

agent() {
  "$wine" "$agent" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
held() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# start_peer KIND: a local server peer on a free loopback port; sets $peer_port.
start_peer() {
  local try file
  for try in $(seq 20); do
    peer_port=$((20000 + RANDOM % 40000))
    held $peer_port && continue
    file=$work/peer-$peer_port
    "$wine" "$peer" "$1" "$peer_port" 600 >"$file" 2>/dev/null &
    local pid=$!
    wait_until 60 grep -q . "$file" || { kill $pid 2>/dev/null; continue; }
    if grep -q listening "$file"; then
      peer_pids+=($pid)
      return 0
    fi
  done
  echo "couldn't start the $1 peer"
  exit 1
}
stop_peers() {
  local p
  for p in "${peer_pids[@]}"; do
    kill "$p" 2>/dev/null
    wait "$p" 2>/dev/null
  done
  peer_pids=()
}

# expect_screen WHAT WANT: the agent succeeded, wrote nothing to standard error, and its
# screen is WANT, where the line "HOST" stands for the host line, checked by its shape.
expect_screen() {
  # The load is a figure: the second gathering's difference to the first.
  local host_re='^  [^ ]+ · ([^·]+|—) · CPU [0-9]+%$'
  local got_host want_line
  got_host=$(sed -n '/^Reading now:$/{n;p;q}' <<<"$out")
  local got=${out/"$got_host"/HOST}
  if [ "$status" = 0 ] && [ -z "$err" ] && [ "$got" = "$2" ] && [[ "$got_host" =~ $host_re ]]; then
    ok "$1"
  else
    fail "$1: status $status, err: $err, out:"$'\n'"$out"$'\n'"wanted:"$'\n'"$2"
  fi
}

rm -rf "$config_dir"
"$wine" "$driver" remove "$name" >/dev/null 2>&1

# Releases as devdash serves them from a folder: assets need only exist for the check.
mkdir -p "$work/releases/v0.4.0"
printf 'MZ' >"$work/releases/v0.4.0/vintrel-agent.exe"
head -c 64 /dev/zero >"$work/releases/v0.4.0/vintrel-agent.exe.sig"
start_devdash --interval 2 --releases "$work/releases"
export VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent

start_peer ollama
ollama=http://127.0.0.1:$peer_port
start_peer comfy
comfy=http://127.0.0.1:$peer_port

# ---- Not paired: only the error ----
agent status
if [ "$status" = 1 ] && [ -z "$out" ] && [[ "$err" == "error: this PC isn't paired yet"* ]]; then
  ok "not paired: only the error"
else
  fail "not paired: status $status, out: $out, err: $err"
fi

code=$(ctl POST codes '{"name":"Lab PC"}' | jq -r .code)
agent pair --allow-http --ollama "$ollama" --comfy "$comfy" "$dash" "$code"
[ "$status" = 0 ] || fail "pairing failed: $err"
cp "$config" "$work/before"
# agent_requests: how many requests reached the dashboard's agent endpoints (the release
# API that devdash also serves doesn't count).
agent_requests() { ctl GET requests | jq '[.requests[] | select(.path | startswith("/api/agents"))] | length'; }
requests_before=$(agent_requests)

# Wine has no NVIDIA driver and its gdi32 lacks the WDDM adapter list, so every screen
# says why there are no GPU readings, and has no GPU line.
no_gpu="  No GPU readings: NVIDIA: no NVIDIA driver (nvml.dll not found); Windows: Windows lists no GPU (couldn't find D3DKMTEnumAdapters2: procedure not found)"
settings="Dashboard: $dash
Name there: Lab PC
Ollama: $ollama
ComfyUI: $comfy"

# ---- Paired, everything answering, a newer release, the service registered ----
[ "$("$wine" "$driver" install "$name" "\"$(winpath "$agent")\" run" 2>/dev/null | tr -d '\r')" = installed ] ||
  fail "couldn't register the service"
began=$(now_ms)
agent status
took=$(($(now_ms) - began))
[ $took -ge 1000 ] && ok "the two gatherings are a second apart (status took $took ms)" ||
  fail "status took $took ms: less than the second between the gatherings"
expect_screen "paired, everything answering, a newer release" "$settings
Service: stopped
Reports: none now (the service is stopped).
Version: 0.3.0 (0.4.0 is available: vintrel-agent update)

Reading now:
HOST
$no_gpu
  Ollama 0.5.7: 2 models loaded
  ComfyUI 0.3.10: 0 running, 0 waiting"
cmp -s "$work/before" "$config" && ok "status left the configuration as it was" ||
  fail "status changed the configuration"
[ "$(agent_requests)" = "$requests_before" ] &&
  ok "status sent nothing to the dashboard" || fail "status reached the dashboard"
"$wine" "$driver" remove "$name" >/dev/null 2>&1

# ---- The latest release is the running version ----
mv "$work/releases/v0.4.0" "$work/releases/v0.3.0"
agent status
expect_screen "the latest release is the running one" "$settings
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0 (up to date)

Reading now:
HOST
$no_gpu
  Ollama 0.5.7: 2 models loaded
  ComfyUI 0.3.10: 0 running, 0 waiting"

# ---- The release server down ----
down_port=$dash_port
stop_devdash
VINTREL_TEST_RELEASE_REPO=http://127.0.0.1:$down_port/vintrel/vintrel-agent agent status
expect_screen "the release server down: the checker's error in the version line" "$settings
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0 (couldn't check for updates: GET \"http://127.0.0.1:$down_port/api/v1/repos/vintrel/vintrel-agent/releases/latest\": connection refused)

Reading now:
HOST
$no_gpu
  Ollama 0.5.7: 2 models loaded
  ComfyUI 0.3.10: 0 running, 0 waiting"
start_devdash --interval 2 --releases "$work/releases"

# ---- Servers watched but not answering ----
stop_peers
agent status
expect_screen "servers watched but stopped" "$settings
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0 (up to date)

Reading now:
HOST
$no_gpu
  Ollama: not answering (connection refused)
  ComfyUI: not answering (connection refused)"

# ---- Servers not watched ----
agent config --ollama off --comfy off
[ "$status" = 0 ] || fail "config --ollama off --comfy off: $err"
agent status
expect_screen "servers not watched: no lines for them" "Dashboard: $dash
Name there: Lab PC
Ollama: off
ComfyUI: off
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0 (up to date)

Reading now:
HOST
$no_gpu"

# ---- A release server peer, as Gitea answers and as one that misleads ----
# mode | the version line's note after "Version: 0.3.0"
release_cases=(
  "newer| (0.4.0 is available: vintrel-agent update)"
  "same| (up to date)"
  "older| (up to date)"
  "none| (couldn't check for updates: no release found at @REPO@ (is the repo public?))"
  "error| (couldn't check for updates: Gitea answered HTTP 500)"
  "html| (couldn't check for updates: Gitea's answer wasn't a release)"
  "prerelease| (couldn't check for updates: the latest release, \"v0.5.0\", isn't a version)"
  "away| (couldn't check for updates: GET \"http://localhost:@PORT@/api/v1/repos/vintrel/vintrel-agent/releases/latest?redirected=1\": refused a redirect away from the release's host)"
)
for c in "${release_cases[@]}"; do
  mode=${c%%|*}
  note=${c#*|}
  "$wine" "$release_peer" "$mode" 120 >"$work/release-$mode" 2>/dev/null &
  release_pid=$!
  peer_pids+=($release_pid)
  wait_until 60 grep -q . "$work/release-$mode" || fail "release peer $mode didn't start"
  repo=$(tr -d '\r' <"$work/release-$mode")
  VINTREL_TEST_RELEASE_REPO=$repo agent status
  note=${note//@REPO@/$repo}
  origin=${repo%/vintrel/vintrel-agent}
  note=${note//@PORT@/${origin##*:}}
  expect_screen "release peer, $mode" "Dashboard: $dash
Name there: Lab PC
Ollama: off
ComfyUI: off
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0$note

Reading now:
HOST
$no_gpu"
  kill $release_pid 2>/dev/null
  wait $release_pid 2>/dev/null
done

# An answer that would take over a minute: the check ends at its limit.
"$wine" "$release_peer" slow 120 >"$work/release-slow" 2>/dev/null &
release_pid=$!
peer_pids+=($release_pid)
wait_until 60 grep -q . "$work/release-slow" || fail "release peer slow didn't start"
repo=$(tr -d '\r' <"$work/release-slow")
began=$(now_ms)
VINTREL_TEST_RELEASE_REPO=$repo agent status
took=$(($(now_ms) - began))
expect_screen "a crawling release answer: the limit's error in the version line" "Dashboard: $dash
Name there: Lab PC
Ollama: off
ComfyUI: off
Service: not installed
Reports: none: the service isn't installed.
Version: 0.3.0 (couldn't check for updates: GET \"${repo%/vintrel/vintrel-agent}/api/v1/repos/vintrel/vintrel-agent/releases/latest\": timed out)

Reading now:
HOST
$no_gpu"
if [ $took -ge 10000 ] && [ $took -lt 30000 ]; then
  ok "a crawling release answer is given up on at the limit ($took ms)"
else
  fail "a crawling release answer: status took $took ms"
fi

exit $((failures > 0))
