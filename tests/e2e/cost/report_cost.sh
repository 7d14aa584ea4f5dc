#!/usr/bin/env bash
# What the agent costs while it reports, against the cheapest program that does the same
# job, all in one run against one devdash at a 2 s interval:
#   - vintrel-agent run, under Wine and natively (with the stand-ins of the Windows readers);
#   - min_poster, the reference: the same body (the agent's own first report) posted at the
#     same pace with WinHTTP under Wine, with libcurl natively;
#   - sleeper, a program that only sleeps: what a process costs by itself (under Wine,
#     Wine's own share).
# Each Windows program runs in a Wine prefix of its own, so each wineserver's time is its.
# Figures come from the processes' own accounting, read from Linux (/proc): CPU time (user
# plus system, dead threads included) per report from report 10 to the last, the peak
# resident set (VmHWM), private memory (RssAnon; under Wine, PrivateUsage reads 0) at
# report 10 and at the last, and the thread count. Min and median over the runs.
#
# Not run by ctest: it takes about (REPORTS x 2 s + 20 s) per run.
#
# Usage: tests/e2e/cost/report_cost.sh WINDOWS_TREE NATIVE_TREE [RUNS] [REPORTS]
#   WINDOWS_TREE  the Windows build (cmake --preset windows; cmake --build --preset windows)
#   NATIVE_TREE   a native build without sanitizers, which also gives devdash:
#                   cmake -B build/perf -G Ninja -DCMAKE_BUILD_TYPE=Release
#                   cmake --build build/perf
set -u
[ $# -ge 2 ] || {
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
win=$(realpath "$1")
nat=$(realpath "$2")
runs=${3:-3}
reports=${4:-100}
first=10
devdash=$nat/devdash
work=$(mktemp -d)
. "$(dirname "$0")/../devdash_lib.sh"
need_devdash
for f in "$win/vintrel-agent.exe" "$win/tests/e2e/cost/min_poster.exe" \
  "$win/tests/e2e/cost/sleeper.exe" "$nat/vintrel-agent" "$nat/tests/e2e/cost/min_poster" \
  "$nat/tests/e2e/cost/sleeper"; do
  [ -x "$f" ] || { echo "missing $f: build both trees first"; exit 2; }
done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
prefixes=$win/tests/e2e/cost/prefixes
names=(agent-win ref-win sleep-win agent-nat ref-nat sleep-nat)
declare -A pid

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
  stop_devdash
}
trap 'stop_all; rm -rf "$work"' EXIT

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

# sample PID: "CPU_MS RSS_KB ANON_KB HWM_KB THREADS" from the process's own accounting.
hz=$(getconf CLK_TCK)
sample() {
  local stat rest
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || { echo "0 0 0 0 0"; return; }
  rest=${stat##*) }
  read -r -a f <<<"$rest"
  # After the name: state is field 3, utime 14 and stime 15 (1-based over the whole line).
  local cpu=$(((f[11] + f[12]) * 1000 / hz))
  awk -v cpu="$cpu" '/^VmRSS:/{r=$2} /^RssAnon:/{a=$2} /^VmHWM:/{h=$2} /^Threads:/{t=$2}
    END{print cpu, r, a, h, t}' "/proc/$1/status"
}

# The wineserver of a prefix, found by the prefix in its environment.
server_of() {
  local p
  for p in $(pgrep wineserver); do
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "WINEPREFIX=$1"; then
      echo "$p"
      return
    fi
  done
}

winpath() { WINEPREFIX=$prefixes/agent "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

run_once() {
  local r=$1 n
  rm -f "$work/dd.db"
  dash_port=
  start_devdash --interval 2
  local t_aw t_rw t_an t_rn
  t_aw=$(pair agent-win)
  t_rw=$(pair ref-win)
  t_an=$(pair agent-nat)
  t_rn=$(pair ref-nat)
  config_json "$t_aw" agent-win >"$work/agent-win.json"
  config_json "$t_an" agent-nat >"$work/agent-nat.json"
  local seconds=$((reports * 2 + 120))

  WINEPREFIX=$prefixes/agent VINTREL_AGENT_CONFIG=$(winpath "$work/agent-win.json") \
    "$wine" "$win/vintrel-agent.exe" run </dev/null >/dev/null 2>"$work/agent-win.log" &
  pid[agent-win]=$!
  VINTREL_AGENT_CONFIG=$work/agent-nat.json "$nat/vintrel-agent" run </dev/null >/dev/null \
    2>"$work/agent-nat.log" &
  pid[agent-nat]=$!
  WINEPREFIX=$prefixes/sleep "$wine" "$win/tests/e2e/cost/sleeper.exe" $seconds &
  pid[sleep-win]=$!
  "$nat/tests/e2e/cost/sleeper" $seconds &
  pid[sleep-nat]=$!

  # The references post the agents' own first reports.
  wait_reports 1 1 60 || { echo "the Windows agent sent nothing"; cat "$work/agent-win.log"; exit 1; }
  wait_reports 3 1 60 || { echo "the native agent sent nothing"; cat "$work/agent-nat.log"; exit 1; }
  ctl GET pcs/1/report | jq -c .report >"$work/body-win.json"
  ctl GET pcs/3/report | jq -c .report >"$work/body-nat.json"
  WINEPREFIX=$prefixes/ref "$wine" "$win/tests/e2e/cost/min_poster.exe" "$dash_port" "$t_rw" \
    "$(winpath "$work/body-win.json")" 2000 &
  pid[ref-win]=$!
  "$nat/tests/e2e/cost/min_poster" "$dash_port" "$t_rn" "$work/body-nat.json" 2000 &
  pid[ref-nat]=$!

  # Samples at report `first` and at the last of each PC (1 agent-win, 2 ref-win,
  # 3 agent-nat, 4 ref-nat); each sleeper is sampled with its target's agent.
  declare -A at10 atN
  local -A pcOf=([agent-win]=1 [ref-win]=2 [agent-nat]=3 [ref-nat]=4)
  local -A prefixOf=([agent-win]=agent [ref-win]=ref [sleep-win]=sleep)
  local end=$((SECONDS + reports * 3 + 120)) counts c done=0
  while [ $done -lt 4 ] && [ $SECONDS -lt $end ]; do
    counts=$(ctl GET pcs | jq -r '.[] | "\(.id) \(.reports)"')
    for n in agent-win ref-win agent-nat ref-nat; do
      c=$(awk -v id="${pcOf[$n]}" '$1 == id {print $2}' <<<"$counts")
      [ -n "$c" ] || continue
      local pair_n=""
      [ "$n" = agent-win ] && pair_n=sleep-win
      [ "$n" = agent-nat ] && pair_n=sleep-nat
      if [ -z "${at10[$n]:-}" ] && [ "$c" -ge $first ]; then
        at10[$n]="$c $(sample "${pid[$n]}")"
        [ -n "${prefixOf[$n]:-}" ] && at10[$n]+=" $(sample "$(server_of "$prefixes/${prefixOf[$n]}")" | cut -d' ' -f1)"
        if [ -n "$pair_n" ]; then
          at10[$pair_n]="$c $(sample "${pid[$pair_n]}")"
          [ -n "${prefixOf[$pair_n]:-}" ] && at10[$pair_n]+=" $(sample "$(server_of "$prefixes/sleep")" | cut -d' ' -f1)"
        fi
      fi
      if [ -z "${atN[$n]:-}" ] && [ "$c" -ge "$reports" ]; then
        atN[$n]="$c $(sample "${pid[$n]}")"
        [ -n "${prefixOf[$n]:-}" ] && atN[$n]+=" $(sample "$(server_of "$prefixes/${prefixOf[$n]}")" | cut -d' ' -f1)"
        if [ -n "$pair_n" ]; then
          atN[$pair_n]="$c $(sample "${pid[$pair_n]}")"
          [ -n "${prefixOf[$pair_n]:-}" ] && atN[$pair_n]+=" $(sample "$(server_of "$prefixes/sleep")" | cut -d' ' -f1)"
        fi
        done=$((done + 1))
      fi
    done
    sleep 0.2
  done
  [ $done -eq 4 ] || { echo "run $r: not every program reached $reports reports"; exit 1; }

  # One line per program: name, CPU ms per report (process, wineserver), peak RSS,
  # private at `first` and at the last, threads. Figures in KiB.
  for n in "${names[@]}"; do
    read -r c1 cpu1 rss1 anon1 hwm1 thr1 ws1 <<<"${at10[$n]}"
    read -r c2 cpu2 rss2 anon2 hwm2 thr2 ws2 <<<"${atN[$n]}"
    local span=$((c2 - c1))
    [ $span -gt 0 ] || span=1
    awk -v n="$n" -v r="$r" -v cpu=$((cpu2 - cpu1)) -v ws=$(( ${ws2:-0} - ${ws1:-0} )) -v span=$span \
      -v hwm="$hwm2" -v a1="$anon1" -v a2="$anon2" -v rss="$rss2" -v t="$thr2" \
      'BEGIN{printf "%s %d %.3f %.3f %d %d %d %d %d\n", n, r, cpu/span, ws/span, hwm, a1, a2, rss, t}'
  done >>"$work/figures"

  kill -INT "${pid[agent-win]}" "${pid[agent-nat]}" 2>/dev/null
  wait "${pid[agent-win]}" "${pid[agent-nat]}" 2>/dev/null
  pid[agent-win]=
  pid[agent-nat]=
  stop_all
}

for r in $(seq "$runs"); do
  echo "run $r of $runs: $reports reports at 2 s..."
  run_once "$r"
done

echo
echo "body: $(wc -c <"$work/body-win.json") bytes under Wine, $(wc -c <"$work/body-nat.json") natively"
printf '%-10s %24s %24s %10s %22s %8s\n' program "CPU ms/report min med" "wineserver ms/rep" \
  "peak KiB" "private KiB 10->last" threads
# min and median of column $2 over the runs of program $1.
stat_of() {
  awk -v n="$1" -v col="$2" '$1 == n {print $col}' "$work/figures" | sort -g |
    awk '{v[NR]=$1} END{m=v[int((NR+1)/2)]; printf "%s %s", v[1], m}'
}
for n in "${names[@]}"; do
  read -r cmin cmed <<<"$(stat_of "$n" 3)"
  read -r wmin wmed <<<"$(stat_of "$n" 4)"
  read -r _ hmed <<<"$(stat_of "$n" 5)"
  read -r _ a1 <<<"$(stat_of "$n" 6)"
  read -r _ a2 <<<"$(stat_of "$n" 7)"
  read -r _ t <<<"$(stat_of "$n" 9)"
  printf '%-10s %11.3f %11.3f %11.3f %11.3f %10d %10d %10d %8d\n' "$n" "$cmin" "$cmed" "$wmin" \
    "$wmed" "$hmed" "$a1" "$a2" "$t"
done
echo
# The goals, on medians: CPU per report at most 1.3x the reference's (the program alone,
# and with its wineserver), private memory at most 2 MiB above it, flat from report 10.
goal() {
  local target=$1
  read -r _ ac <<<"$(stat_of "agent-$target" 3)"
  read -r _ rc <<<"$(stat_of "ref-$target" 3)"
  read -r _ aw <<<"$(stat_of "agent-$target" 4)"
  read -r _ rw <<<"$(stat_of "ref-$target" 4)"
  read -r _ aa <<<"$(stat_of "agent-$target" 7)"
  read -r _ ra <<<"$(stat_of "ref-$target" 7)"
  read -r _ a10 <<<"$(stat_of "agent-$target" 6)"
  awk -v t="$target" -v ac="$ac" -v rc="$rc" -v aw="$aw" -v rw="$rw" -v aa="$aa" -v ra="$ra" \
    -v a10="$a10" 'BEGIN{
      printf "%s: CPU %.2fx the reference (goal 1.3x)", t, (rc > 0 ? ac / rc : 0)
      if (aw + rw > 0) printf ", %.2fx with the wineserver", (ac + aw) / (rc + rw)
      printf "; private %+d KiB against it (goal +2048); %+d KiB from report 10 to the last\n",
        aa - ra, aa - a10
    }'
}
goal win
goal nat
