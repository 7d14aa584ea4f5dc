#!/usr/bin/env bash
# install and uninstall of vintrel-agent.exe under Wine, in a Wine prefix of its own (its
# Program Files, registry, services and default configuration are the test's), reporting
# to devdash. Every setting is read back from what Wine keeps (the services' and the
# event log's registry keys, the Run key, the files), never taken from the agent's output.
#
#   main    install from a download folder; again from the installed path; over a running
#           agent and a running tray program (moved aside, deleted at restart); uninstall,
#           from elsewhere and from the installed path; uninstall with nothing installed
#   faults  an installation folder that can't be written; a service that never starts
#           for want of its configuration; a leftover event source key; ProgramFiles
#           elsewhere and unset; each time a second install completes the job
#
#   desktop install under Wine's explorer desktop on Xvfb, with a stand-in shell window
#           (Wine's explorer names none): the tray program is started as the signed-in
#           user and install prints the icon line; the test payload's marker shows that it
#           ran from its own folder
#
# Without a desktop shell (main, faults) the tray program is placed but not started, and
# install names the reason in its second line.
#
# Wine 8 keeps no service SID type, delayed automatic start, recovery actions or access
# list to read back (124 for the first three, "D:" for the list): those are checked
# where the service manager shows them and reported as not shown otherwise.
#
# Usage: install_test.sh MODE AGENT DRIVER STATE CONFIG DEVDASH PAYLOAD PREFIX [SHELL]
#   PAYLOAD: the tray program the agent carries, or "-" when the build carries none
#   SHELL: the session probe, which stands in for the shell (desktop mode)
set -u
mode=$1
agent=$2
driver=$3
state_probe=$4
config_probe=$5
devdash=$6
payload=$7
prefix=$8
shell_probe=${9:-}
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash

export LC_ALL=C.UTF-8
unset ProgramFiles
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
name=VintrelAgent
not_shown=0
not_shown_names=

c=$WINEPREFIX/drive_c
dir=$c/Program\ Files/VintrelAgent
win_dir='C:\Program Files\VintrelAgent'
win_agent="$win_dir\\vintrel-agent.exe"
win_tray="$win_dir\\vintrel-agent-tray.exe"
downloads=$c/users/Public/Downloads
win_download='C:\users\Public\Downloads\vintrel-agent.exe'
service_key='HKLM\SYSTEM\CurrentControlSet\Services\VintrelAgent'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\VintrelAgent'
info_key='HKLM\SOFTWARE\VintrelAgent'
apps_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VintrelAgent'
run_key='HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run'
pending_key='HKLM\System\CurrentControlSet\Control\Session Manager'
# The commands find the configuration in C:\ProgramData, Wine's services in
# C:\users\Public (the ProgramData they are given).
config_dir=$c/ProgramData/VintrelAgent
service_config_dir=$c/users/Public/VintrelAgent

holders=()
hold_pid=
cleanup() {
  local p
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null; done
  "$wine" "$driver" remove "$name" >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  [ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null
  [ -e "$dir" ] && chattr -i "$dir" 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

# run PROGRAM ARGS...: a Windows program; its output in $out and $err (line ends as on
# Linux), its exit status in $status.
run() {
  "$wine" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

# reg_value KEY NAME: "TYPE DATA" of a value, or nothing when it (or its key) is missing.
# An empty answer is asked again: on a loaded machine a reg program now and then ends
# without printing what is there.
reg_value() {
  local i v
  for i in 1 2 3; do
    v=$("$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
      sed -nE "s/^ +$2 +(REG_[A-Z_]+) +(.*)$/\1 \2/p")
    [ -n "$v" ] && break
    sleep 0.3
  done
  printf '%s' "$v"
}
key_exists() { "$wine" reg query "$1" >/dev/null 2>&1; }
state() { "$wine" "$state_probe" 2>/dev/null | tr -d '\r'; }

# expect WHAT WANT GOT
expect() {
  if [ "$3" = "$2" ]; then ok "$1"; else fail "$1: got [$3], want [$2]"; fi
}

if [ "$mode" = desktop ]; then
  [ "$payload" != - ] || { echo "skipped: this build carries no tray program"; exit 77; }
  command -v Xvfb >/dev/null || { echo "skipped: no Xvfb"; exit 77; }
fi
icon_line='Its icon is in the notification area (by the clock): right-click it to stop or start reporting.'
tray_line='Its icon appears in the notification area at the next sign-in (no desktop here (signed in remotely?): the tray icon appears at the next sign-in).'
# installed_lines PATH: what install prints when it worked.
installed_lines() {
  printf 'Installed 0.3.0 at %s and running: it reports to the dashboard at the pace the dashboard sets, and starts with Windows.' "$1"
  if [ "$payload" != - ]; then
    if [ "$mode" = desktop ]; then printf '\n%s' "$icon_line"; else printf '\n%s' "$tray_line"; fi
  fi
}
removed_line='Removed the service, the agent and its token. Remove the PC on the dashboard too, so its token stops working there.'

# check_installed WHAT: every setting Wine keeps, read back.
check_installed() {
  local what=$1 d=${2:-$dir} wd=${3:-$win_dir}
  cmp -s "$agent" "$d/vintrel-agent.exe" || fail "$what: the agent wasn't copied to $wd"
  if [ "$payload" != - ]; then
    cmp -s "$payload" "$d/vintrel-agent-tray.exe" || fail "$what: the tray program wasn't placed"
    expect "$what: Run value" "REG_SZ \"$wd\\vintrel-agent-tray.exe\"" \
      "$(reg_value "$run_key" VintrelAgentTray)"
  else
    [ ! -e "$d/vintrel-agent-tray.exe" ] || fail "$what: a tray file without a tray program"
    [ -z "$(reg_value "$run_key" VintrelAgentTray)" ] || fail "$what: a Run value without a tray program"
  fi
  # From the service control manager.
  local got
  got=$("$wine" "$config_probe" "$name" 2>/dev/null | tr -d '\r')
  scm() { sed -n "s/^$1=//p" <<<"$got"; }
  expect "$what: manager's command line" "\"$wd\\vintrel-agent.exe\" run" "$(scm command)"
  expect "$what: manager's type" 16 "$(scm type)"
  expect "$what: manager's start type" 2 "$(scm start)"
  expect "$what: manager's error control" 1 "$(scm error)"
  expect "$what: manager's account" 'NT AUTHORITY\LocalService' "$(scm account)"
  expect "$what: manager's display name" "Vintrel agent" "$(scm display)"
  expect "$what: manager's description" \
    "Reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard every few seconds. Read-only." \
    "$(scm description)"
  local k want
  for k in recovery sid delayed access; do
    case $k in
    recovery) want='reset 86400, 1/10000, 1/30000, 1/60000 reboot [] command []' ;;
    sid) want=1 ;;
    delayed) want=0 ;;
    access) want='D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPLOCRRC;;;IU)(A;;CCLCSWLOCRRC;;;SU)' ;;
    esac
    if grep -q "^$k=" <<<"$got" && [ "$(scm "$k")" != "D:" ]; then
      expect "$what: manager's $k" "$want" "$(scm "$k")"
    else
      echo "not shown here: $what: $k ($(grep "^$k[=!]" <<<"$got"))"
      not_shown=$((not_shown + 1))
      case " $not_shown_names " in *" $k "*) ;; *) not_shown_names="${not_shown_names:+$not_shown_names }$k" ;; esac
    fi
  done
  # From the registry.
  expect "$what: command line" "REG_SZ \"$wd\\vintrel-agent.exe\" run" \
    "$(reg_value "$service_key" ImagePath)"
  expect "$what: own process" "REG_DWORD 0x10" "$(reg_value "$service_key" Type)"
  expect "$what: automatic start" "REG_DWORD 0x2" "$(reg_value "$service_key" Start)"
  expect "$what: error control" "REG_DWORD 0x1" "$(reg_value "$service_key" ErrorControl)"
  expect "$what: account" 'REG_SZ NT AUTHORITY\LocalService' "$(reg_value "$service_key" ObjectName)"
  expect "$what: display name" "REG_SZ Vintrel agent" "$(reg_value "$service_key" DisplayName)"
  expect "$what: description" \
    "REG_SZ Reports this PC's GPU, Ollama and ComfyUI to the vintrel dashboard every few seconds. Read-only." \
    "$(reg_value "$service_key" Description)"
  expect "$what: CustomSource" "REG_DWORD 0x1" "$(reg_value "$source_key" CustomSource)"
  expect "$what: EventMessageFile" 'REG_EXPAND_SZ %SystemRoot%\System32\EventCreate.exe' \
    "$(reg_value "$source_key" EventMessageFile)"
  expect "$what: TypesSupported" "REG_DWORD 0x7" "$(reg_value "$source_key" TypesSupported)"
  expect "$what: dashboard for the tray" "REG_SZ $dash" "$(reg_value "$info_key" Dashboard)"
  expect "$what: name for the tray" "REG_SZ $(jq -r .name "$config_dir/config.json")" \
    "$(reg_value "$info_key" Name)"
  # The entry in Settings › Apps, all its values at once; its size from the two files.
  local bytes=0 f uninstall_line="$wd\\vintrel-agent.exe uninstall --from-settings"
  for f in "$d/vintrel-agent.exe" "$d/vintrel-agent-tray.exe"; do
    [ -e "$f" ] && bytes=$((bytes + $(stat -c %s "$f")))
  done
  [[ "$wd" == *" "* ]] && uninstall_line="\"$wd\\vintrel-agent.exe\" uninstall --from-settings"
  expect "$what: Settings › Apps" "$(printf '%s\n' \
    "DisplayIcon REG_SZ $wd\\vintrel-agent.exe" \
    "DisplayName REG_SZ Vintrel agent" \
    "DisplayVersion REG_SZ 0.3.0" \
    "$(printf 'EstimatedSize REG_DWORD 0x%x' $(((bytes + 1023) / 1024)))" \
    "InstallLocation REG_SZ $wd" \
    "NoModify REG_DWORD 0x1" \
    "NoRepair REG_DWORD 0x1" \
    "Publisher REG_SZ Vintrel" \
    "UninstallString REG_SZ $uninstall_line")" \
    "$("$wine" reg query "$apps_key" 2>/dev/null | tr -d '\r' |
      sed -nE 's/^ +([A-Za-z]+) +(REG_[A-Z_]+) +(.*)$/\1 \2 \3/p' | sort)"
  expect "$what: service state" "running yes" "$(state)"
}

# check_uninstalled WHAT: the service and every registry entry gone.
check_uninstalled() {
  expect "$1: service" "not installed no" "$(state)"
  local k
  for k in "$service_key" "$source_key" "$info_key" "$apps_key"; do
    key_exists "$k" && fail "$1: $k is still there"
  done
  [ -z "$(reg_value "$run_key" VintrelAgentTray)" ] || fail "$1: the Run value is still there"
  [ ! -e "$config_dir/config.json" ] || fail "$1: the configuration is still there"
}

# put_service_config: the commands' configuration where the service looks too.
put_service_config() {
  mkdir -p "$service_config_dir"
  cp "$config_dir/config.json" "$service_config_dir/config.json"
}

# pending: the deletions scheduled for the restart, one path per line.
pending() {
  "$wine" reg query "$pending_key" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r' |
    sed -nE 's/^ +PendingFileRenameOperations +REG_MULTI_SZ +//p' | sed 's/\\0/\n/g' |
    sed -E 's/^\\\?\?\\//' | grep -v '^$'
}

# A fresh server that keeps the prefix's services running, with the event log's channel
# on (Wine prints each ReportEvent there).
hold_with_event_log "$driver" "$name"

# What an earlier run left in the prefix goes first, without the agent's help.
"$wine" "$driver" remove "$name" >/dev/null 2>&1
for k in "$source_key" "$info_key"; do "$wine" reg delete "$k" /f >/dev/null 2>&1; done
"$wine" reg delete "$run_key" /v VintrelAgentTray /f >/dev/null 2>&1
"$wine" reg delete "$pending_key" /v PendingFileRenameOperations /f >/dev/null 2>&1
rm -rf "$dir" "$c/Apps" "$config_dir" "$service_config_dir"

start_devdash --interval 2
mkdir -p "$downloads"
cp "$agent" "$downloads/vintrel-agent.exe"

# Paired through the agent's own pair command.
pair_agent() {
  local code
  code=$(ctl POST codes '{}' | jq -r .code)
  run "$win_download" pair "$dash" "$code" --allow-http --ollama off --comfy off
  [ "$status" = 0 ] || fail "pairing: $err"
  put_service_config
}

case $mode in
main)
  pair_agent
  run "$win_download" install
  expect "install from a download folder" "$(installed_lines "$win_agent")" "$out"
  expect "exit status" 0 "$status"
  check_installed "first install"
  wait_reports 1 1 30 && ok "reports arrive at devdash" || fail "no reports from the service"

  # status tells how the service's reports fare, from what the service publishes.
  export VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent
  reports_line() { run "$win_agent" status; grep '^Reports: ' <<<"$out"; }
  accepted_re='^Reports: accepted [0-9]+ s ago, every 2 s\.$'
  accepted() { [[ "$(reports_line)" =~ $accepted_re ]]; }
  wait_until 20 accepted && ok "status: reports accepted" || fail "status: accepted: [$(reports_line)]"
  run "$win_agent" status --json
  expect "status --json: service" running "$(jq -r .service <<<"$out")"
  expect "status --json: interval" 2 "$(jq -r .health.intervalSeconds <<<"$out")"
  expect "status --json: no trouble" null "$(jq -r .health.trouble <<<"$out")"
  expect "status --json: no token" false "$(jq '.settings | has("token")' <<<"$out")"
  grep -qF "$(jq -r .token "$config_dir/config.json")" <<<"$out" && fail "status --json shows the token"
  # The token revoked on the dashboard: refused, with the loop's own text.
  expect "the PC's tokens revoked" 1 "$(ctl POST revoke '{"pc":1}' | jq .revoked)"
  revoked="The dashboard doesn't know this PC's token. Make a new pairing code on the dashboard's AI machines page, then run vintrel-agent pair again."
  refused_re="^Reports: refused since [0-9]{2}:[0-9]{2}: $revoked\$"
  refused() { [[ "$(reports_line)" =~ $refused_re ]]; }
  wait_until 30 refused && ok "status: reports refused since the token was revoked" ||
    fail "status: refused: [$(reports_line)]"
  run "$win_agent" status --json
  expect "status --json: the trouble" "$revoked" "$(jq -r .health.trouble <<<"$out")"
  expect "status --json: its status" 401 "$(jq -r .health.troubleStatus <<<"$out")"
  # Paired again while the dashboard holds every report: the restarted service hasn't
  # reported yet.
  ctl POST answers '{"endpoint":"report","stallSeconds":20,"times":3}' >/dev/null
  pair_agent
  expect "status: before the first report" "Reports: the service hasn't reported yet." "$(reports_line)"
  ctl DELETE answers >/dev/null
  unset VINTREL_TEST_RELEASE_REPO

  # Again, from the installed path, in another letter case: updated in place.
  run 'c:\PROGRAM FILES\vintrelagent\VINTREL-AGENT.EXE' install
  expect "install again from the installed path" "$(installed_lines "$win_agent")" "$out"
  check_installed "second install"

  # A request for help after any command prints that command's help and changes nothing:
  # the files, the service and the registry read the same before and after.
  snapshot() {
    (cd "$c" && find "Program Files/VintrelAgent" ProgramData/VintrelAgent -printf '%p %s %T@\n' | sort)
    sha256sum <"$config_dir/config.json"
    reg_value "$service_key" ImagePath
    reg_value "$info_key" Dashboard
    reg_value "$info_key" Name
    reg_value "$run_key" VintrelAgentTray
    reg_value "$apps_key" UninstallString
    state
  }
  before=$(snapshot)
  for command in pair install update uninstall status config run version; do
    for word in --help -h '/?'; do
      run "$win_agent" "$command" "$word"
      [ "$status" = 0 ] && [[ "$out" == "Usage: .\\vintrel-agent.exe $command"* ]] && [ -z "$err" ] ||
        fail "$command $word: exit status $status, [$out] [$err]"
    done
  done
  run "$win_agent" pair "$dash" ABCD-1234 --allow-http --help
  run "$win_agent" uninstall --from-tray /?
  expect "help after every command changed nothing" "$before" "$(snapshot)"
  left=$(ls "$dir" | grep -c '\.old' || true)
  expect "nothing left aside" 0 "$left"

  # Over a running agent and a running tray program: both are moved aside, their deletion
  # is scheduled for the restart, and the new files take their place.
  "$wine" "$win_agent" run >/dev/null 2>&1 &
  holders+=($!)
  if [ "$payload" != - ]; then
    cp "$driver" "$dir/vintrel-agent-tray.exe"
    "$wine" "$win_tray" hold "$name" 120000 >/dev/null 2>&1 &
    holders+=($!)
  fi
  sleep 3
  run "$win_download" install
  expect "install over running programs" "$(installed_lines "$win_agent")" "$out"
  check_installed "install over running programs"
  for f in vintrel-agent.exe vintrel-agent-tray.exe; do
    [ "$f" = vintrel-agent-tray.exe ] && [ "$payload" = - ] && continue
    aside=$(cd "$dir" && ls | grep -E "^$f\\.old-[0-9]+\$" | head -1)
    if [ -z "$aside" ]; then
      fail "the running $f wasn't left aside: $(ls "$dir" | tr '\n' ' ')"
    elif pending | grep -qixF "$win_dir\\$aside"; then
      ok "the running $f was moved aside to $aside and its deletion scheduled"
    else
      fail "no deletion scheduled for $aside: $(pending | tr '\n' ' ')"
    fi
  done
  for p in "${holders[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  holders=()

  # uninstall from elsewhere: everything goes, the moved-aside files too, and the data
  # folder with the update folder an update leaves in it.
  mkdir -p "$config_dir/update"
  run "$win_download" uninstall
  expect "uninstall" "$removed_line" "$out"
  expect "uninstall's exit status" 0 "$status"
  check_uninstalled "uninstall"
  [ ! -e "$dir" ] || fail "the installation folder is still there: $(ls "$dir" | tr '\n' ' ')"
  [ ! -e "$config_dir" ] || fail "the data folder is still there: $(ls -R "$config_dir")"

  # With neither service nor configuration: no error, and it says so.
  run "$win_download" uninstall
  expect "uninstall with nothing installed" \
    "Nothing to remove: the service isn't installed here, and this PC has no token." "$out"
  expect "its exit status" 0 "$status"

  # From the installed path: the agent's own file is kept, and with it the folder.
  pair_agent
  run "$win_download" install
  expect "install once more" "$(installed_lines "$win_agent")" "$out"
  # ... with the tray program still running: its file is tried for 10 s, then left for
  # the restart.
  if [ "$payload" != - ]; then
    cp "$driver" "$dir/vintrel-agent-tray.exe"
    "$wine" "$win_tray" hold "$name" 60000 >/dev/null 2>&1 &
    holders+=($!)
    sleep 2
  fi
  started=$(now_ms)
  run "$win_agent" uninstall
  took=$(($(now_ms) - started))
  if [ "$payload" != - ]; then
    expect "uninstall from the installed path" "$removed_line" "$out"
  else
    # Its own file stays, and there is no tray program: only the service and the token go.
    expect "uninstall from the installed path" \
      "Removed the service and its token. Remove the PC on the dashboard too, so its token stops working there." "$out"
  fi
  check_uninstalled "uninstall from the installed path"
  [ -f "$dir/vintrel-agent.exe" ] && ok "the running agent's own file is kept" ||
    fail "the running agent's own file is gone"
  pending | grep -qixF "$win_agent" && fail "the agent's own file is scheduled for deletion"
  if [ "$payload" != - ]; then
    if [ "$took" -ge 10000 ] && pending | grep -qixF "$win_tray"; then
      ok "the running tray program's file was tried for $took ms and its deletion scheduled"
    else
      fail "the running tray program's file: $took ms, scheduled: $(pending | tr '\n' ' ')"
    fi
  fi
  ;;

faults)
  pair_agent
  run "$win_download" install
  expect "first install" "$(installed_lines "$win_agent")" "$out"

  # An installation folder that can't be written (the tests run as root: an immutable
  # folder, not its modes). The service was stopped before the copy and stays stopped.
  if chattr +i "$dir" 2>/dev/null; then
    cp "$agent" "$work/changed.exe"
    printf 'x' >>"$work/changed.exe"
    cp "$work/changed.exe" "$downloads/vintrel-agent.exe"
    run "$win_download" install
    chattr -i "$dir"
    expect "unwritable folder: exit status" 1 "$status"
    case $err in
    # The folder's own list can't be given either, and that comes first.
    "error: couldn't give $win_dir its access list: "?* | \
      "error: couldn't copy the agent to $win_agent: couldn't write $win_agent.new: "?*)
      ok "unwritable folder: $err" ;;
    *) fail "unwritable folder: $err" ;;
    esac
    # The install that failed after stopping the service started it again.
    expect "unwritable folder: the service runs again" "running yes" "$(state)"
    cp "$agent" "$downloads/vintrel-agent.exe"
    run "$win_download" install
    expect "install after the folder is writable again" "$(installed_lines "$win_agent")" "$out"
    check_installed "after the unwritable folder"
  else
    echo "skipped: chattr +i isn't possible here"
  fi

  # A service that never starts: its configuration is missing, so it writes "Can't
  # start: " to the event log and stops as it starts, which install reports at once.
  rm -f "$service_config_dir/config.json"
  run "$win_download" install
  expect "missing configuration: exit status" 1 "$status"
  case $err in
  "error: installed, but it didn't start (see Event Viewer › Windows Logs › Application, source VintrelAgent): the service stopped as it started") ok "missing configuration: $err" ;;
  *) fail "missing configuration: $err" ;;
  esac
  want='err Can'"'"'t start: this PC isn'"'"'t paired yet: run vintrel-agent pair <dashboard> <code> first'
  wait_until 10 grep -qxF "$want" <(events) || fail "no start error in the event log: $(events)"
  put_service_config
  run "$win_download" install
  expect "install with the configuration back" "$(installed_lines "$win_agent")" "$out"
  check_installed "with the configuration back"

  # A leftover event source key with a value of its own: deleted and written again.
  "$wine" reg add "$source_key" /v Leftover /t REG_SZ /d old /f >/dev/null 2>&1
  run "$win_download" install
  expect "leftover event source key" "$(installed_lines "$win_agent")" "$out"
  expect "the leftover value is gone" "" "$(reg_value "$source_key" Leftover)"
  check_installed "after the leftover key"

  # ProgramFiles elsewhere, then unset. Wine gives every process the ProgramFiles of the
  # registry's ProgramFilesDir, over what its parent had, and none when that is missing.
  # Once the service exists, the installation is where it runs the agent from: install
  # and uninstall go there whatever ProgramFiles says now; only a first install follows
  # ProgramFiles.
  cv_key='HKLM\Software\Microsoft\Windows\CurrentVersion'
  "$wine" reg add "$cv_key" /v ProgramFilesDir /t REG_SZ /d 'C:\Apps' /f >/dev/null 2>&1
  run "$win_download" install
  expect "ProgramFiles elsewhere, installed" "$(installed_lines "$win_agent")" "$out"
  check_installed "ProgramFiles elsewhere, installed"
  [ ! -e "$c/Apps/VintrelAgent" ] || fail "ProgramFiles elsewhere: a second copy in C:\\Apps"
  run "$win_download" uninstall
  expect "uninstall with ProgramFiles elsewhere" 0 "$status"
  [ ! -e "$dir/vintrel-agent.exe" ] ||
    fail "uninstall with ProgramFiles elsewhere left the agent where the service ran it"
  pair_agent
  run "$win_download" install
  expect "ProgramFiles elsewhere, first install" "$(installed_lines 'C:\Apps\VintrelAgent\vintrel-agent.exe')" "$out"
  # Again, so the command line is written the way every re-install writes it (quoted).
  run "$win_download" install
  check_installed "ProgramFiles elsewhere, first install" "$c/Apps/VintrelAgent" 'C:\Apps\VintrelAgent'
  run "$win_download" uninstall
  pair_agent
  "$wine" reg delete "$cv_key" /v ProgramFilesDir /f >/dev/null 2>&1
  if "$wine" cmd /c set ProgramFiles 2>/dev/null | tr -d '\r' | grep -q '^ProgramFiles='; then
    fail "ProgramFiles is still set without ProgramFilesDir"
  fi
  run "$win_download" install
  "$wine" reg add "$cv_key" /v ProgramFilesDir /t REG_SZ /d 'C:\Program Files' /f >/dev/null 2>&1
  expect "ProgramFiles unset" "$(installed_lines "$win_agent")" "$out"
  check_installed "ProgramFiles unset"
  # Remove in Settings › Apps runs the UninstallString: here elevated already (as every
  # process under Wine is), so it uninstalls, shows the result and waits for Enter.
  run "$win_agent" uninstall --from-settings <<<''
  expect "uninstall from Settings" "$(printf '%s\n\n%s' "$removed_line" 'Press Enter to close this window.')" "$out"
  expect "uninstall from Settings: exit status" 0 "$status"
  check_uninstalled "uninstall from Settings"
  ;;

desktop)
  display_file=$work/display
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  wait_until 10 test -s "$display_file" || { echo "Xvfb did not start"; exit 1; }
  export DISPLAY=:$(cat "$display_file")
  rm -f "$c/shell-ready.txt"
  "$wine" explorer /desktop=shell,800x600 "$shell_probe" shell 90 'C:\shell-ready.txt' \
    >/dev/null 2>&1 &
  holders+=($!)
  wait_until 30 test -s "$c/shell-ready.txt" || fail "the stand-in shell didn't start"
  pair_agent
  # Inside the desktop, through cmd, which keeps what install wrote and whether it
  # succeeded (Wine's cmd runs the part after || even when the part after && ran).
  rm -f "$c/install-out.txt" "$c/install-err.txt" "$c/install-ok.txt" "$c/install-done.txt"
  "$wine" explorer /desktop=shell,800x600 cmd /c \
    "$win_download install >C:\\install-out.txt 2>C:\\install-err.txt && echo ok>C:\\install-ok.txt & echo done>C:\\install-done.txt" \
    >/dev/null 2>&1
  wait_until 30 test -s "$c/install-done.txt" || fail "install didn't end in the desktop"
  out=$(tr -d '\r' <"$c/install-out.txt")
  expect "install with a desktop shell" "$(installed_lines "$win_agent")" "$out"
  expect "its errors" "" "$(tr -d '\r' <"$c/install-err.txt")"
  [ -s "$c/install-ok.txt" ] && ok "its exit status is 0" || fail "install's exit status isn't 0"
  check_installed "install with a desktop shell"
  # The test payload leaves a marker beside itself; the tray program leaves none.
  if strings -el "$payload" | grep -q 'payload-ran\.txt$'; then
    marker=$dir/payload-ran.txt
    wait_until 10 test -s "$marker" || fail "the tray program left no marker"
    ran=$(tr -d '\r' <"$marker" 2>/dev/null)
    for want in "exe=$win_tray" "cwd=$win_dir" "cmdline=\"$win_tray\""; do
      grep -qxF -- "$want" <<<"$ran" || fail "no line $want in the marker: $ran"
    done
    ok "the tray program ran from its own folder: $(tr '\n' ' ' <<<"$ran")"
  fi
  ;;
esac

# The last line, which ctest's log keeps: what failed, and how much Wine couldn't show.
n_names=$(wc -w <<<"$not_shown_names")
echo "install $mode: $failures failed; $n_names settings not shown here${not_shown_names:+ ($not_shown_names)}, $not_shown readings in all: Wine 8 keeps them nowhere to read back"
exit $((failures > 0))
