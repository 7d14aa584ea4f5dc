#!/usr/bin/env bash
# The release build as users get it, next to the test build the other tests run: a tree
# configured with a release key (VINTREL_RELEASE_KEY, a key pair made for the run) and an
# https repository, of which only the agent and the tray program are built. Checked:
#   - the build settings' refusals, with this run's real key: the test key, the private
#     half, a plain-http repository
#   - the release agent never reads VINTREL_TEST_RELEASE_REPO (the test agent does)
#   - both executables import only KnownDLLs
#   - the version resource: the release agent carries no PrivateBuild mark, the test
#     agent carries "test build: trusts the published test key"
#   - version, help and the command errors, byte for byte (cli_test.sh)
#   - sign-release signs the release agent with the run's key, and refuses the test agent
#     with it, and the release agent with the test key
#   - no Wine concession: under Wine, install from the release agent fails at the service
#     SID type with Windows' own error, where the test agent's install passes
#
# Usage: release_build_test.sh TREE TEST_AGENT VERSION_PROBE SIGN_RELEASE DEVDASH SOURCE PREFIX
#   TREE: the release tree (scripts/test makes it in build/release); when it wasn't built
#   the test is skipped, unless VINTREL_REQUIRE_RELEASE_TREE=1 (scripts/test sets it)
set -u
tree=$1
test_agent=$2
probe=$3
sign=$4
devdash=$5
source=$6
prefix=$7
agent=$tree/vintrel-agent.exe
tray=$tree/vintrel-agent-tray.exe
work=$(mktemp -d)
. "$(dirname "$0")/devdash_lib.sh"
need_devdash
trap 'stop_devdash; [ -n "${WINEPREFIX:-}" ] && "$wineserver" -k 2>/dev/null; rm -rf "$work"' EXIT
export LC_ALL=C.UTF-8

if [ ! -f "$agent" ] || [ ! -f "$tray" ]; then
  if [ "${VINTREL_REQUIRE_RELEASE_TREE:-}" = 1 ]; then
    echo "FAIL: no release build in $tree"
    exit 1
  fi
  echo "skipped: no release build in $tree (scripts/test makes one)"
  exit 77
fi
expect() {
  if [ "$2" = "$3" ]; then ok "$1"; else fail "$1: got [$3], want [$2]"; fi
}
cache() { sed -n "s/^$1:[A-Z]*=//p" "$tree/CMakeCache.txt"; }

# ---- The tree's settings, and their refusals with this run's key ----
key_pub=$(cache VINTREL_RELEASE_KEY)
repo=$(cache VINTREL_RELEASE_REPO)
key_private=${key_pub%.pub}
[ -n "$key_pub" ] && [ -f "$key_pub" ] && [ -f "$key_private" ] ||
  fail "the release tree names no key pair: [$key_pub]"
case $repo in https://*) ok "the release repository is https: $repo" ;; *) fail "repository $repo" ;; esac
test_pub=$source/internal/release/testdata/test_release_key.pub
settings() {
  cmake -DKEY_FILE="$1" -DREPO="$2" -DTEST_KEY_FILE="$test_pub" \
    -P "$source/internal/release/check_settings.cmake" 2>&1
}
got=$(settings "$key_pub" "$repo")
grep -q "test build FALSE" <<<"$got" && ok "the run's key makes a release build" ||
  fail "the run's key: $got"
for c in "$test_pub|$repo|holds the test key" "$key_private|$repo|is a private key" \
  "$key_pub|http://127.0.0.1:3000/vintrel/vintrel-agent|over https only"; do
  IFS='|' read -r k r want <<<"$c"
  got=$(settings "$k" "$r")
  grep -qF "$want" <<<"$got" && ok "refused: $(basename "$k") from $r" ||
    fail "not refused: $(basename "$k") from $r: $got"
done

# ---- The import tables ----
objdump=x86_64-w64-mingw32-objdump
DENY=user32.dll bash "$(dirname "$0")/imports_test.sh" "$objdump" "$agent" >"$work/imports" 2>&1 &&
  ok "the release agent imports only KnownDLLs, and not user32" ||
  fail "the release agent's imports: $(grep -v '^ok' "$work/imports")"
bash "$(dirname "$0")/imports_test.sh" "$objdump" "$tray" >"$work/imports" 2>&1 &&
  ok "the release tray program imports only KnownDLLs" ||
  fail "the release tray program's imports: $(grep -v '^ok' "$work/imports")"

# ---- A Wine prefix of its own, for the rest ----
. "$(dirname "$0")/wine_lib.sh"
use_wine_prefix "$prefix"
# One server for the whole test, which ends when the test does (trap above). The first
# program starts the prefix's services, and they keep that program's standard error:
# started here with none, they never hold the test's own output open.
"$wineserver" -p 2>/dev/null
"$wine" cmd /c exit 0 >/dev/null 2>&1 </dev/null

# ---- The version resource ----
version_of() { "$wine" "$probe" "$1" 2>&1 | tr -d '\r'; }
field() { sed -n "s/^$1=//p" <<<"$2"; }
rel=$(version_of "$agent")
tst=$(version_of "$test_agent")
expect "release: ProductVersion" 0.3.0 "$(field ProductVersion "$rel")"
expect "release: no PrivateBuild text" "<none>" "$(field PrivateBuild "$rel")"
expect "release: no VS_FF_PRIVATEBUILD flag" 0 $(($(field flags "$rel") & 0x8))
expect "test: PrivateBuild text" "test build: trusts the published test key" \
  "$(field PrivateBuild "$tst")"
expect "test: VS_FF_PRIVATEBUILD flag" 8 $(($(field flags "$tst") & 0x8))

# ---- version, help and the command errors, as the test build's ----
bash "$(dirname "$0")/cli_test.sh" "$wine" "$agent" "$(dirname "$0")/testdata" >"$work/cli" 2>&1 &&
  ok "version, help and the command errors: $(grep -c '^ok' "$work/cli") checks" ||
  fail "the command line: $(grep -v '^ok' "$work/cli")"

# ---- The test repository variable: read by the test agent only ----
start_devdash
before=$(ctl GET requests | jq .total)
VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent "$wine" "$agent" update --check \
  >"$work/out" 2>"$work/err" </dev/null
after=$(ctl GET requests | jq .total)
expect "release agent: nothing asked of the test repository" "$before" "$after"
grep -q "gitea\.example\.com\|$(sed 's|https://||; s|/.*||' <<<"$repo")" "$work/err" "$work/out" &&
  ok "release agent: it asked its own repository: $(tr -d '\r' <"$work/err")" ||
  fail "release agent: update --check said: $(cat "$work/out" "$work/err")"
VINTREL_TEST_RELEASE_REPO=$dash/vintrel/vintrel-agent "$wine" "$test_agent" update --check \
  >/dev/null 2>&1 </dev/null
[ "$(ctl GET requests | jq .total)" -gt "$after" ] &&
  ok "test agent: it asked the test repository" || fail "test agent: no request to $dash"
stop_devdash

# ---- sign-release and the key each executable carries ----
cp "$agent" "$work/release.exe"
cp "$test_agent" "$work/test.exe"
"$sign" --key "$key_private" "$work/release.exe" >"$work/sign" 2>&1 &&
  ok "signed the release agent with the run's key" || fail "signing the release agent: $(cat "$work/sign")"
"$sign" --key "$key_private" "$work/test.exe" >"$work/sign" 2>&1 &&
  fail "signed the test agent with the run's key" ||
  { grep -q "carries the test key" "$work/sign" && ok "refused the test agent: $(cat "$work/sign")" ||
    fail "refusing the test agent: $(cat "$work/sign")"; }
rm -f "$work/release.exe.sig"
"$sign" --test-key --key "$source/internal/release/testdata/test_release_key.private" \
  "$work/release.exe" >"$work/sign" 2>&1 && fail "signed the release agent with the test key" ||
  { grep -q "doesn't carry the public half" "$work/sign" &&
    ok "refused the release agent with the test key" ||
    fail "refusing the release agent with the test key: $(cat "$work/sign")"; }
[ ! -e "$work/release.exe.sig" ] || fail "a refusal left a signature"

# ---- No Wine concession in the release build ----
# A configuration to install with (install reads it first); the dashboard is never asked.
# Wine gives services C:\users\Public as ProgramData, commands C:\ProgramData: both get it.
for d in ProgramData users/Public; do
  mkdir -p "$WINEPREFIX/drive_c/$d/VintrelAgent"
  jq -n '{dashboard: "https://dashboard.example.com", token: "t0k3n", name: "Release PC",
    ollama: "off", comfy: "off"}' >"$WINEPREFIX/drive_c/$d/VintrelAgent/config.json"
done
downloads=$WINEPREFIX/drive_c/users/Public/Downloads
mkdir -p "$downloads"
cp "$agent" "$downloads/vintrel-agent.exe"
"$wine" 'C:\users\Public\Downloads\vintrel-agent.exe' install >"$work/out" 2>"$work/err" </dev/null
status=$?
expect "release install: exit status" 1 "$status"
# Wine 8 answers ERROR_INVALID_LEVEL (124) to the SID type, in its own words.
expect "release install: its error, at the service SID type" \
  "error: couldn't create the service: invalid level" "$(tr -d '\r' <"$work/err")"
cp "$test_agent" "$downloads/vintrel-agent.exe"
"$wine" 'C:\users\Public\Downloads\vintrel-agent.exe' install >"$work/out" 2>"$work/err" </dev/null
status=$?
expect "test install: exit status" 0 "$status"
grep -q '^Installed 0.3.0 at ' <(tr -d '\r' <"$work/out") && ok "test install: $(head -1 "$work/out")" ||
  fail "test install said: $(cat "$work/out" "$work/err")"
"$wine" 'C:\Program Files\VintrelAgent\vintrel-agent.exe' uninstall >/dev/null 2>&1 </dev/null

echo "release build: $failures failed"
exit $((failures > 0))
