#!/usr/bin/env bash
# DLL planting: copies of DLLs that announce themselves are put beside the agent (and the
# tray program), in a folder on the search path and in the current folder, and Wine is
# told to prefer such copies over its own. A control program that loads them the plain
# way takes them; the agent's commands (version, status, pair, run, and update as far as
# refusing a release whose signature doesn't match) never load any of them.
#
# Usage: planting_test.sh PREFIX AGENT CONTROL DLL_DIR DEVDASH TRAY "NAMES"
set -u
prefix=$1
agent_built=$2
control_built=$3
dll_dir=$4
devdash=$5
tray_built=$6
names=$7
work=$(mktemp -d)
. "$(dirname "$0")/../devdash_lib.sh"
need_devdash

overrides=$(echo $names | tr ' ' ',')
. "$(dirname "$0")/../wine_lib.sh"
use_wine_prefix "$prefix" "$overrides=n,b;mscoree,mshtml="
# Z: is the Unix root in every Wine prefix.
winpath() { echo "Z:$1" | tr '/' '\\'; }

agent_pid=
cleanup() {
  [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

app=$work/app
searched=$work/path
current=$work/current
bare=$work/bare
mkdir -p "$app" "$searched" "$current" "$bare"
for d in "$app" "$searched" "$current"; do cp "$dll_dir"/*.dll "$d"/; done
cp "$agent_built" "$app/vintrel-agent.exe"
[ -n "$tray_built" ] && cp "$tray_built" "$app/vintrel-agent-tray.exe"
cp "$control_built" "$bare/control.exe"
cp "$control_built" "$app/control.exe"
log=$work/loaded.txt
export PLANTED_LOG
PLANTED_LOG=$(winpath "$log")
export WINEPATH
WINEPATH=$(winpath "$searched")

# loaded_from DIR: the planted DLLs the log says were loaded from DIR, sorted.
loaded_from() {
  [ -f "$log" ] || return 0
  # (awk -v would read the backslashes as escapes)
  tr -d '\r' <"$log" | DIR="$(winpath "$1")\\" \
    awk 'index(tolower($0), tolower(ENVIRON["DIR"])) { print $1 }' | sort -u | tr '\n' ' '
}
all=$(echo $names | tr ' ' '\n' | sort | tr '\n' ' ')

# The control: beside the program every name is taken; from the current folder and the
# search path, every name that Wine's system folder doesn't already hold (nvml).
(cd "$bare" && "$wine" "$app/control.exe" $names >/dev/null 2>&1)
got=$(loaded_from "$app")
[ "$got" = "$all" ] && ok "the control loads every planted DLL beside it" ||
  fail "the control loaded beside it: '$got', wanted '$all'"
rm -f "$log"
(cd "$current" && "$wine" "$bare/control.exe" nvml >/dev/null 2>&1)
got=$(loaded_from "$current")
[ "$got" = "nvml " ] && ok "the control loads nvml.dll from the current folder" ||
  fail "the control loaded from the current folder: '$got'"
rm -f "$log"
(cd "$bare" && "$wine" "$bare/control.exe" nvml >/dev/null 2>&1)
got=$(loaded_from "$searched")
[ "$got" = "nvml " ] && ok "the control loads nvml.dll from the search path" ||
  fail "the control loaded from the search path: '$got'"
rm -f "$log"

# check WHAT: nothing planted was loaded by WHAT.
check() {
  if [ -s "$log" ]; then
    fail "$1 loaded planted DLLs: $(tr -d '\r' <"$log" | tr '\n' ';')"
    rm -f "$log"
  else
    ok "$1 loaded no planted DLL"
  fi
}
agent() { (cd "$current" && "$wine" "$app/vintrel-agent.exe" "$@" </dev/null >"$work/out" 2>"$work/err"); }

agent version
check version

# A newer release whose signature doesn't match: update downloads it and runs the whole
# signature check (libsodium's hashing and curve arithmetic) before refusing it.
mkdir -p "$work/releases/v99.0.0"
cp "$control_built" "$work/releases/v99.0.0/vintrel-agent.exe"
head -c 64 /dev/zero >"$work/releases/v99.0.0/vintrel-agent.exe.sig"
start_devdash --releases "$work/releases"
export VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent
export VINTREL_AGENT_CONFIG
VINTREL_AGENT_CONFIG=$(winpath "$work/config.json")
agent status
check "status (not paired)"
code=$(ctl POST codes '{}' | jq -r .code)
agent pair --allow-http --ollama off --comfy off "$dash" "$code"
[ -s "$work/config.json" ] || fail "pairing failed: $(cat "$work/err")"
check pair
agent status
check status

(cd "$current" && exec "$wine" "$app/vintrel-agent.exe" run </dev/null >"$work/out" 2>"$work/err") &
agent_pid=$!
id=$(ctl GET pcs | jq -r '.[0].id')
wait_reports "$id" 1 30 || fail "run sent no report: $(cat "$work/err")"
kill -INT "$agent_pid"
wait "$agent_pid"
agent_pid=
check run

agent update
grep -qF "signature doesn't match" "$work/err" ||
  fail "update didn't get as far as the signature: $(cat "$work/out" "$work/err")"
check update

if [ -n "$tray_built" ]; then
  (cd "$current" && timeout 20 "$wine" "$app/vintrel-agent-tray.exe" </dev/null >/dev/null 2>&1)
  check "the tray program"
fi

if [ $failures -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
