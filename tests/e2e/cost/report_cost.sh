#!/usr/bin/env bash
# What the agent costs while it reports, against the cheapest program that does the same
# job, all side by side in one run against one devdash:
#   - vintrel-agent run, under Wine and natively (with the stand-ins of the Windows readers);
#   - min_reader, the reference: one thread making the same requests in the same order at
#     the same pace (synchronous WinHTTP under Wine, a libcurl easy handle natively) and
#     posting the same body (the agent's own first report);
#   - sleeper, a program that only sleeps: what a process costs by doing nothing (under
#     Wine, what its prefix's wineserver and Wine's own processes cost at idle).
# With --servers, the agents watch a local Ollama and ComfyUI (demopeers, which answer as
# the real servers do: at once, keeping idle connections) and the reference reads them
# too: the six GETs of the readers before each post. Without it, nothing is watched and
# the reference only posts.
#
# Each Windows program runs in a Wine prefix of its own, and each program and each
# wineserver in a cgroup of its own, so every figure is that program's exact CPU time
# (threads and child processes that ended included, in nanoseconds, not in ticks). The
# idle share is taken out: the sleeper's own CPU, and its wineserver's, over the same
# window. Figures per report, from report FIRST to the last: the program's CPU, its
# wineserver's, and both; private memory (RssAnon; under Wine, PrivateUsage reads 0) at
# FIRST and at the last; the peak resident set; threads. Min and median over the runs.
#
# Not run by ctest: each run takes about REPORTS x INTERVAL plus a minute. It needs to
# make cgroups (cgroup v1's cpuacct, or cgroup v2), which takes root.
#
# Usage: tests/e2e/cost/report_cost.sh [--servers] [--interval SECONDS] WINDOWS_TREE
#          NATIVE_TREE [RUNS] [REPORTS]
#   WINDOWS_TREE  the Windows build (cmake --preset windows; cmake --build --preset windows)
#   NATIVE_TREE   a native build without sanitizers, which also gives devdash and demopeers:
#                   cmake -B build/perf -G Ninja -DCMAKE_BUILD_TYPE=Release
#                   cmake --build build/perf
#   --interval    the pace the dashboard asks for (default 2); RUNS (default 3); REPORTS
#                 (default 100 at 2 s, 12 at a longer pace)
set -u
usage() {
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
servers=0
interval=2
while [ $# -gt 0 ]; do
  case $1 in
    --servers) servers=1; shift ;;
    --interval) [ $# -ge 2 ] || usage; interval=$2; shift 2 ;;
    --*) usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
[[ $interval =~ ^[0-9]+$ ]] && [ "$interval" -ge 2 ] || { echo "the interval is 2 s or more"; exit 2; }
win=$(realpath "$1")
nat=$(realpath "$2")
runs=${3:-3}
if [ "$interval" -le 2 ]; then reports=${4:-100}; else reports=${4:-12}; fi
# The first reports cost more (the first look at everything, connections made): the
# window starts after them.
first=$((reports / 10))
[ $first -ge 2 ] || first=2
[ "$reports" -gt $first ] || { echo "REPORTS must be more than $first"; exit 2; }
devdash=$nat/devdash
peers=$nat/demopeers
work=$(mktemp -d)
. "$(dirname "$0")/../devdash_lib.sh"
need_devdash
for f in "$win/vintrel-agent.exe" "$win/tests/e2e/cost/min_reader.exe" \
  "$win/tests/e2e/cost/sleeper.exe" "$nat/vintrel-agent" "$nat/tests/e2e/cost/min_reader" \
  "$nat/tests/e2e/cost/sleeper"; do
  [ -x "$f" ] || { echo "missing $f: build both trees first"; exit 2; }
done
[ $servers = 0 ] || [ -x "$peers" ] || { echo "missing $peers: build the native tree first"; exit 2; }

# A cgroup per program: cgroup v1's cpuacct counts nanoseconds, v2's cpu.stat microseconds.
if [ -w /sys/fs/cgroup/cpuacct ] && [ -f /sys/fs/cgroup/cpuacct/cpuacct.usage ]; then
  cgroot=/sys/fs/cgroup/cpuacct/vintrel-cost-$$
  cg_ns() { cat "$cgroot/$1/cpuacct.usage"; }
elif [ -w /sys/fs/cgroup ] && [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroot=/sys/fs/cgroup/vintrel-cost-$$
  cg_ns() { awk '$1 == "usage_usec" {print $2 * 1000}' "$cgroot/$1/cpu.stat"; }
elif [ -w /sys/fs/cgroup/unified ] && [ -f /sys/fs/cgroup/unified/cgroup.controllers ]; then
  cgroot=/sys/fs/cgroup/unified/vintrel-cost-$$
  cg_ns() { awk '$1 == "usage_usec" {print $2 * 1000}' "$cgroot/$1/cpu.stat"; }
else
  echo "can't make a cgroup (cgroup v1's cpuacct or cgroup v2, writable): run as root"
  exit 2
fi
groups=(agent-win ref-win sleep-win ws-agent ws-ref ws-sleep agent-nat ref-nat sleep-nat)
mkdir -p "$cgroot" || exit 2
for g in "${groups[@]}"; do mkdir -p "$cgroot/$g" || exit 2; done
# in_group GROUP COMMAND...: runs COMMAND in GROUP, in the background; $! is its pid.
in_group() {
  local g=$1
  shift
  (echo "$BASHPID" >"$cgroot/$g/cgroup.procs" && exec "$@") &
}

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
prefixes=$win/tests/e2e/cost/prefixes
names=(agent-win ref-win sleep-win agent-nat ref-nat sleep-nat)
declare -A pid
peers_pid=

stop_all() {
  local n
  for n in "${names[@]}"; do
    if [ -n "${pid[$n]:-}" ]; then
      kill -9 "${pid[$n]}" 2>/dev/null
      wait "${pid[$n]}" 2>/dev/null
    fi
    pid[$n]=
  done
  for n in agent ref sleep; do WINEPREFIX=$prefixes/$n "$wineserver" -k 2>/dev/null; done
  if [ -n "$peers_pid" ]; then
    kill "$peers_pid" 2>/dev/null
    wait "$peers_pid" 2>/dev/null
    peers_pid=
  fi
  stop_devdash
  wait 2>/dev/null
}
remove_groups() {
  local g i
  for i in $(seq 50); do
    for g in "${groups[@]}"; do [ ! -d "$cgroot/$g" ] || rmdir "$cgroot/$g" 2>/dev/null; done
    rmdir "$cgroot" 2>/dev/null && return
    sleep 0.1
  done
}
trap 'stop_all; remove_groups; rm -rf "$work"' EXIT

# A prefix for each Windows program, made once.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
for n in agent ref sleep; do
  if [ ! -f "$prefixes/$n/system.reg" ]; then
    mkdir -p "$prefixes"
    (WINEPREFIX=$prefixes/$n "$wine" wineboot -i >/dev/null 2>&1 &&
      WINEPREFIX=$prefixes/$n "$wineserver" -w) &
  fi
done
wait

# The wineserver of a prefix, found by the prefix in its environment.
server_of() {
  local p
  for p in $(pgrep wineserver); do
    if { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then
      echo "$p"
      return
    fi
  done
}

# Starts the wineserver of prefix $1 in its own group, and waits until it listens, so
# that the program started next doesn't start one of its own in the program's group.
# (Wine's other processes of the prefix, such as services.exe, are started by the first
# program, in its group: the sleeper's take their idle share out.)
start_server() {
  local n=$1 i s
  WINEPREFIX=$prefixes/$n "$wineserver" -k 2>/dev/null
  in_group "ws-$n" env WINEPREFIX="$prefixes/$n" "$wineserver" -f -p
  for i in $(seq 200); do
    s=$(server_of "$prefixes/$n")
    # It works in its own folder, where it makes its socket.
    if [ -n "$s" ] && [ -S "/proc/$s/cwd/socket" ] && grep -qx "$s" "$cgroot/ws-$n/cgroup.procs"; then
      return 0
    fi
    sleep 0.05
  done
  echo "the wineserver of $n didn't start"
  exit 1
}

# sample PID: "RSS_KB ANON_KB HWM_KB THREADS" from the process's own accounting.
sample() {
  awk '/^VmRSS:/{r=$2} /^RssAnon:/{a=$2} /^VmHWM:/{h=$2} /^Threads:/{t=$2}
    END{print r+0, a+0, h+0, t+0}' "/proc/$1/status" 2>/dev/null || echo "0 0 0 0"
}
# usage: "T_NS PROG WS SLEEP SLEEP_WS" for program $1: now, its group's CPU and its
# wineserver's, and those of the idle sleeper on the same side (nanoseconds).
usage_of() {
  local t=$(date +%s%N)
  case $1 in
    agent-win | ref-win)
      local s=${1%-win}
      echo "$t $(cg_ns "$1") $(cg_ns "ws-$s") $(cg_ns sleep-win) $(cg_ns ws-sleep)"
      ;;
    *) echo "$t $(cg_ns "$1") 0 $(cg_ns sleep-nat) 0" ;;
  esac
}

# A file's name for a Windows program, through the Z: drive a prefix maps to /: asking
# winepath would start Wine's processes of the prefix outside the program's group.
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

run_once() {
  local r=$1 n
  rm -f "$work/dd.db"
  dash_port=
  start_devdash --interval "$interval"
  local oport=0 cport=0 watch=()
  if [ $servers = 1 ]; then
    rm -f "$work/peers.port"
    "$peers" --port-file "$work/peers.port" >>"$work/peers.log" 2>&1 &
    peers_pid=$!
    wait_until 20 test -s "$work/peers.port" || { echo "demopeers didn't start"; exit 1; }
    oport=$(jq -r .ollama "$work/peers.port")
    cport=$(jq -r .comfy "$work/peers.port")
    watch=("$oport" "$cport")
  fi
  local t_aw t_rw t_an t_rn
  t_aw=$(pair agent-win)
  t_rw=$(pair ref-win)
  t_an=$(pair agent-nat)
  t_rn=$(pair ref-nat)
  for n in agent-win agent-nat; do
    local tok=$t_aw
    [ $n = agent-nat ] && tok=$t_an
    if [ $servers = 1 ]; then
      config_json "$tok" $n | jq --arg o "http://127.0.0.1:$oport" --arg c "http://127.0.0.1:$cport" \
        '.ollama = $o | .comfy = $c' >"$work/$n.json"
    else
      config_json "$tok" $n >"$work/$n.json"
    fi
  done
  local seconds=$(((reports + 10) * interval + 300))

  for n in agent ref sleep; do start_server $n; done
  in_group agent-win env WINEPREFIX="$prefixes/agent" \
    VINTREL_AGENT_CONFIG="$(winpath "$work/agent-win.json")" \
    "$wine" "$win/vintrel-agent.exe" run </dev/null >/dev/null 2>"$work/agent-win.log"
  pid[agent-win]=$!
  in_group agent-nat env VINTREL_AGENT_CONFIG="$work/agent-nat.json" "$nat/vintrel-agent" run \
    </dev/null >/dev/null 2>"$work/agent-nat.log"
  pid[agent-nat]=$!
  in_group sleep-win env WINEPREFIX="$prefixes/sleep" "$wine" "$win/tests/e2e/cost/sleeper.exe" \
    $seconds
  pid[sleep-win]=$!
  in_group sleep-nat "$nat/tests/e2e/cost/sleeper" $seconds
  pid[sleep-nat]=$!

  # The references post the agents' own first reports.
  wait_reports 1 1 90 || { echo "the Windows agent sent nothing"; cat "$work/agent-win.log"; exit 1; }
  wait_reports 3 1 90 || { echo "the native agent sent nothing"; cat "$work/agent-nat.log"; exit 1; }
  ctl GET pcs/1/report | jq -c .report >"$work/body-win.json"
  ctl GET pcs/3/report | jq -c .report >"$work/body-nat.json"
  if [ $servers = 1 ] && [ "$(jq -r '.ollama.reachable and .comfy.reachable' "$work/body-win.json")" != true ]; then
    echo "the Windows agent didn't reach the local servers:"
    jq -c '{ollama: .ollama.error, comfy: .comfy.error}' "$work/body-win.json"
    exit 1
  fi
  in_group ref-win env WINEPREFIX="$prefixes/ref" "$wine" "$win/tests/e2e/cost/min_reader.exe" \
    "$dash_port" "$t_rw" "$(winpath "$work/body-win.json")" $((interval * 1000)) "${watch[@]}"
  pid[ref-win]=$!
  in_group ref-nat "$nat/tests/e2e/cost/min_reader" "$dash_port" "$t_rn" "$work/body-nat.json" \
    $((interval * 1000)) "${watch[@]}"
  pid[ref-nat]=$!

  # Samples at report `first` and at the last of each PC (1 agent-win, 2 ref-win,
  # 3 agent-nat, 4 ref-nat), with the idle sleeper of its side at the same instant.
  declare -A at1 atN
  local -A pcOf=([agent-win]=1 [ref-win]=2 [agent-nat]=3 [ref-nat]=4)
  local end=$((SECONDS + (reports + 10) * interval * 3 / 2 + 120)) counts c done=0
  while [ $done -lt 4 ] && [ $SECONDS -lt $end ]; do
    counts=$(ctl GET pcs | jq -r '.[] | "\(.id) \(.reports)"')
    for n in agent-win ref-win agent-nat ref-nat; do
      c=$(awk -v id="${pcOf[$n]}" '$1 == id {print $2}' <<<"$counts")
      [ -n "$c" ] || continue
      if [ -z "${at1[$n]:-}" ] && [ "$c" -ge $first ]; then
        at1[$n]="$c $(usage_of $n) $(sample "${pid[$n]}")"
      fi
      if [ -z "${atN[$n]:-}" ] && [ "$c" -ge "$reports" ]; then
        atN[$n]="$c $(usage_of $n) $(sample "${pid[$n]}")"
        done=$((done + 1))
      fi
    done
    sleep 0.1
  done
  [ $done -eq 4 ] || { echo "run $r: not every program reached $reports reports"; exit 1; }
  # Every wineserver must still be the one in its own group.
  for n in agent ref sleep; do
    local s
    s=$(server_of "$prefixes/$n")
    grep -qx "${s:-none}" "$cgroot/ws-$n/cgroup.procs" ||
      { echo "run $r: the wineserver of $n isn't the one measured"; exit 1; }
  done

  # One line per program: name, run, CPU ms per report (program, wineserver; idle share
  # out), private KiB at `first` and at the last, peak and resident KiB, threads.
  for n in agent-win ref-win agent-nat ref-nat; do
    read -r c1 t1 p1 w1 s1 sw1 _ anon1 _ _ <<<"${at1[$n]}"
    read -r c2 t2 p2 w2 s2 sw2 rss2 anon2 hwm2 thr2 <<<"${atN[$n]}"
    awk -v n="$n" -v r="$r" -v span=$((c2 - c1)) -v p=$((p2 - p1)) -v w=$((w2 - w1)) \
      -v s=$((s2 - s1)) -v sw=$((sw2 - sw1)) -v a1="$anon1" -v a2="$anon2" -v hwm="$hwm2" \
      -v rss="$rss2" -v t="$thr2" 'BEGIN{
        if (span < 1) span = 1
        printf "%s %d %.3f %.3f %d %d %d %d %d %.3f %.3f\n", n, r, (p - s) / span / 1e6,
          (w - sw) / span / 1e6, a1, a2, hwm, rss, t, s / span / 1e6, sw / span / 1e6
      }'
  done >>"$work/figures"

  kill -INT "${pid[agent-win]}" "${pid[agent-nat]}" 2>/dev/null
  wait "${pid[agent-win]}" "${pid[agent-nat]}" 2>/dev/null
  pid[agent-win]=
  pid[agent-nat]=
  stop_all
}

mode="nothing watched, the reference only posts"
[ $servers = 0 ] || mode="local Ollama and ComfyUI watched, the reference reads them too"
for r in $(seq "$runs"); do
  echo "run $r of $runs: $reports reports at $interval s, $mode..."
  run_once "$r"
done

echo
echo "body: $(wc -c <"$work/body-win.json") bytes under Wine, $(wc -c <"$work/body-nat.json") natively"
echo "CPU in ms per report, reports $first to $reports, idle share out; memory in KiB"
printf '%-10s %15s %15s %15s %21s %8s %8s %7s\n' program "CPU min med" "wineserver" \
  "both" "private first->last" peak resident threads
# stat_of PROGRAM COLUMN: min and median of a column over the runs.
stat_of() {
  awk -v n="$1" -v col="$2" '$1 == n {print (col == "both" ? $3 + $4 : $col)}' "$work/figures" |
    sort -g | awk '{v[NR]=$1} END{
      m = NR % 2 ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
      printf "%s %s", v[1], m
    }'
}
for n in agent-win ref-win agent-nat ref-nat; do
  read -r cmin cmed <<<"$(stat_of "$n" 3)"
  read -r wmin wmed <<<"$(stat_of "$n" 4)"
  read -r bmin bmed <<<"$(stat_of "$n" both)"
  read -r _ a1 <<<"$(stat_of "$n" 5)"
  read -r _ a2 <<<"$(stat_of "$n" 6)"
  read -r _ h <<<"$(stat_of "$n" 7)"
  read -r _ rs <<<"$(stat_of "$n" 8)"
  read -r _ t <<<"$(stat_of "$n" 9)"
  printf '%-10s %7.3f %7.3f %7.3f %7.3f %7.3f %7.3f %10d %10d %8d %8d %7d\n' "$n" "$cmin" \
    "$cmed" "$wmin" "$wmed" "$bmin" "$bmed" "$a1" "$a2" "$h" "$rs" "$t"
done
read -r _ iw <<<"$(stat_of agent-win 10)"
read -r _ iws <<<"$(stat_of agent-win 11)"
read -r _ inat <<<"$(stat_of agent-nat 10)"
printf 'idle share taken out (median, per report): sleeper %.3f, its wineserver %.3f under Wine; %.3f natively\n' \
  "$iw" "$iws" "$inat"
echo
# The goals, on medians: CPU per report at most 1.3x the reference's (the program alone,
# and with its wineserver), private memory at most 2 MiB above it.
goal() {
  local target=$1
  read -r _ ac <<<"$(stat_of "agent-$target" 3)"
  read -r _ rc <<<"$(stat_of "ref-$target" 3)"
  read -r _ ab <<<"$(stat_of "agent-$target" both)"
  read -r _ rb <<<"$(stat_of "ref-$target" both)"
  read -r _ aa <<<"$(stat_of "agent-$target" 6)"
  read -r _ ra <<<"$(stat_of "ref-$target" 6)"
  read -r _ a1 <<<"$(stat_of "agent-$target" 5)"
  awk -v t="$target" -v ac="$ac" -v rc="$rc" -v ab="$ab" -v rb="$rb" -v aa="$aa" -v ra="$ra" \
    -v a1="$a1" 'BEGIN{
      printf "%s: CPU %.2fx the reference (goal 1.3x)", t, (rc > 0 ? ac / rc : 0)
      if (t == "win") printf ", %.2fx with the wineserver", (rb > 0 ? ab / rb : 0)
      printf "; private %+d KiB against it (goal +2048); %+d KiB from report first to the last\n",
        aa - ra, aa - a1
    }'
}
goal win
goal nat
