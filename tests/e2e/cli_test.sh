#!/usr/bin/env bash
# Runs the built agent as a user would and compares what it writes, byte for byte.
# Usage: cli_test.sh RUNNER AGENT TESTDATA   (RUNNER: the Wine wrapper, or "" natively)
set -u
runner=$1
agent=$2
data=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME WANT_STATUS WANT_STDOUT_FILE WANT_STDERR_FILE ARGS...
check() {
  local name=$1 status=$2 want_out=$3 want_err=$4
  shift 4
  local got
  if [ -n "$runner" ]; then
    "$runner" "$agent" "$@" >"$work/out" 2>"$work/err" </dev/null
  else
    "$agent" "$@" >"$work/out" 2>"$work/err" </dev/null
  fi
  got=$?
  local ok=1
  if [ "$got" != "$status" ]; then
    echo "$name: exit status $got, want $status"
    ok=0
  fi
  if ! cmp -s "$work/out" "$want_out"; then
    echo "$name: standard output differs:"
    diff <(od -c "$want_out") <(od -c "$work/out") | head -20
    ok=0
  fi
  if ! cmp -s "$work/err" "$want_err"; then
    echo "$name: standard error differs:"
    diff <(od -c "$want_err") <(od -c "$work/err") | head -20
    ok=0
  fi
  [ $ok = 1 ] && echo "ok: $name" || failures=$((failures + 1))
}

# The help text tells Windows users about PowerShell and Linux users about sudo.
help="$data/help.txt"
[ -z "$runner" ] && help="$data/help_linux.txt"

printf '' >"$work/empty"
printf '0.3.0\n' >"$work/version"
printf 'error: there'"'"'s no "Run" command: see vintrel-agent help\n' >"$work/no-Run"
printf 'error: there'"'"'s no "HELP" command: see vintrel-agent help\n' >"$work/no-HELP"
printf 'error: there'"'"'s no "-x" command: see vintrel-agent help\n' >"$work/no-x"

check "no argument" 0 "$help" "$work/empty"
check "help" 0 "$help" "$work/empty" help
check "help with more" 0 "$help" "$work/empty" help pair x
check "-h" 0 "$help" "$work/empty" -h
check "--help" 0 "$help" "$work/empty" --help
check "version" 0 "$work/version" "$work/empty" version
check "version with more" 0 "$work/version" "$work/empty" version --check x
check "Run" 1 "$work/empty" "$work/no-Run" Run
check "HELP" 1 "$work/empty" "$work/no-HELP" HELP
check "-x" 1 "$work/empty" "$work/no-x" -x

# The command line reaches the commands as UTF-8, whatever it held.
export LC_ALL=C.UTF-8
printf 'error: there'"'"'s no "caf\xc3\xa9 \xf0\x9d\x84\x9e" command: see vintrel-agent help\n' >"$work/no-cafe"
check "non-ASCII" 1 "$work/empty" "$work/no-cafe" "$(printf 'caf\xc3\xa9 \xf0\x9d\x84\x9e')"
printf 'error: there'"'"'s no "say \\"hi\\"" command: see vintrel-agent help\n' >"$work/no-quotes"
check "quotes" 1 "$work/empty" "$work/no-quotes" 'say "hi"'

exit $((failures > 0))
