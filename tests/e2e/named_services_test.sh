#!/usr/bin/env bash
# A parent whose image is merely called services.exe is not the service control manager:
# the agent it starts runs the command it was given.
# Usage: named_services_test.sh RUNNER LAUNCHER AGENT
set -u
runner=$1
launcher=$2
agent=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The launcher passes its arguments on as a Windows command line.
winagent=$("$runner" winepath -w "$agent" 2>/dev/null | tr -d '\r')
[ -n "$winagent" ] || winagent=$agent
"$runner" "$launcher" "$winagent" version >"$work/out" 2>"$work/err" </dev/null
status=$?
printf '0.3.0\n' >"$work/want"
if [ "$status" != 0 ] || ! cmp -s "$work/out" "$work/want"; then
  echo "version through $(basename "$launcher"): exit status $status, output:"
  od -c "$work/out" | head -5
  cat "$work/err"
  exit 1
fi
echo "ok: version through a program named $(basename "$launcher")"
