#!/usr/bin/env bash
# The long run under faults: `vintrel-agent.exe run` under Wine, reporting to devdash at a
# 2 s interval for MINUTES while a fault plan cycles through the dashboard's troubles
# (normal, answering garbage, gone, stalled, 401 with the token rotated in the
# configuration file, 403 paused, 429, 500) and, on a clock of its own, those of the local
# Ollama and ComfyUI servers (normal, slow, huge, no answer, not listening). Every 30 s it
# records the agent's working set, handle count and CPU time; then it interrupts (Ctrl+C)
# the agent and, in a second short run, interrupts fresh agents at random points of each
# dashboard trouble. It prints figures; it does not judge them.
#
#   - memory and handles after the first minute: min, max, slope per 10 min;
#   - CPU per report, against a reference in the same run: min_reader posting the agent's
#     own report with WinHTTP at the same pace to a devdash of its own;
#   - the gaps between consecutive reports against what the reporting loop allows after the
#     answer before each (from devdash's request lines, stamped to the microsecond here);
#   - how long each Ctrl+C took to "Stopped.", and whether the stopping report arrived.
#
# Not run by ctest.
#
# Usage: tests/soak/soak.sh [MINUTES] [--phase SECONDS] [--stops N] [--out DIR]
#                           [--plot FILE] [--windows TREE] [--native TREE] [--no-build]
#   MINUTES     length of the main run (default 30)
#   --phase     length of each dashboard phase (default 90 s; local phases last 2/3 of it)
#   --stops     interruptions in the second run (default 8: one per dashboard trouble;
#               0 skips it)
#   --out       where the records go (default: a new folder under /tmp, kept)
#   --plot      also draw memory and CPU over time into this PNG (needs gnuplot)
#   --windows   the Windows build tree (default build/windows): vintrel-agent.exe,
#               tests/soak/proc_stats.exe, tests/e2e/cost/min_reader.exe
#   --native    the native build tree (default build/native): devdash, tests/soak/soak_peer
#   --no-build  use the trees as they are (otherwise their targets are brought up to date)
set -u
usage() {
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
minutes=30 phase=90 stops=8 out='' plot='' wtree=$root/build/windows ntree=$root/build/native build=1
while [ $# -gt 0 ]; do
  case $1 in
    --phase) phase=$2; shift 2 ;;
    --stops) stops=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --plot) plot=$2; shift 2 ;;
    --windows) wtree=$2; shift 2 ;;
    --native) ntree=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    -h | --help) usage ;;
    [0-9]*) minutes=$1; shift ;;
    *) usage ;;
  esac
done
wtree=$(realpath "$wtree")
ntree=$(realpath "$ntree")
if [ "$build" = 1 ]; then
  cmake --build "$ntree" -j4 --target devdash soak_peer >/dev/null || exit 2
  cmake --build "$wtree" -j4 --target vintrel-agent soak_proc_stats cost_min_reader >/dev/null ||
    exit 2
fi
agent=$wtree/vintrel-agent.exe
probe=$wtree/tests/soak/proc_stats.exe
poster=$wtree/tests/e2e/cost/min_reader.exe
devdash=$ntree/devdash
peer=$ntree/tests/soak/soak_peer
for f in "$agent" "$probe" "$poster" "$devdash" "$peer"; do
  [ -x "$f" ] || { echo "missing $f: build both trees first"; exit 2; }
done
[ -n "$out" ] || out=$(mktemp -d /tmp/soak.XXXXXX)
mkdir -p "$out"
out=$(realpath "$out")
. "$root/tests/e2e/devdash_lib.sh"

export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
prefixes=$wtree/tests/soak/prefixes
for n in agent ref; do
  if [ ! -f "$prefixes/$n/system.reg" ]; then
    mkdir -p "$prefixes"
    (WINEPREFIX=$prefixes/$n "$wine" wineboot -i >/dev/null 2>&1 &&
      WINEPREFIX=$prefixes/$n "$wineserver" -w) &
  fi
done
wait
awine() { WINEPREFIX=$prefixes/agent "$wine" "$@"; }
winpath() { awine winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# Microseconds since 1970, without a fork.
now_us() { echo "${EPOCHREALTIME/./}"; }
# Each line of standard input behind the time it was read.
stamp() { while IFS= read -r l; do printf '%s %s\n' "${EPOCHREALTIME/./}" "$l"; done; }
note() { printf '%s %s\n' "$(now_us)" "$*" >>"$out/plan.log"; }

agent_pid='' ref_pid='' peer_pid='' ref_dash_pid='' sampler_pid='' local_pid=''
cleanup() {
  local p
  for p in "$sampler_pid" "$local_pid" "$agent_pid" "$ref_pid" "$peer_pid"; do
    [ -n "$p" ] && kill -9 "$p" 2>/dev/null
  done
  stop_devdash
  [ -n "$ref_dash_pid" ] && kill "$ref_dash_pid" 2>/dev/null
  wait 2>/dev/null
  for p in agent ref; do WINEPREFIX=$prefixes/$p "$wineserver" -k 2>/dev/null; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# devdash with its request lines stamped into dd.log; on the port of an earlier start.
start_dash() {
  rm -f "$out/dd.port"
  "$devdash" --listen "127.0.0.1:${dash_port:-0}" --db "$out/dd.db" --port-file "$out/dd.port" \
    --interval 2 --keep 20 > >(stamp >>"$out/dd.log") 2>&1 &
  dash_pid=$! # stop_devdash (devdash_lib.sh) ends it
  local i
  for i in $(seq 200); do
    [ -s "$out/dd.port" ] && break
    sleep 0.05
  done
  [ -s "$out/dd.port" ] || { echo "devdash didn't start"; exit 1; }
  dash_port=$(cat "$out/dd.port")
  dash="http://127.0.0.1:$dash_port"
}

# The agent's configuration with this token, watching the soak peers.
write_config() {
  jq -n --arg d "$dash" --arg t "$1" --arg o "http://127.0.0.1:$ollama_port" \
    --arg c "http://127.0.0.1:$comfy_port" \
    '{dashboard: $d, token: $t, name: "Soak PC", ollama: $o, comfy: $c}' >"$out/config.next"
  mv "$out/config.next" "$out/config.json"
}

start_agent() {
  # Started directly (not through a function), so $! is the Windows process itself.
  VINTREL_AGENT_CONFIG=$config_win WINEPREFIX=$prefixes/agent "$wine" "$agent" run </dev/null \
    >>"$out/agent.out" \
    2> >(cat >"$out/agent.err.$1") &
  agent_pid=$!
}

# Report requests devdash has logged (in this file: ref.log for the reference's).
reports_logged() { awk '/ \/api\/agents\/report /{n++} END{print n + 0}' "$out/${1:-dd.log}" 2>/dev/null; }

# interrupt NAME TAG: Ctrl+C to the agent started as NAME; one line to stops.tsv: tag, the
# time of the signal (us), ms to its exit, exit status, whether the last log line is
# "Stopped.", whether the warning about the stopping report was written, and the state
# devdash stored last. soak_figures.sh finds the stopping report in devdash's lines.
interrupt() {
  local name=$1 tag=$2 t0 t1 st last warned state
  t0=$(now_us)
  kill -INT "$agent_pid"
  wait "$agent_pid"
  st=$?
  t1=$(now_us)
  agent_pid=
  sleep 0.3
  last=$(tail -n 1 "$out/agent.err.$name" | sed -E 's/^[0-9:]{8} //')
  warned=$(grep -q "Couldn't tell the dashboard the agent is stopping: " "$out/agent.err.$name" &&
    echo yes || echo no)
  state=$(pc_field 1 lastState 2>/dev/null)
  printf '%s\t%s\t%d\t%s\t%s\t%s\t%s\n' "$tag" "$t0" $(((t1 - t0) / 1000)) "$st" \
    "$([ "$last" = Stopped. ] && echo yes || echo "no: $last")" "$warned" "${state:--}" \
    >>"$out/stops.tsv"
}

# sleep that a signal interrupts at once (the traps run without waiting for it).
nap() {
  sleep "$1" &
  wait $!
}

reports_above() { [ "$(reports_logged)" -gt "$1" ]; }

# The wineserver of the agent's prefix: the one whose folder is named after the prefix.
server_pid() {
  local id p
  id=server-$(stat -c %D "$prefixes/agent")-$(printf %x "$(stat -c %i "$prefixes/agent")")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/cwd" 2>/dev/null | xargs -r basename)" = "$id" ] || continue
    case $(cat "$p/comm" 2>/dev/null) in wineserver*) echo "${p#/proc/}"; return ;; esac
  done
}

hz=$(getconf CLK_TCK)
# proc PID: "CPU_MS RSS_KIB" from Linux's accounting of the process (0 0 when gone).
proc() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo "0 0"; return; }
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  echo "$(((f[11] + f[12]) * 1000 / hz)) $((f[21] * $(getconf PAGESIZE) / 1024))"
}

# Every 30 s: seconds since the start, the Windows view (working set KiB, handles, CPU ms),
# the Linux view (CPU ms, RSS KiB), the wineserver's CPU ms, the reports devdash logged,
# and the reference's CPU ms and its posts.
sampler() {
  local t0=$1 next=$1 w srv
  srv=$(server_pid)
  printf 't_s\tws_kib\thandles\tcpu_ms\tlinux_cpu_ms\trss_kib\tserver_cpu_ms\treports\tref_cpu_ms\tref_posts\n' \
    >"$out/samples.tsv"
  while :; do
    [ -n "$srv" ] || srv=$(server_pid)
    w=$(awine "$probe" vintrel-agent.exe 2>/dev/null | tr -d '\r')
    read -r _ ws h cpu <<<"${w:-0 -1 -1 -1}"
    read -r lcpu rss <<<"$(proc "$agent_pid")"
    read -r scpu _ <<<"$(proc "${srv:-0}")"
    read -r rcpu _ <<<"$(proc "$ref_pid")"
    printf '%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' $((($(now_us) - t0) / 1000000)) "$ws" "$h" \
      "$cpu" "$lcpu" "$rss" "$scpu" "$(reports_logged)" "$rcpu" \
      "$(reports_logged ref.log)" >>"$out/samples.tsv"
    next=$((next + 30000000))
    local wait_us=$((next - $(now_us)))
    [ $wait_us -gt 0 ] && sleep "$(printf '%d.%06d' $((wait_us / 1000000)) $((wait_us % 1000000)))"
  done
}

# The local servers' plan, on its own clock: each mode for SECONDS, in turn. At each
# change, the agent's CPU ms (Linux) and the reports so far go to local.tsv.
local_plan() {
  local modes=(normal slow huge none gone) i=0 cpu
  while :; do
    read -r cpu _ <<<"$(proc "$agent_pid")"
    printf '%s\t%s\t%s\n' "$(now_us)" "$cpu" "$(reports_logged)" >>"$out/local.tsv"
    echo "${modes[i % 5]}" >"$out/mode.next" && mv "$out/mode.next" "$out/mode"
    note "local ${modes[i % 5]}"
    sleep "$1"
    i=$((i + 1))
  done
}

kinds=(normal garbage gone stall token paused limited error)
new_token='' active=''
# fault_on KIND / fault_off: the dashboard's trouble begins / the one begun ends.
fault_on() {
  active=$1
  note "dash $1 on"
  case $1 in
    garbage) ctl POST answers '{"endpoint":"report","garbage":true,"times":100000}' >/dev/null ;;
    stall)
      ctl POST answers '{"endpoint":"report","stallSeconds":15,"status":503,"times":100000}' \
        >/dev/null
      ;;
    limited)
      ctl POST answers \
        '{"endpoint":"report","status":429,"error":"slow down","headers":{"Retry-After":"30"},"times":100000}' \
        >/dev/null
      ;;
    error)
      ctl POST answers '{"endpoint":"report","status":500,"error":"it broke","times":100000}' \
        >/dev/null
      ;;
    paused) ctl POST pcs/1 '{"paused":true}' >/dev/null ;;
    token)
      # The PC is paired again: its old token is revoked; the file gets the new one later.
      new_token=$(pair soak-pc '{"pc":1}')
      note "dash token rotated"
      ;;
    gone)
      stop_devdash
      note "dash gone"
      ;;
  esac
}
fault_off() {
  [ -n "$active" ] || return 0
  case $active in
    garbage | stall | limited | error) ctl DELETE answers >/dev/null ;;
    paused) ctl POST pcs/1 '{"paused":false}' >/dev/null ;;
    token)
      if [ -n "$new_token" ]; then
        write_config "$new_token"
        note "dash token file"
        new_token=
      fi
      ;;
    gone)
      start_dash
      note "dash back"
      ;;
  esac
  note "dash $active off"
  active=
}

# ---- The main run ----
: >"$out/plan.log"
: >"$out/stops.tsv"
: >"$out/local.tsv"
echo normal >"$out/mode"
"$peer" "$out/mode" "$out/peer.port" >>"$out/peer.log" 2>&1 &
peer_pid=$!
for i in $(seq 100); do [ -s "$out/peer.port" ] && break; sleep 0.05; done
read -r ollama_port comfy_port <"$out/peer.port" || { echo "the soak peer didn't start"; exit 1; }
start_dash
token=$(pair soak-pc)
write_config "$token"
config_win=$(winpath "$out/config.json")

# The reference: a devdash of its own (scripted answers are for everyone's reports).
"$devdash" --listen 127.0.0.1:0 --db "$out/ref.db" --port-file "$out/ref.port" --interval 2 \
  --keep 20 > >(stamp >>"$out/ref.log") 2>&1 &
ref_dash_pid=$!
for i in $(seq 200); do [ -s "$out/ref.port" ] && break; sleep 0.05; done
ref_port=$(cat "$out/ref.port")
ref_token=$(dash=http://127.0.0.1:$ref_port pair ref-pc)

echo "records in $out; main run of $minutes min, phases of $phase s"
start_agent main
t_start=$(now_us)
note "start"
wait_until 60 reports_above 0 || { echo "no first report"; exit 1; }
ctl GET pcs/1/report | jq -c .report >"$out/body.json"
WINEPREFIX=$prefixes/ref "$wine" "$poster" "$ref_port" "$ref_token" \
  "$(WINEPREFIX=$prefixes/ref "$wine" winepath -w "$out/body.json" 2>/dev/null | tr -d '\r')" \
  2000 >/dev/null 2>&1 &
ref_pid=$!
sampler "$t_start" &
sampler_pid=$!
local_plan $((phase * 2 / 3)) &
local_pid=$!

end_us=$((t_start + minutes * 60000000))
k=0
while [ $((end_us - $(now_us))) -gt 5000000 ]; do
  kind=${kinds[k % ${#kinds[@]}]}
  fault_on "$kind"
  left=$(((end_us - $(now_us)) / 1000000))
  len=$((phase < left ? phase : left))
  if [ "$kind" = token ]; then
    # 401 with the old token still in the file first; then the file gets the new one.
    nap $((len / 3))
    write_config "$new_token"
    note "dash token file"
    new_token=
    nap $((len - len / 3))
  else
    nap "$len"
  fi
  [ "$(now_us)" -lt "$end_us" ] && fault_off
  k=$((k + 1))
done
kill -9 "$sampler_pid" "$local_pid" 2>/dev/null
wait "$sampler_pid" "$local_pid" 2>/dev/null
sampler_pid='' local_pid=''
read -r cpu _ <<<"$(proc "$agent_pid")"
printf '%s\t%s\t%s\n' "$(now_us)" "$cpu" "$(reports_logged)" >>"$out/local.tsv"
note "main interrupt (dash ${active:-normal}, local $(cat "$out/mode"))"
interrupt main "main:${active:-normal}:$(cat "$out/mode")"
note "main stopped"
kill -9 "$ref_pid" 2>/dev/null
wait "$ref_pid" 2>/dev/null
ref_pid=
fault_off

# ---- Ctrl+C at random points of each trouble ----
mapfile -t order < <(printf '%s\n' "${kinds[@]}" | shuf)
lmodes=(normal slow huge none gone)
for ((s = 0; s < stops; s++)); do
  kind=${order[s % ${#order[@]}]}
  lmode=${lmodes[RANDOM % 5]}
  echo "$lmode" >"$out/mode"
  start_agent "stop$s"
  before=$(reports_logged)
  wait_until 60 reports_above "$before" || echo "stop $s: no first report"
  fault_on "$kind"
  at=$((2 + RANDOM % (phase / 3)))
  note "stop$s $kind local $lmode after $at s"
  nap "$at"
  interrupt "stop$s" "stop$s:$kind:$lmode:${at}s"
  fault_off
done
echo normal >"$out/mode"

# ---- Figures ----
"$here/soak_figures.sh" "$out" | tee "$out/figures.txt"
if [ -n "$plot" ]; then "$here/soak_plot.sh" "$out" "$plot"; fi
