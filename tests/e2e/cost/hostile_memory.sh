#!/usr/bin/env bash
# How much memory the agent takes, and how late its reports go out, when its local Ollama
# and ComfyUI answer with the largest hostile answers they can send, against the same
# agent watching servers that answer as the real ones do, in the same run.
#
# For each case of `collect_bench --serve` (the answers of `collect_bench --peak`, and
# Ollama's), one server gives the case's Ollama and ComfyUI answers and the agent (`run`,
# natively and, given a Windows tree, under Wine at the same time) watches it and reports
# to one devdash at a 2 s pace. Per case and build: the agent's peak resident memory
# (VmHWM; under Wine, that of the Windows program's process) above the same build's peak
# in the case "real", the largest gap between two reports as devdash received them
# (polled every 0.1 s), and what the last report says of both servers.
#
# Not run by ctest: it takes about half a minute a case.
#
# Usage: tests/e2e/cost/hostile_memory.sh NATIVE_TREE [WINDOWS_TREE] [REPORTS]
#   NATIVE_TREE   a build without sanitizers with vintrel-agent, devdash and collect_bench:
#                   cmake --preset linux-release
#                   cmake --build --preset linux-release --target vintrel-agent devdash collect_bench
#   WINDOWS_TREE  the Windows build (cmake --preset windows; its vintrel-agent)
#   REPORTS       reports watched per case after the first (default 6)
#   CASES         (environment) the cases to run, "real" first (default: all of them)
set -u
usage() {
  sed -n '2,/^set -u/p' "$0" | sed '$d; s/^# \{0,1\}//'
  exit 2
}
[ $# -ge 1 ] || usage
case $1 in -*) usage ;; esac
nat=$(realpath "$1")
win=
[ $# -lt 2 ] || [ -z "$2" ] || win=$(realpath "$2")
reports=${3:-6}
interval=2
devdash=$nat/devdash
bench=$nat/internal/collect/collect_bench
work=$(mktemp -d)
. "$(dirname "$0")/../devdash_lib.sh"
need_devdash
for f in "$nat/vintrel-agent" "$bench" ${win:+"$win/vintrel-agent.exe"}; do
  [ -x "$f" ] || { echo "missing $f: build it first"; exit 2; }
done

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
targets=(nat)
if [ -n "$win" ]; then
  targets+=(win)
  prefix=$win/tests/e2e/cost/prefixes/hostile
  export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    WINEPREFIX=$prefix "$wine" wineboot -i >/dev/null 2>&1
    WINEPREFIX=$prefix "$wineserver" -w
  fi
fi

declare -A pid
server_pid=
stop_case() {
  local n
  for n in "${targets[@]}"; do
    if [ -n "${pid[$n]:-}" ]; then
      kill -INT "${pid[$n]}" 2>/dev/null
      # An agent that doesn't stop in 10 s is ended.
      local i
      for i in $(seq 100); do kill -0 "${pid[$n]}" 2>/dev/null || break; sleep 0.1; done
      kill -9 "${pid[$n]}" 2>/dev/null
      wait "${pid[$n]}" 2>/dev/null
      pid[$n]=
    fi
  done
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=
  fi
}
trap 'stop_case; [ -z "$win" ] || WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null; stop_devdash; rm -rf "$work"' EXIT

winpath() { local p=$1; echo "Z:${p//\//\\}"; }
hwm_of() { awk '/^VmHWM:/{print $2}' "/proc/$1/status" 2>/dev/null; }
# What a report says of both servers, in short.
says() {
  jq -r '.report as $r | ($r.ollama // {}) as $o | ($r.comfy // {}) as $c |
    "ollama: " + (if $o.reachable then "reachable, \($o.loaded | length) loaded" else "unreachable" end) +
    (if $o.error then ", \"" + $o.error + "\"" else "" end) +
    "; comfy: " + (if $c.reachable then "reachable, running \($c.running | length), pending \($c.pending), recent \($c.recent | length)" else "unreachable" end) +
    (if $c.vramBytes then ", vram \($c.vramBytes)" else "" end) +
    (if $c.error then ", \"" + $c.error + "\"" else "" end)'
}

run_case() {
  local name=$1 n
  rm -f "$work/serve.out"
  "$bench" --serve "$name" < <(sleep 100000) >"$work/serve.out" 2>>"$work/serve.log" &
  server_pid=$!
  wait_until 60 test -s "$work/serve.out" || { echo "$name: the server didn't start"; exit 1; }
  local port largest
  read -r port largest <"$work/serve.out"
  declare -A id last gap hwm count
  for n in "${targets[@]}"; do
    local tok
    tok=$(pair "$name-$n")
    config_json "$tok" "$name-$n" |
      jq --arg u "http://127.0.0.1:$port" '.ollama = $u | .comfy = $u' >"$work/$n.json"
    id[$n]=$(ctl GET pcs | jq -r --arg h "$name-$n" '[.[] | select(.name == $h)][0].id')
  done
  env VINTREL_AGENT_CONFIG="$work/nat.json" "$nat/vintrel-agent" run </dev/null >/dev/null \
    2>"$work/$name-nat.log" &
  pid[nat]=$!
  if [ -n "$win" ]; then
    env WINEPREFIX="$prefix" VINTREL_AGENT_CONFIG="$(winpath "$work/win.json")" \
      "$wine" "$win/vintrel-agent.exe" run </dev/null >/dev/null 2>"$work/$name-win.log" &
    pid[win]=$!
  fi
  # Gaps count from each agent's first report; the watch ends when every agent has sent
  # `reports` more, or after twice the time that should take.
  local end=$((SECONDS + 120 + reports * interval * 2)) done=0 now c
  for n in "${targets[@]}"; do count[$n]=0; gap[$n]=0; last[$n]=; hwm[$n]=0; done
  while [ $done -lt ${#targets[@]} ] && [ $SECONDS -lt $end ]; do
    local counts
    counts=$(ctl GET pcs | jq -r '.[] | "\(.id) \(.reports)"')
    now=$(date +%s%N)
    done=0
    for n in "${targets[@]}"; do
      local h
      h=$(hwm_of "${pid[$n]}")
      [ -z "$h" ] || hwm[$n]=$h
      c=$(awk -v i="${id[$n]}" '$1 == i {print $2}' <<<"$counts")
      c=${c:-0}
      if [ "$c" -gt "${count[$n]}" ]; then
        if [ -n "${last[$n]}" ]; then
          local g=$(((now - last[$n]) / 1000000))
          [ $g -le "${gap[$n]}" ] || gap[$n]=$g
        fi
        last[$n]=$now
        count[$n]=$c
      fi
      # Reports stopped coming: the gap so far counts too.
      if [ -n "${last[$n]}" ]; then
        local open=$(((now - last[$n]) / 1000000))
        [ $open -le "${gap[$n]}" ] || [ $open -lt $((interval * 1000 + 2000)) ] || gap[$n]=$open
      fi
      [ "${count[$n]}" -le "$reports" ] || done=$((done + 1))
    done
    sleep 0.1
  done
  for n in "${targets[@]}"; do
    local said="sent ${count[$n]} reports, fewer than $((reports + 1))"
    if [ "${count[$n]}" -gt "$reports" ]; then said=$(ctl GET "pcs/${id[$n]}/report" | says); fi
    kill -0 "${pid[$n]}" 2>/dev/null || said="ENDED: $(tail -n1 "$work/$name-$n.log"); $said"
    echo "$name $n ${hwm[$n]} $largest ${gap[$n]} $said" >>"$work/figures"
  done
  stop_case
}

start_devdash --interval "$interval"
cases=${CASES:-$("$bench" --peak list | grep -vx real | tr '\n' ' ')}
cases="real ${cases//real/}"
for name in $cases; do
  echo "$name..."
  run_case "$name"
done

echo
printf '%-15s %-6s %9s %10s %8s %9s  %s\n' peer build "peak MiB" "above idle" "answer" "max gap" \
  "what the last report says"
declare -A idle
while read -r name n h largest g said; do
  [ "$name" = real ] && idle[$n]=$h
  awk -v name="$name" -v n="$n" -v h="$h" -v i="${idle[$n]:-0}" -v l="$largest" -v g="$g" \
    -v s="$said" 'BEGIN{
      printf "%-15s %-6s %9.1f %+10.1f %8.2f %8.1fs  %s\n", name, n, h / 1024, (h - i) / 1024,
        l / 1048576, g / 1000, s
    }'
done <"$work/figures"
echo
echo "goal: at most +48 MiB above idle (the case \"real\"), every gap at most $((interval + 2)) s"
awk -v lim=$((interval * 1000 + 2000)) '
  $1 == "real" {idle[$2] = $3}
  {if ($3 - idle[$2] > 48 * 1024 || $5 > lim) {printf "missed: %s %s\n", $1, $2; m++}}
  END{if (!m) print "met by every case"}' "$work/figures"
