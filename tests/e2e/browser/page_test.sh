#!/usr/bin/env bash
# devdash's page in headless Chromium (page_test.mjs), reporting through the Windows
# agent under Wine when the Windows tree has been built, else through the native agent.
# Usage: page_test.sh DEVDASH NATIVE-AGENT WINDOWS-TREE NODE_MODULES [--screenshot FILE]
# Exit status 77: skipped (no Node.js, no Playwright, or Chromium can't start).
set -u
devdash=$1
native=$2
tree=$3
modules=$4
shift 4
if ! command -v node >/dev/null 2>&1; then
  echo "skipped: no node to run the browser test with (scripts/bootstrap installs it)"
  exit 77
fi
agent=(--agent "$native")
if [ -x "$tree/wine-run" ] && [ -f "$tree/vintrel-agent.exe" ]; then
  agent=(--agent "$tree/vintrel-agent.exe" --wine "$tree/wine-run")
fi
exec node "$(dirname "$0")/page_test.mjs" --devdash "$devdash" "${agent[@]}" --modules "$modules" "$@"
