#!/usr/bin/env bash
# update of vintrel-agent.exe under Wine, in a Wine prefix of its own, with the agent
# installed as the service (configuration at the default path) and devdash as the
# dashboard and, through its folder of local releases, the release server. Releases are
# this agent linked again as 0.4.0, and such an agent whose install fails, signed with the
# test key.
#
#   up to date (also from the tray: the 3 s pause, exit 0)
#   --check with a newer release: the two lines, nothing downloaded
#   a signature that doesn't match (also from the tray: the Enter wait ended by closed
#   input, exit 1), no signature asset, an older signed build under the new tag: the
#   error, and nothing written to the update folder or the installation
#   a release whose install fails: the rollback, the current version back and reporting
#   both installs failing: the combined error
#   a good release, over files planted at both names in the update folder: its own
#   install lines, the service runs it and reports its version
#   after each: the update folder is empty
#
# Usage: update_test.sh AGENT NEW FAILING SIGN-RELEASE TEST-KEY DRIVER DEVDASH PREFIX
set -u
agent=$1
new=$2
failing=$3
sign=$4
key=$5
driver=$6
devdash=$7
prefix=$8
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash
for f in "$new" "$failing" "$sign"; do
  if [ ! -f "$f" ]; then
    echo "skipped: no $f (build the release tree and the native tree first)"
    exit 77
  fi
done

export LC_ALL=C.UTF-8
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"

c=$WINEPREFIX/drive_c
installed=$c/Program\ Files/VintrelAgent/vintrel-agent.exe
win_installed='C:\Program Files\VintrelAgent\vintrel-agent.exe'
# The commands find the configuration in C:\ProgramData, Wine's services in
# C:\users\Public (the ProgramData they are given). The update folder is the commands'.
config_dir=$c/ProgramData/VintrelAgent
service_config_dir=$c/users/Public/VintrelAgent
update_dir=$config_dir/update

hold_pid=
cleanup() {
  "$wine" "$installed" uninstall >/dev/null 2>&1
  "$wine" "$driver" remove VintrelAgent >/dev/null 2>&1
  [ -n "$hold_pid" ] && kill "$hold_pid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  stop_devdash
  rm -rf "$work"
}
trap cleanup EXIT

# run PROGRAM ARGS...: a Windows program with no input; its output in $out and $err
# (line ends as on Linux), its exit status in $status, its time in $ms.
run() {
  local t0
  t0=$(now_ms)
  "$wine" "$@" >"$work/out" 2>"$work/err" </dev/null
  status=$?
  ms=$(($(now_ms) - t0))
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}
expect() {
  if [ "$3" = "$2" ]; then ok "$1"; else fail "$1: got [$3], want [$2]"; fi
}
# The update folder holds no file (it may not exist yet).
folder_empty() { [ -z "$(ls -A "$update_dir" 2>/dev/null)" ]; }

# publish TAG EXE [SIG]: the only release, TAG, with EXE and its signature (made with the
# test key unless SIG names the signature file to serve, or "-" for none).
publish() {
  rm -rf "$work/releases"
  mkdir -p "$work/releases/$1"
  cp "$2" "$work/releases/$1/vintrel-agent.exe"
  case "${3:-}" in
    "") "$sign" --test-key --key "$key" "$work/releases/$1/vintrel-agent.exe" >/dev/null ||
      fail "couldn't sign $2" ;;
    -) ;;
    *) cp "$3" "$work/releases/$1/vintrel-agent.exe.sig" ;;
  esac
}

tray_line='Its icon appears in the notification area at the next sign-in (no desktop here (signed in remotely?): the tray icon appears at the next sign-in).'
# installed_lines VERSION: what that version's install prints (the tray line only when
# its build carries the tray program).
installed_lines() {
  printf 'Installed %s at %s and running: it reports to the dashboard at the pace the dashboard sets, and starts with Windows.' "$1" "$win_installed"
}
# lines_match GOT WANT: GOT is WANT, with or without the tray line after each install line.
lines_match() {
  local plain
  plain=$(grep -vxF "$tray_line" <<<"$1")
  [ "$plain" = "$2" ]
}

# reporting_as VERSION: the service sends reports again, as VERSION.
reporting_as() {
  local before
  before=$(pc_field 1 reports)
  if wait_reports 1 $((before + 2)) 40 && [ "$(pc_field 1 agentVersion)" = "$1" ]; then
    return 0
  fi
  echo "reports: $before, then $(ctl GET pcs/1)"
  return 1
}

# Wine ends the services when no other program runs: one program waits all along.
fresh_wineserver
"$wine" "$driver" hold VintrelAgent 600000 >/dev/null 2>&1 &
hold_pid=$!

start_devdash --interval 2 --releases "$work/releases"
export VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent

# Paired, and 0.3.0 installed from the build folder.
token=$(pair update-pc)
config_json "$token" "Lab PC" >"$work/config.json"
mkdir -p "$config_dir" "$service_config_dir"
cp "$work/config.json" "$config_dir/config.json"
cp "$work/config.json" "$service_config_dir/config.json"
run "$agent" install
if [ "$status" = 0 ] && lines_match "$out" "$(installed_lines 0.3.0)"; then
  ok "0.3.0 installed"
else
  fail "install: status $status, out: $out, err: $err"
  exit 1
fi
reporting_as 0.3.0 || fail "the service doesn't report as 0.3.0: $(pc_field 1 agentVersion)"
cp "$installed" "$work/installed-0.3.0.exe"
# Where the build carries the tray program, the newer release carries one of its own
# version beside it (release-0.4.0/), which the update must put in place of this one.
installed_tray=$(dirname "$installed")/vintrel-agent-tray.exe
new_tray=$(dirname "$new")/vintrel-agent-tray.exe
if [ -f "$new_tray" ]; then
  [ -f "$installed_tray" ] || fail "0.3.0 installed no tray program"
  cmp -s "$installed_tray" "$new_tray" && fail "the 0.4.0 tray program is the 0.3.0 one"
fi

# ---- Up to date ----
publish v0.3.0 "$agent"
run "$installed" update
expect "up to date" "0 Up to date: this is 0.3.0, and the latest release is 0.3.0. " \
  "$status $out $err"
run "$installed" update --from-tray
if [ "$status" = 0 ] && [ "$ms" -ge 3000 ] &&
  [ "$out" = "Up to date: this is 0.3.0, and the latest release is 0.3.0." ]; then
  ok "up to date from the tray: exit 0 after the pause ($ms ms)"
else
  fail "up to date from the tray: status $status after $ms ms, out: $out, err: $err"
fi

# ---- A newer release, only checked ----
publish v0.4.0 "$new"
page=$(curl -sS "$dash/api/v1/repos/vintrel/vintrel-agent/releases/latest" | jq -r .html_url)
run "$installed" update --check
expect "check: the two lines" \
  "0 0.4.0 is available (this is 0.3.0): $page
To install it, run vintrel-agent update as administrator. " "$status $out $err"
folder_empty || fail "check: the update folder holds $(ls -A "$update_dir")"

# ---- Refused downloads: nothing written, nothing installed ----
# expect_refused WHAT ERROR [ARGS...]
expect_refused() {
  local what=$1 want=$2
  shift 2
  run "$installed" update "$@"
  expect "$what" "1 Downloading 0.4.0… error: $want" "$status $out $err"
  folder_empty || fail "$what: the update folder holds $(ls -A "$update_dir")"
  cmp -s "$installed" "$work/installed-0.3.0.exe" || fail "$what: the installation changed"
}
head -c 64 /dev/zero >"$work/zeros.sig"
publish v0.4.0 "$new" "$work/zeros.sig"
expect_refused "a signature that doesn't match" \
  "the download's signature doesn't match the agent's key, so it wasn't installed"
run "$installed" update --from-tray
expect "from the tray, failing: the error, the empty line and the Enter wait" \
  "1|Downloading 0.4.0…

Press Enter to close this window.|error: the download's signature doesn't match the agent's key, so it wasn't installed" \
  "$status|$out|$err"
publish v0.4.0 "$new" -
expect_refused "no signature asset" "release v0.4.0 has no signed vintrel-agent.exe"
publish v0.4.0 "$work/installed-0.3.0.exe"
expect_refused "an older signed build under the new tag" \
  "the download is version 0.3.0, not 0.4.0, so it wasn't installed"

# ---- The new release's install fails: the current version goes back in ----
publish v0.4.0 "$failing"
run "$installed" update
want_out="Downloading 0.4.0…
Its signature matches. Installing it…
The new version didn't install, so the current one is going back in.
$(installed_lines 0.3.0)"
want_err="error: this build's install fails on purpose
error: vintrel-agent-0.4.0.exe install: exit status 1"
if [ "$status" = 1 ] && lines_match "$out" "$want_out" && [ "$err" = "$want_err" ]; then
  ok "a failing install: the rollback line, the current version's install, the error"
else
  fail "a failing install: status $status, out: [$out], err: [$err]"
fi
run "$installed" version
expect "a failing install: the installed version" "0 0.3.0" "$status $out"
reporting_as 0.3.0 || fail "a failing install: not reporting as 0.3.0 again"
folder_empty || fail "a failing install: the update folder holds $(ls -A "$update_dir")"
if [ -f "$new_tray" ]; then
  cmp -s "$installed_tray" "$new_tray" && fail "a failing install: the tray program is 0.4.0's"
fi

# ---- Both installs fail: the installed executable is one whose install fails too (the
# running service keeps its file; a new one takes the name), and 0.3.0 runs the update
# from elsewhere. ----
cp "$failing" "$work/swap.exe"
mv "$work/swap.exe" "$installed"
run "$work/installed-0.3.0.exe" update
want_err="error: this build's install fails on purpose
error: this build's install fails on purpose
error: vintrel-agent-0.4.0.exe install: exit status 1; putting the current version back failed too: vintrel-agent-previous.exe install: exit status 1"
expect "both installs fail: the combined error" "1|$want_err" "$status|$err"
folder_empty || fail "both fail: the update folder holds $(ls -A "$update_dir")"
cp "$work/installed-0.3.0.exe" "$work/swap.exe"
mv "$work/swap.exe" "$installed"

# ---- A good release, with files planted in the update folder beforehand under both
# names: neither runs (either would fail the install), and both are gone afterwards. ----
publish v0.4.0 "$new"
mkdir -p "$update_dir"
cp "$failing" "$update_dir/vintrel-agent-0.4.0.exe"
cp "$failing" "$update_dir/vintrel-agent-previous.exe"
chmod a-w "$update_dir/vintrel-agent-0.4.0.exe"
run "$installed" update
want_out="Downloading 0.4.0…
Its signature matches. Installing it…
$(installed_lines 0.4.0)
Updated to 0.4.0."
if [ "$status" = 0 ] && lines_match "$out" "$want_out" && [ -z "$err" ]; then
  ok "updated to 0.4.0: its own install lines"
else
  fail "update: status $status, out: [$out], err: [$err]"
fi
cmp -s "$installed" "$new" || fail "update: the installed executable isn't the release's"
run "$installed" version
expect "updated: the installed version" "0 0.4.0" "$status $out"
reporting_as 0.4.0 || fail "updated: reports carry $(pc_field 1 agentVersion), not 0.4.0"
folder_empty || fail "updated: the update folder holds $(ls -A "$update_dir")"
if [ -f "$new_tray" ]; then
  cmp -s "$installed_tray" "$new_tray" && ok "updated: the tray program is 0.4.0's" ||
    fail "updated: the tray program isn't the release's"
fi
run "$installed" update
expect "then up to date" "0 Up to date: this is 0.4.0, and the latest release is 0.4.0. " \
  "$status $out $err"

exit $((failures > 0))
