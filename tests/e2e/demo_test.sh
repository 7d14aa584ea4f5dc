#!/usr/bin/env bash
# scripts/demo with the build trees as they are: the first run makes its Wine prefix,
# pairs vintrel-agent.exe with devdash and reports the demo's Ollama and ComfyUI; Ctrl+C
# in its terminal (SIGINT to its whole process group) stops the agent with its stopping
# report, then devdash, the demo servers and the prefix's Wine processes. The second
# run reuses the prefix, devdash's database and the pairing, and stops on a SIGINT sent
# to the script alone. A third run killed outright leaves its servers behind, and the
# fourth ends them.
#
# Usage: demo_test.sh DEMO NATIVE-TREE WINDOWS-TREE PLACE
#   PLACE: a folder of the build tree; the demo's own folder is made in it.
set -u
script=$1
native=$2
windows=$3
demo=$4/demo-run
devdash=$native/devdash
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash
if [ ! -x "$native/demopeers" ]; then
  echo "skipped: no demopeers in $native (build the native tree first)"
  exit 77
fi

demo_pid=
cleanup() {
  if [ -n "$demo_pid" ]; then
    kill -TERM "$demo_pid" 2>/dev/null
    wait "$demo_pid" 2>/dev/null
  fi
  stop_devdash
  WINEPREFIX=$demo/wineprefix /usr/lib/wine/wineserver -k 2>/dev/null
  # What a failed demo left behind: started by this test, through the demo.
  leftovers && kill "${left_pids[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$demo"
mkdir -p "$demo"

# start_demo OUT [VAR=VALUE...]: scripts/demo in a session of its own, as in a terminal
# of its own: SIGINT at its default, since a background job of a script ignores it.
start_demo() {
  local out=$1
  shift
  rm -f "$demo/devdash.port"
  env VINTREL_DEMO_BUILD=skip VINTREL_DEMO_NATIVE="$native" VINTREL_DEMO_WINDOWS="$windows" \
    VINTREL_DEMO_DIR="$demo" VINTREL_DEMO_INTERVAL=2 "$@" \
    setsid perl -e '$SIG{INT} = "DEFAULT"; exec @ARGV or die' bash "$script" </dev/null \
    >"$out" 2>&1 &
  demo_pid=$!
}

# end_demo: waits for the demo to end by itself (after a signal); sets $demo_status.
end_demo() {
  local i
  for i in $(seq 300); do
    kill -0 "$demo_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$demo_pid" 2>/dev/null; then
    fail "the demo didn't end within 30 s of Ctrl+C"
    kill -9 -- "-$demo_pid" 2>/dev/null
  fi
  wait "$demo_pid"
  demo_status=$?
  demo_pid=
}

# The PC's latest report holds both servers' sections, filled.
report_filled() {
  ctl GET pcs/1/report 2>/dev/null | jq -e '.report |
    .ollama.reachable and (.ollama.loaded | length >= 2) and (.ollama.loaded[0].sizeBytes > 0)
    and (.ollama.loaded[0].expiresAt | type == "string")
    and .comfy.reachable and (.comfy.running | length == 1) and .comfy.pending > 0
    and (.comfy.recent | length > 0)' >/dev/null
}
dashboard_up() {
  [ -s "$demo/devdash.port" ] || return 1
  dash=http://127.0.0.1:$(cat "$demo/devdash.port")
  ctl GET state >/dev/null 2>&1
}

# What is still running of the demo: processes in its Wine prefix, and programs that name
# its folder (devdash's database, the demo servers' port file).
leftovers() {
  local f
  left=
  left_pids=()
  for f in $({
    grep -lzsxF "WINEPREFIX=$demo/wineprefix" /proc/[0-9]*/environ
    grep -lzsF "$demo/" /proc/[0-9]*/cmdline
  } | sed 's|/[a-z]*$||' | sort -u | grep -vx "/proc/$$"); do
    left_pids+=("${f#/proc/}")
    left+=" ${f#/proc/}: $({ tr '\0' ' ' <"$f/cmdline"; } 2>/dev/null | head -c 80)"
  done
  [ -n "$left" ]
}
expect_all_gone() {
  local i
  for i in $(seq 50); do
    leftovers || break
    sleep 0.1
  done
  if leftovers; then fail "$1: still running:$left"; else ok "$1: nothing left running"; fi
}

# kept PATH FILTER: what devdash's control endpoint says at PATH, with devdash started
# on the demo's database after the demo ended.
kept() {
  dash_port=
  start_devdash --db "$demo/devdash.db"
  ctl GET "$1" | jq -r "$2"
  stop_devdash
}

# ---- First run: a new prefix, pairing, status, then run until the sections are filled ----
start_demo "$work/out1" VINTREL_DEMO_PORT=0
wait_until 120 dashboard_up || fail "devdash never answered: $(cat "$work/out1")"
if wait_until 120 report_filled; then
  ok "a report with Ollama's models and ComfyUI's jobs reached devdash"
else
  fail "no filled report: $(ctl GET pcs/1/report 2>&1 | head -c 2000)"
fi
first_port=${dash#http://127.0.0.1:}
kill -INT -- "-$demo_pid"
end_demo
[ "$demo_status" = 0 ] || fail "the first run ended with status $demo_status"
out=$(cat "$work/out1")
for want in "making a Wine prefix" "pairing this PC with devdash" "Paired: this PC is" \
  "Reading now:" "Ollama 0.5.7: 3 models loaded" "ComfyUI 0.3.10: 1 running" \
  "the dashboard's page: $dash/" "Stopped."; do
  grep -qF "$want" <<<"$out" || fail "the first run didn't say \"$want\": $out"
done
# The page's address comes before the agent's own log.
page_line=$(grep -nF "the dashboard's page:" <<<"$out" | cut -d: -f1)
start_line=$(grep -nF "Vintrel agent 0.3.0 reporting to $dash" <<<"$out" | cut -d: -f1)
[ -n "$page_line" ] && [ -n "$start_line" ] && [ "$page_line" -lt "$start_line" ] ||
  fail "the page's address isn't printed before run starts: $out"
expect_all_gone "Ctrl+C in the terminal"
state=$(kept pcs/1 .lastState)
[ "$state" = stopping ] && ok "the agent sent its stopping report" || fail "PC 1's last state: $state"
reports=$(kept pcs/1 .reports)

# ---- Second run: everything reused; SIGINT to the script alone ----
prefix_id=$(stat -c %i "$demo/wineprefix")
start_demo "$work/out2"
wait_until 60 dashboard_up || fail "devdash never answered the second time: $(cat "$work/out2")"
more_reports() { [ "$(pc_field 1 reports 2>/dev/null)" -gt "$reports" ] 2>/dev/null; }
wait_until 60 more_reports || fail "no new report in the second run: $(cat "$work/out2")"
second_port=${dash#http://127.0.0.1:}
kill -INT "$demo_pid"
end_demo
[ "$demo_status" = 0 ] || fail "the second run ended with status $demo_status"
out=$(cat "$work/out2")
if grep -q "making a Wine prefix" <<<"$out" || [ "$(stat -c %i "$demo/wineprefix")" != "$prefix_id" ]; then
  fail "the second run made a new prefix"
fi
if [ "$second_port" = "$first_port" ]; then
  grep -qF "this PC is still paired" <<<"$out" && ! grep -q "pair --allow-http" <<<"$out" &&
    ok "the second run kept devdash's port and the pairing" ||
    fail "the second run didn't reuse the pairing: $out"
else
  # Someone took the port in between: pairing again as the same PC.
  grep -qF "pairing this PC again" <<<"$out" || fail "a new port without pairing again: $out"
fi
grep -qF "Stopped." <<<"$out" || fail "the second run's agent didn't stop cleanly: $out"
expect_all_gone "SIGINT to the script"
# ---- A demo killed outright leaves its servers and Wine behind; the next run ends them ----
start_demo "$work/out3"
wait_until 60 dashboard_up || fail "devdash never answered the third time: $(cat "$work/out3")"
reports=$(pc_field 1 reports)
wait_until 60 more_reports || fail "no new report in the third run: $(cat "$work/out3")"
kill -9 -- "-$demo_pid"
wait "$demo_pid" 2>/dev/null
demo_pid=
leftovers || fail "nothing was left after kill -9, so the next check shows nothing"
killed=("${left_pids[@]}")
start_demo "$work/out4"
wait_until 60 dashboard_up || fail "devdash never answered the fourth time: $(cat "$work/out4")"
reports=$(pc_field 1 reports)
wait_until 60 more_reports || fail "no new report in the fourth run: $(cat "$work/out4")"
still=
for pid in "${killed[@]}"; do kill -0 "$pid" 2>/dev/null && still+=" $pid"; done
[ -z "$still" ] && ok "the next run ended what a killed one left" ||
  fail "still running from the killed run:$still"
kill -INT -- "-$demo_pid"
end_demo
[ "$demo_status" = 0 ] || fail "the fourth run ended with status $demo_status"
expect_all_gone "after a killed run"

pcs=$(kept pcs '[.[] | .lastState] | join(" ")')
[ "$pcs" = stopping ] && ok "still one PC on devdash, stopped again" ||
  fail "the PCs' last states after two runs: $pcs"

exit $((failures > 0))
