#!/usr/bin/env bash
# Builds the .deb from a release build: the stripped program in /usr/bin, its unit in
# the systemd unit folder, the maintainer scripts, and Depends from dpkg-shlibdeps.
# Usage: build_deb.sh AGENT UNIT_PROGRAM VERSION OUT_DIR
set -euo pipefail
agent=$1
unit_program=$2
version=$3
out=$4
here=$(cd "$(dirname "$0")" && pwd)
arch=$(dpkg --print-architecture)

stage=$out/deb-root
rm -rf "$stage"
install -d -m 0755 "$stage/DEBIAN" "$stage/usr/bin" "$stage/lib/systemd/system" \
  "$stage/usr/share/doc/vintrel-agent"
install -m 0755 -s "$agent" "$stage/usr/bin/vintrel-agent"
"$unit_program" >"$stage/lib/systemd/system/vintrel-agent.service"
chmod 0644 "$stage/lib/systemd/system/vintrel-agent.service"
install -m 0644 "$here/copyright" "$stage/usr/share/doc/vintrel-agent/copyright"
{
  echo "vintrel-agent ($version) stable; urgency=medium"
  echo
  echo "  * Release $version."
  echo
  echo " -- Vintrel developers <agent@vintrel.example>  $(date -R -d @"${SOURCE_DATE_EPOCH:-0}")"
} | gzip -9n >"$stage/usr/share/doc/vintrel-agent/changelog.gz"
chmod 0644 "$stage/usr/share/doc/vintrel-agent/changelog.gz"
for s in postinst prerm postrm; do install -m 0755 "$here/$s" "$stage/DEBIAN/$s"; done

# The libraries the program needs, as dpkg-shlibdeps words them, from a scratch source
# tree it can read.
scratch=$out/deb-shlibs
rm -rf "$scratch"
mkdir -p "$scratch/debian"
printf 'Source: vintrel-agent\n\nPackage: vintrel-agent\nArchitecture: any\n' \
  >"$scratch/debian/control"
depends=$(cd "$scratch" && dpkg-shlibdeps -O "$stage/usr/bin/vintrel-agent" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "build_deb.sh: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
  -e "s/@DEPENDS@/$depends/" "$here/control.in" >"$stage/DEBIAN/control"

deb=$out/vintrel-agent_${version}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
