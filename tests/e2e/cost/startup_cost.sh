#!/usr/bin/env bash
# What starting the agent costs under Wine: `vintrel-agent version` against a hello-world
# built with the same flags (hello.exe, which prints the same line), run in turn in one
# Wine prefix with one wineserver. A Windows sleeper keeps the prefix's own processes
# (services.exe and the rest) alive in a group of their own, so each run counts only its
# program. Each program and the wineserver are in cgroups of their own: exact CPU time, in
# nanoseconds. The wineserver's idle share (its CPU per second while nothing ran, over the
# run's duration) is taken out.
#
# Prints, for each program, min and median over the runs of: wall time, the program's CPU,
# the wineserver's CPU, and both; then each agent's figures over hello's.
#
# Not run by ctest. Needs root (cgroups).
#
# Usage: tests/e2e/cost/startup_cost.sh WINDOWS_TREE [RUNS] [EARLIER_AGENT]
#   EARLIER_AGENT  another vintrel-agent.exe (an earlier build, say) measured in the same
#                  turns, as "before"
set -u
[ $# -ge 1 ] || { sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
win=$(realpath "$1")
runs=${2:-40}
before=${3:+$(realpath "$3")}
agent=$win/vintrel-agent.exe
hello=$win/tests/e2e/cost/hello.exe
sleeper=$win/tests/e2e/cost/sleeper.exe
for f in "$agent" "$hello" "$sleeper" ${before:+"$before"}; do
  [ -x "$f" ] || { echo "missing $f: build the Windows tree first"; exit 2; }
done

if [ -w /sys/fs/cgroup/cpuacct ] && [ -f /sys/fs/cgroup/cpuacct/cpuacct.usage ]; then
  cgroot=/sys/fs/cgroup/cpuacct/vintrel-startup-$$
  cg_ns() { cat "$cgroot/$1/cpuacct.usage"; }
elif [ -w /sys/fs/cgroup ] && [ -f /sys/fs/cgroup/cgroup.controllers ]; then
  cgroot=/sys/fs/cgroup/vintrel-startup-$$
  cg_ns() { awk '$1 == "usage_usec" {print $2 * 1000}' "$cgroot/$1/cpu.stat"; }
else
  echo "can't make a cgroup (cgroup v1's cpuacct or cgroup v2, writable): run as root"
  exit 2
fi
groups=(ws keeper hello agent before)
mkdir -p "$cgroot" || exit 2
for g in "${groups[@]}"; do mkdir -p "$cgroot/$g" || exit 2; done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$win/tests/e2e/cost/prefixes/startup
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
keeper_pid=
cleanup() {
  if [ -n "$keeper_pid" ]; then
    kill -9 "$keeper_pid" 2>/dev/null
    wait "$keeper_pid" 2>/dev/null
  fi
  "$wineserver" -k 2>/dev/null
  wait 2>/dev/null
  local g i
  for i in $(seq 50); do
    for g in "${groups[@]}"; do [ ! -d "$cgroot/$g" ] || rmdir "$cgroot/$g" 2>/dev/null; done
    rmdir "$cgroot" 2>/dev/null && return
    sleep 0.1
  done
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  "$wine" wineboot -i >/dev/null 2>&1
  "$wineserver" -w
fi
"$wineserver" -k 2>/dev/null
(echo "$BASHPID" >"$cgroot/ws/cgroup.procs" && exec "$wineserver" -f -p) &
ws_pid=$!
# Listening once its socket is in its folder; a program started before would start a
# server of its own.
for i in $(seq 200); do
  [ -S "/proc/$ws_pid/cwd/socket" ] && break
  sleep 0.05
done
[ -S "/proc/$ws_pid/cwd/socket" ] || { echo "the wineserver didn't start"; exit 1; }
(echo "$BASHPID" >"$cgroot/keeper/cgroup.procs" && exec "$wine" "$sleeper" 100000 >/dev/null 2>&1) &
keeper_pid=$!
sleep 3
# Warm: the first start of each program reads its image from disk.
for p in "$hello" "$agent" ${before:+"$before"}; do "$wine" "$p" version >/dev/null 2>&1; done

# The wineserver's idle share, per second.
w0=$(cg_ns ws)
t0=$(date +%s%N)
sleep 2
idle_per_ns=$(awk -v w="$(($(cg_ns ws) - w0))" -v t="$(($(date +%s%N) - t0))" 'BEGIN{print w / t}')

# run NAME PROGRAM: one start, "WALL PROG WS" in nanoseconds.
run() {
  local g=$1 p=$2 a0 w0 t0 t1 out
  a0=$(cg_ns "$g")
  w0=$(cg_ns ws)
  t0=$(date +%s%N)
  out=$( (echo "$BASHPID" >"$cgroot/$g/cgroup.procs" && exec "$wine" "$p" version) 2>/dev/null)
  t1=$(date +%s%N)
  out=${out%$'\r'}
  [ "$out" = "0.3.0" ] || { echo "$g printed \"$out\", not 0.3.0" >&2; exit 1; }
  local ws=$(($(cg_ns ws) - w0))
  awk -v wall=$((t1 - t0)) -v prog=$(($(cg_ns "$g") - a0)) -v ws=$ws -v idle="$idle_per_ns" \
    'BEGIN{ws -= idle * wall; if (ws < 0) ws = 0; printf "%d %d %d\n", wall, prog, ws}'
}
results=$(mktemp -d)
declare -A program=([hello]=$hello [agent]=$agent [before]=$before)
names=(hello agent)
[ -z "$before" ] || names+=(before)
for i in $(seq "$runs"); do
  # In turns, the order reversed every other run.
  order=("${names[@]}")
  if [ $((i % 2)) -eq 0 ]; then
    order=()
    for ((k = ${#names[@]} - 1; k >= 0; k--)); do order+=("${names[$k]}"); done
  fi
  for n in "${order[@]}"; do run "$n" "${program[$n]}" >>"$results/$n" || exit 1; done
done

# stats FILE COLUMN: "min median" in milliseconds; column 4 is program + wineserver.
stats() {
  awk -v c="$2" '{v = (c == 4) ? $2 + $3 : $c; print v / 1e6}' "$1" | sort -g |
    awk '{a[NR] = $1} END{m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2;
      printf "%.2f %.2f", a[1], m}'
}
echo "$runs runs each; milliseconds, min / median; wineserver less its idle share"
printf '%-8s %-16s %-16s %-16s %-16s\n' "" wall program wineserver "program+server"
for n in "${names[@]}"; do
  printf '%-8s' "$n"
  for c in 1 2 3 4; do printf ' %-16s' "$(stats "$results/$n" "$c" | sed 's| | / |')"; done
  echo
done
for n in "${names[@]:1}"; do
  printf '%-8s' "$n/hello"
  for c in 1 2 3 4; do
    read -r hm hmed <<<"$(stats "$results/hello" "$c")"
    read -r am amed <<<"$(stats "$results/$n" "$c")"
    printf ' %-16s' "$(awk -v a="$am" -v h="$hm" -v b="$amed" -v g="$hmed" \
      'BEGIN{printf "%.2f / %.2f", (h > 0 ? a / h : 0), (g > 0 ? b / g : 0)}')"
  done
  echo
done
rm -rf "$results"
