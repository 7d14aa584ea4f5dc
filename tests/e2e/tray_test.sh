#!/usr/bin/env bash
# The tray program under Wine, on Wine's own desktop (taskbar and notification area) on a
# private Xvfb screen, in a Wine prefix of its own with the service VintrelAgent
# registered (a stand-in service that runs until it is told to stop).
#
# What the tray shows is read from the screen: its icon is drawn in teal while the
# service runs, grey otherwise, with an orange dot when a newer release is known, and
# those exact colours are counted in the notification area. Its menu is opened the way
# the shell does (the icon's callback message, posted by tray_probe) and a line is chosen
# with the keyboard through xdotool; what that did is read back from the service
# manager, the registry and the process list.
#
#   main       the tray program placed by hand beside a stand-in service: every way it
#              starts, watches, acts and ends
#   installed  vintrel-agent.exe install (the tray program it carries, its Run value),
#              the sign-in that starts it, and vintrel-agent.exe uninstall
#
# Usage: tray_test.sh MODE TRAY PROBE DRIVER RELEASE_PEER AGENT PREFIX
# With TRAY_SCREENSHOT set, the main mode saves the screen with the open menu there.
set -u
mode=$1
tray=$2
probe=$3
driver=$4
release_peer=$5
agent=$6
prefix=$7
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"

for tool in Xvfb xdotool xwd convert; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: no $tool"
    exit 77
  fi
done

. "$(dirname "$0")/wine_lib.sh"
wine_env "$prefix"
name=VintrelAgent
width=800
height=600

xvfb_pid=
hold_pid=
peer_pids=
keep_pid=
cleanup() {
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  [ -n "$peer_pids" ] && kill $peer_pids 2>/dev/null
  [ -n "$keep_pid" ] && kill "$keep_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A screen of its own: Xvfb picks a free display and tells its number.
Xvfb -displayfd 9 -screen 0 ${width}x${height}x24 -nolisten tcp 9>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_until 20 test -s "$work/display" || {
  echo "Xvfb didn't start: $(cat "$work/xvfb.log")"
  exit 1
}
export DISPLAY=:$(head -n1 "$work/display")

make_wine_prefix
fresh_wineserver

winpath() { "$wine" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
drive() { "$wine" "$driver" "$@" 2>/dev/null | tr -d '\r'; }
poke() { "$wine" "$probe" "$@" 2>/dev/null | tr -d '\r'; }
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_SZ *//p"
}

# Every program of the prefix on one desktop with a taskbar, of the screen's size; the
# dashboard the agent would have left in the registry.
cat >"$work/setup.reg" <<EOF
REGEDIT4

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer]
"Desktop"="shell"

[HKEY_CURRENT_USER\\Software\\Wine\\Explorer\\Desktops]
"shell"="${width}x${height}"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\VintrelAgent]
"Dashboard"="http://127.0.0.1:9"
"Name"="Lab PC"

[-HKEY_CURRENT_USER\\Software\\VintrelAgent]
EOF
"$wine" regedit "$work/setup.reg" >/dev/null 2>&1

# Wine ends the services when no other program runs.
"$wine" "$driver" hold "$name" 600000 >/dev/null 2>&1 &
hold_pid=$!

# The installed tray program, and the service it watches.
folder="$WINEPREFIX/drive_c/Program Files/VintrelAgent"
rm -rf "$folder"
mkdir -p "$folder"
[ "$mode" = main ] && cp "$tray" "$folder/vintrel-agent-tray.exe"
installed='C:\Program Files\VintrelAgent\vintrel-agent-tray.exe'
service_command="\"$(winpath "$probe")\" service $name"
install_service() { [ "$(drive install "$name" "$service_command")" = installed ]; }

# Release servers: one that answers with a web page (a lying one), one with a newer
# release than the tray program's.
if [ "$mode" = main ]; then
  for answer in html newer; do
    "$wine" "$release_peer" $answer 300 >"$work/release-$answer" 2>/dev/null &
    peer_pids="$peer_pids $!"
  done
  for answer in html newer; do
    wait_until 30 test -s "$work/release-$answer" || fail "the $answer release server didn't start"
  done
  lying_repo=$(head -n1 "$work/release-html" | tr -d '\r')
  newer_repo=$(head -n1 "$work/release-newer" | tr -d '\r')
fi

# Wine's desktop lives while some program has a window: the probe keeps one for the test.
"$wine" "$probe" keep 600000 >/dev/null 2>&1 &
keep_pid=$!
wait_until 30 bash -c 'xdotool search --name "Wine desktop" >/dev/null 2>&1' ||
  fail "no Wine desktop"

# The icon's colours in the notification area (the right end of the taskbar).
teal="31,158,137"
grey="128,134,143"
orange="242,155,28"
red="204,62,49"
pixels() {
  xwd -root -silent | convert xwd:- -crop 120x20+$((width - 120))+$((height - 20)) +repage \
    txt:- | grep -c "($1)"
}
looks() { # looks running|stopped|trouble [dot]: the icon is drawn so, or with no dot unless asked
  local fill=$teal other=$grey
  [ "$1" = stopped ] && fill=$grey other=$teal
  [ "$1" = trouble ] && fill=$red other=$teal
  [ "$(pixels "$fill")" -gt 20 ] && [ "$(pixels "$other")" = 0 ] || return 1
  [ "$1" = trouble ] || [ "$(pixels "$red")" = 0 ] || return 1
  if [ "${2:-}" = dot ]; then [ "$(pixels "$orange")" -gt 5 ]; else [ "$(pixels "$orange")" = 0 ]; fi
}
no_icon() { [ "$(pixels "$teal")" = 0 ] && [ "$(pixels "$grey")" = 0 ]; }
tray_count() { poke count vintrel-agent-tray.exe; }
service_is() { [ "$(drive wait "$name" "$1" 100)" = "$1" ]; }

# The menu, opened as the shell does for a right click on the icon, with line N chosen
# (0 is the first line; separators don't count): the pointer rests on the first line and
# the keyboard goes down N lines.
open_menu() {
  xdotool mousemove $((width - 10)) $((height - 10))
  [ "$(poke click contextmenu)" = posted ] || return 1
  wait_until 10 bash -c "'$wine' '$probe' menu >'$work/menu' 2>/dev/null" || return 1
  read -r _ menu_left menu_top _ <<<"$(tr -d '\r' <"$work/menu")"
  xdotool mousemove $((menu_left + 30)) $((menu_top + 8))
  sleep 0.5
}
choose() {
  open_menu || return 1
  local i
  for i in $(seq "$1"); do
    xdotool key Down
    sleep 0.1
  done
  xdotool key Return
  wait_until 5 bash -c "! '$wine' '$probe' menu >/dev/null 2>&1"
}
# The lines while the service runs and the user may control it:
#   0 "Vintrel agent 0.3.0 · Running"   1 "Reports to 127.0.0.1:9 as Lab PC"
#   2 "Stop reporting"                   3 "Open the dashboard"
#   4 "Check for updates" (then "Install update 0.4.0…")
#   5 "Stop reporting and exit"
line_start_stop=2
line_check=4
line_exit=5

# start_tray REPO: the installed program in the background, checking for releases at REPO.
start_tray() {
  (VINTREL_TEST_RELEASE_REPO=$1 "$wine" "$installed" >/dev/null 2>&1; echo $? >"$work/tray.rc") &
}
set_dashboard() {
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VintrelAgent]\n"Dashboard"="%s"\n' "$1" \
    >"$work/dashboard.reg"
  "$wine" regedit "$work/dashboard.reg" >/dev/null 2>&1
}
# menu_height: the height of the menu, opened and closed again.
menu_height() {
  open_menu || return 1
  read -r _ _ top _ bottom <<<"$(tr -d '\r' <"$work/menu")"
  xdotool key Escape
  wait_until 5 bash -c "! '$wine' '$probe' menu >/dev/null 2>&1"
  echo $((bottom - top))
}

if [ "$mode" = installed ]; then
  # ---- Installed by the agent, started at sign-in, ended by the uninstall ----
  drive remove "$name" >/dev/null
  # A paired agent's configuration, where the commands and the service look for it; the
  # dashboard is a closed loopback port (the tray never talks to it).
  c=$WINEPREFIX/drive_c
  for d in "$c/ProgramData/VintrelAgent" "$c/users/Public/VintrelAgent"; do
    mkdir -p "$d"
    printf '{"dashboard":"http://127.0.0.1:9","token":"t","name":"Lab PC","ollama":"","comfy":""}' \
      >"$d/config.json"
  done
  mkdir -p "$c/users/Public/Downloads"
  cp "$agent" "$c/users/Public/Downloads/vintrel-agent.exe"
  "$wine" 'C:\users\Public\Downloads\vintrel-agent.exe' install >"$work/install" 2>&1 ||
    fail "install: $(tr -d '\r' <"$work/install")"
  cmp -s "$tray" "$folder/vintrel-agent-tray.exe" && ok "install placed the tray program" ||
    fail "install didn't place the tray program"
  # Sign-in: Windows starts what the Run value names.
  run=$(reg_value 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' VintrelAgentTray)
  [ "$run" = "\"$installed\"" ] || fail "the Run value: [$run]"
  ("$wine" "${run//\"/}" >/dev/null 2>&1; echo $? >"$work/tray.rc") &
  wait_until 15 bash -c "'$wine' '$probe' window >/dev/null 2>&1" || fail "no tray window"
  wait_until 10 looks running && ok "signed in: the installed tray program shows running" ||
    fail "no running icon: teal $(pixels "$teal"), grey $(pixels "$grey")"
  "$wine" "$folder/vintrel-agent.exe" uninstall >"$work/uninstall" 2>&1 ||
    fail "uninstall: $(tr -d '\r' <"$work/uninstall")"
  began=$(now_ms)
  if poke gone 8000 >/dev/null; then
    took=$(($(now_ms) - began))
    [ "$took" -le 4500 ] && ok "it ended $took ms after the uninstall" ||
      fail "it ended only $took ms after the uninstall"
  else
    fail "it still runs after the uninstall"
  fi
  wait_until 5 test -s "$work/tray.rc" && [ "$(cat "$work/tray.rc")" = 0 ] ||
    fail "its exit status: $(cat "$work/tray.rc" 2>/dev/null)"
  [ ! -e "$folder/vintrel-agent-tray.exe" ] && ok "its file is gone" || fail "its file stayed"
  no_icon || fail "the icon stayed after the uninstall"
  exit $((failures > 0))
fi

# ---- Service not installed: ends at once, shows nothing ----
drive remove "$name" >/dev/null
began=$(now_ms)
"$wine" "$installed" >/dev/null 2>&1
code=$?
took=$(($(now_ms) - began))
if [ "$code" = 0 ] && [ "$took" -lt 10000 ] && [ "$(tray_count)" = 0 ] && no_icon; then
  ok "without the service it ended with 0 after $took ms, no icon"
else
  fail "without the service: exit $code after $took ms, $(tray_count) running"
fi

# ---- Signed in while the service is stopped: it starts reporting ----
install_service || fail "couldn't register the service"
service_is stopped || fail "the service isn't stopped to begin with"
start_tray "$lying_repo"
wait_until 20 service_is running && ok "it started the stopped service" ||
  fail "the service wasn't started: $(drive wait "$name" running 100)"
wait_until 10 looks running && ok "its icon shows running" ||
  fail "no running icon: teal $(pixels "$teal"), grey $(pixels "$grey")"
read -r word tray_pid <<<"$(poke window)"
[ "$word" = window ] || fail "no tray window"

# ---- A second copy ends at once with 0 ----
began=$(now_ms)
"$wine" "$installed" >/dev/null 2>&1
code=$?
took=$(($(now_ms) - began))
if [ "$code" = 0 ] && [ "$took" -lt 10000 ] && [ "$(tray_count)" = 1 ] &&
  [ "$(poke window)" = "window $tray_pid" ]; then
  ok "a second copy ended with 0 after $took ms"
else
  fail "second copy: exit $code after $took ms, $(tray_count) running"
fi

# ---- Stopped and started from outside: poll sees both within its 3 s ----
for change in stop:stopped start:running; do
  verb=${change%%:*}
  state=${change##*:}
  if [ "$verb" = stop ]; then drive stop "$name" >/dev/null; else drive start "$name" >/dev/null; fi
  wait_until 10 service_is "$state" || fail "the service didn't $verb"
  began=$(now_ms)
  if wait_until 8 looks "$state"; then
    took=$(($(now_ms) - began))
    [ "$took" -le 4500 ] && ok "the icon showed $state $took ms after the service was" ||
      fail "the icon showed $state only after $took ms"
  else
    fail "the icon never showed $state"
  fi
done

# ---- Reports that fail: the trouble look while the service runs, and back ----
# publish TEXT: the service's health as it publishes it, with TEXT as the trouble (null:
# none).
publish() {
  printf 'REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\VintrelAgent\\Health]\n"Health"="{\\"acceptedAt\\":\\"2026-12-29T14:00:00Z\\",\\"intervalSeconds\\":10,\\"trouble\\":%s}"\n' "$1" \
    >"$work/health.reg"
  "$wine" regedit "$work/health.reg" >/dev/null 2>&1
}
publish '\"This PC is paused on the dashboard, so its reports are refused.\"'
wait_until 8 looks trouble && ok "failing reports give the trouble look" ||
  fail "no trouble look: red $(pixels "$red"), teal $(pixels "$teal")"
publish null
wait_until 8 looks running && ok "reports that get through again give the running look" ||
  fail "the trouble look stayed: red $(pixels "$red"), teal $(pixels "$teal")"
"$wine" reg delete 'HKLM\SOFTWARE\VintrelAgent\Health' /f >/dev/null 2>&1

# ---- The menu: stop and start reporting ----
for want in stopped running; do
  choose $line_start_stop || fail "couldn't choose a line"
  wait_until 25 service_is $want && ok "the menu's start/stop line left the service $want" ||
    fail "after the menu's start/stop line: $(drive wait "$name" $want 100)"
  wait_until 10 looks $want || fail "the icon doesn't show $want"
done

# ---- Explorer restarted: the icon comes back with the current look ----
[ "$(poke delete)" = deleted ] || fail "couldn't remove the icon"
wait_until 5 no_icon || fail "the icon stayed after it was removed"
poke taskbar >/dev/null
wait_until 10 looks running && ok "TaskbarCreated brought the icon back, running" ||
  fail "no icon after TaskbarCreated"

# ---- A lying release server: a notice only because the user asked, no update ----
[ "$(poke balloons)" = 0 ] || fail "a notice before anything went wrong"
choose $line_check || fail "couldn't choose Check for updates"
wait_until 10 bash -c "[ \"\$('$wine' '$probe' balloons 2>/dev/null | tr -d '\r')\" -ge 1 ]" &&
  ok "the failed check the user asked for showed a notice" || fail "no notice after a failed check"
sleep 1
looks running && ok "the lying server gave no update" || fail "the icon changed after a lying server"

# ---- Dashboard addresses that can't be opened: lines go, nothing crashes ----
full=$(menu_height)
set_dashboard "http://user:secret@127.0.0.1:9"
sleep 4
with_userinfo=$(menu_height)
set_dashboard "::not an address"
sleep 4
unparsed=$(menu_height)
line=$((full - with_userinfo))
if [ "$line" -gt 0 ] && [ $((with_userinfo - unparsed)) = "$line" ] &&
  [ "$(poke window)" = "window $tray_pid" ]; then
  ok "user information drops the dashboard's line, an address that doesn't parse both lines"
else
  fail "menu heights: $full, with user information $with_userinfo, unparsed $unparsed"
fi
set_dashboard "http://127.0.0.1:9"
sleep 4
[ "$(menu_height)" = "$full" ] || fail "the menu didn't come back whole"

# ---- Stop reporting and exit ----
choose $line_exit || fail "couldn't choose Stop reporting and exit"
wait_until 25 service_is stopped || fail "exit didn't stop the service"
poke gone 10000 >/dev/null && ok "Stop reporting and exit stopped the service and ended" ||
  fail "still there after Stop reporting and exit"
wait_until 5 test -s "$work/tray.rc" && [ "$(cat "$work/tray.rc")" = 0 ] ||
  fail "exit status after Stop reporting and exit: $(cat "$work/tray.rc" 2>/dev/null)"
wait_until 5 no_icon || fail "the icon stayed after the exit"

# ---- Its file replaced: it starts the new file and ends ----
drive start "$name" >/dev/null
rm -f "$work/tray.rc"
start_tray "$lying_repo"
wait_until 15 bash -c "'$wine' '$probe' window >/dev/null 2>&1" || fail "no tray window"
read -r _ tray_pid <<<"$(poke window)"
# A new program, written beside and moved over the running one as an installer does; it
# only leaves its process id in relaunched.txt.
cp "$probe" "$folder/new.exe"
mv "$folder/new.exe" "$folder/vintrel-agent-tray.exe"
began=$(now_ms)
if wait_until 12 test -s "$folder/relaunched.txt"; then
  took=$(($(now_ms) - began))
  ok "the replaced program was started $took ms after the move"
else
  fail "the new file was never started"
fi
poke gone 5000 >/dev/null && ok "the old copy ended" || fail "the old copy still runs"
[ "$(cat "$work/tray.rc" 2>/dev/null)" = 0 ] || fail "the old copy ended with $(cat "$work/tray.rc" 2>/dev/null)"

# ---- A newer release: the icon's dot, told about once, and its install started ----
cp "$tray" "$folder/new.exe"
mv "$folder/new.exe" "$folder/vintrel-agent-tray.exe"
# The agent beside it: a stand-in that writes down how it was started and fails.
cp "$probe" "$folder/vintrel-agent.exe"
rm -f "$folder/update.txt"
start_tray "$newer_repo"
wait_until 15 bash -c "'$wine' '$probe' window >/dev/null 2>&1" || fail "no tray window"
wait_until 10 looks running || fail "no running icon"
choose $line_check || fail "couldn't choose Check for updates"
wait_until 15 looks running dot && ok "a newer release put the dot on the icon" ||
  fail "no dot after the check: orange $(pixels "$orange")"
[ "$(reg_value 'HKCU\Software\VintrelAgent' NotifiedVersion)" = 0.4.0 ] &&
  ok "0.4.0 is remembered as told about" ||
  fail "NotifiedVersion: $(reg_value 'HKCU\Software\VintrelAgent' NotifiedVersion)"
if [ -n "${TRAY_SCREENSHOT:-}" ]; then
  open_menu || fail "the menu didn't open"
  xdotool key Down Down
  sleep 0.3
  xwd -root -silent | convert xwd:- "$TRAY_SCREENSHOT"
  xdotool key Escape
  wait_until 5 bash -c "! '$wine' '$probe' menu >/dev/null 2>&1" || fail "the menu didn't close"
fi
# The same line now installs it.
choose $line_check || fail "couldn't choose Install update"
if wait_until 15 test -s "$folder/update.txt"; then
  got=$(tr -d '\r' <"$folder/update.txt" | paste -sd '|')
  [ "$got" = 'update --from-tray|C:\Program Files\VintrelAgent' ] &&
    ok "Install update started the agent with update --from-tray in its folder" ||
    fail "the agent was started as: $got"
else
  fail "Install update didn't start the agent"
fi
rm -f "$folder/vintrel-agent.exe"

# ---- Uninstalled: it ends within about 3 s and its file can go ----
drive stop "$name" >/dev/null
drive remove "$name" >/dev/null
began=$(now_ms)
if poke gone 8000 >/dev/null; then
  took=$(($(now_ms) - began))
  [ "$took" -le 4500 ] && ok "it ended $took ms after the service was removed" ||
    fail "it ended only $took ms after the service was removed"
else
  fail "it still runs after the service was removed"
fi
wait_until 5 bash -c "[ \"\$('$wine' '$probe' count vintrel-agent-tray.exe 2>/dev/null | tr -d '\r')\" = 0 ]" ||
  fail "the process is still in the list"
"$wine" cmd /c del "$installed" >/dev/null 2>&1
[ ! -e "$folder/vintrel-agent-tray.exe" ] && ok "its file was deleted" || fail "its file stayed"
no_icon || fail "the icon stayed after the uninstall"

# ---- It can't make its mutex: a message box says why, exit status 1 ----
# (Last: the message box takes the keyboard's focus with it when it goes.)
cp "$tray" "$folder/vintrel-agent-tray.exe"
"$wine" "$probe" squat 60000 >"$work/squat" 2>/dev/null &
squat_pid=$!
wait_until 10 grep -q holding "$work/squat" || fail "couldn't take the mutex's name"
("$wine" "$installed" >/dev/null 2>&1; echo $? >"$work/fatal.rc") &
if wait_until 15 bash -c "'$wine' '$probe' dialog >'$work/dialog' 2>/dev/null"; then
  text=$(tr -d '\r' <"$work/dialog")
  case $text in
    "The Vintrel agent's tray icon couldn't start: CreateMutex: "?*)
      ok "a failed start said so: $text" ;;
    *) fail "the message box said: $text" ;;
  esac
else
  fail "no message box when the mutex couldn't be made"
fi
wait_until 10 test -s "$work/fatal.rc" && [ "$(cat "$work/fatal.rc")" = 1 ] ||
  fail "exit status after the message box: $(cat "$work/fatal.rc" 2>/dev/null)"
kill "$squat_pid" 2>/dev/null
wait "$squat_pid" 2>/dev/null

exit $((failures > 0))
