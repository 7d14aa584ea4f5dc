#!/usr/bin/env bash
# The Linux package as a user gets it: its files and their modes, its control data, its
# unit as systemd reads it, lintian's verdict, what the program links, and what each
# maintainer script does (run in a mount namespace of their own, with a systemctl that
# records its calls, so this machine is left as it was).
# It is also a release's Linux asset: sign-release signs it, and the tools the update
# runs read its version and unpack its program.
# Usage: deb_test.sh DEB SIGN-RELEASE TEST-KEY   (exit status 77: no package built)
set -u
deb=$1
sign_release=$2
test_key=$3
[ -f "$deb" ] || { echo "skipped: no package at $deb (cmake --build --preset linux-release --target deb)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# Files, owners and modes.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's|^\(.\{10\}\) root/root \./|\1 |' >"$work/files"
cat >"$work/want" <<'LIST'
drwxr-xr-x 
drwxr-xr-x lib/
drwxr-xr-x lib/systemd/
drwxr-xr-x lib/systemd/system/
-rw-r--r-- lib/systemd/system/vintrel-agent.service
drwxr-xr-x usr/
drwxr-xr-x usr/bin/
-rwxr-xr-x usr/bin/vintrel-agent
drwxr-xr-x usr/share/
drwxr-xr-x usr/share/doc/
drwxr-xr-x usr/share/doc/vintrel-agent/
-rw-r--r-- usr/share/doc/vintrel-agent/changelog.gz
-rw-r--r-- usr/share/doc/vintrel-agent/copyright
LIST
if cmp -s "$work/files" "$work/want"; then ok "files"; else fail "files: $(diff "$work/want" "$work/files")"; fi

dpkg-deb -f "$deb" Package Architecture Depends >"$work/control"
grep -qx 'Package: vintrel-agent' "$work/control" || fail "package name: $(cat "$work/control")"
grep -q '^Depends: .*libc6 (>= ' "$work/control" || fail "no libc6 dependency: $(cat "$work/control")"
grep -q '^Depends: .*libcurl4' "$work/control" || fail "no libcurl4 dependency"
ok "control: $(grep Depends "$work/control")"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"
program=$root/usr/bin/vintrel-agent

# The program: no library search path of its own (nothing is loaded from beside it),
# stripped, and no glibc newer than Ubuntu 22.04's (2.35).
if readelf -d "$program" | grep -qE 'RPATH|RUNPATH'; then fail "the program has a library path"; else ok "no RPATH"; fi
readelf -S "$program" | grep -q '\.debug_info' && fail "the program isn't stripped"
glibc=$(objdump -T "$program" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -1)
echo "highest glibc symbol version: $glibc"
newest=$(printf '%s\nGLIBC_2.35\n' "$glibc" | sort -V | tail -1)
[ "$newest" = GLIBC_2.35 ] || fail "needs $glibc, newer than Ubuntu 22.04's glibc"
"$program" version | grep -qx "$(dpkg-deb -f "$deb" Version)" || fail "version differs from the package's"

# The unit: systemd reads it without complaint (pointed at the unpacked program).
unit=$root/lib/systemd/system/vintrel-agent.service
grep -qx 'ExecStart=/usr/bin/vintrel-agent run' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
if command -v systemd-analyze >/dev/null; then
  sed "s|^ExecStart=/usr/bin/vintrel-agent|ExecStart=$program|" "$unit" >"$work/vintrel-agent.service"
  if out=$(systemd-analyze verify --man=no "$work/vintrel-agent.service" 2>&1) && [ -z "$out" ]; then
    ok "systemd-analyze verify"
  else
    fail "systemd-analyze verify: $out"
  fi
fi

# lintian: warnings are allowed, errors are not.
if command -v lintian >/dev/null; then
  lintian "$deb" >"$work/lintian" 2>/dev/null
  if grep -q '^E:' "$work/lintian"; then fail "lintian: $(grep '^E:' "$work/lintian")"; else ok "lintian: no errors"; fi
fi

# The maintainer scripts, each in a private mount namespace: /run and /etc are empty
# tmpfs folders there, and systemctl is a recorder.
for s in postinst prerm postrm; do sh -n "$root/DEBIAN/$s" || fail "$s doesn't parse"; done
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'REC'
#!/bin/sh
echo "$*" >>"$CALLS"
REC
chmod +x "$work/bin/systemctl"
if [ "$(id -u)" != 0 ] || ! unshare -m true 2>/dev/null; then
  echo "skipped: the maintainer scripts need root and mount namespaces"
  exit $((failures > 0))
fi
# script NAME ARG SYSTEMD PAIRED: runs it; prints its systemctl calls, then whether the
# configuration folder is still there.
script() {
  : >"$work/calls"
  CALLS=$work/calls PATH="$work/bin:$PATH" unshare -m sh -c '
    mount -t tmpfs none /run && mount -t tmpfs none /etc || exit 99
    [ "$3" = yes ] && mkdir -p /run/systemd/system
    [ "$4" = yes ] && mkdir -p /etc/vintrel-agent && echo "{}" >/etc/vintrel-agent/config.json
    sh "$1" "$2" || exit 98
    [ -d /etc/vintrel-agent ] && echo "config kept" >>"$CALLS"
    exit 0' sh "$root/DEBIAN/$1" "$2" "$3" "$4"
  local status=$?
  [ $status = 0 ] || echo "exit status $status" >>"$work/calls"
  tr '\n' ';' <"$work/calls"
}
check() {
  local got
  got=$(script "$1" "$2" "$3" "$4")
  if [ "$got" = "$5" ]; then ok "$1 $2 (systemd $3, paired $4)"; else fail "$1 $2 (systemd $3, paired $4): $got, want $5"; fi
}
# As a release's asset: signed with the test key this test build's program carries, its
# version as the update asks for it, and its program as the update unpacks it.
cp "$deb" "$work/vintrel-agent_amd64.deb"
if "$sign_release" --key "$test_key" --test-key "$work/vintrel-agent_amd64.deb" >"$work/sign.out" 2>&1 &&
  [ "$(stat -c %s "$work/vintrel-agent_amd64.deb.sig")" = 64 ]; then
  ok "sign-release signs the package"
else
  fail "sign-release refused the package: $(cat "$work/sign.out")"
fi
field=$(dpkg-deb --field "$work/vintrel-agent_amd64.deb" Version)
[ "$field" = "$(dpkg-deb -f "$deb" Version)" ] && [ -n "$field" ] && ok "its version: $field" || fail "no version from dpkg-deb --field: $field"
mkdir "$work/contents"
if dpkg-deb --extract "$work/vintrel-agent_amd64.deb" "$work/contents" &&
  [ -x "$work/contents/usr/bin/vintrel-agent" ] &&
  [ "$("$work/contents/usr/bin/vintrel-agent" version | head -n 1)" != "" ]; then
  ok "dpkg-deb --extract gives its program"
else
  fail "dpkg-deb --extract gave no program"
fi

check postinst configure yes no "daemon-reload;enable vintrel-agent.service;"
check postinst configure yes yes "daemon-reload;enable vintrel-agent.service;restart vintrel-agent.service;config kept;"
check postinst configure no yes "config kept;"
check prerm remove yes yes "disable --now vintrel-agent.service;config kept;"
check prerm upgrade yes yes "config kept;"
check postrm remove yes yes "daemon-reload;config kept;"
check postrm purge yes yes "daemon-reload;"
exit $((failures > 0))
