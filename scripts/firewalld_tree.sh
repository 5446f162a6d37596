#!/usr/bin/env bash
# Unpacks firewalld (its rule-making core, python3-firewall, and its
# default zones, services and helpers) for tests/firewall_rules.py, which
# starts that core in a network namespace of its own. Unpacked, never
# installed: an installed firewalld starts its service and would put this
# machine itself behind a firewall. Its Python modules (gi, dbus,
# nftables) are installed by scripts/setup.sh. Quick and unchanged when the
# tree already holds this version.
#
#   scripts/firewalld_tree.sh [DIR]   (default: $QUORVANE_FIREWALLD or
#                                      /opt/quorvane-firewalld)
set -euo pipefail

root=${1:-${QUORVANE_FIREWALLD:-/opt/quorvane-firewalld}}
stamp=$(apt-cache policy firewalld python3-firewall 2>/dev/null |
  awk '/^[^ ]/ { sub(":$", "", $1); p = $1 } /^  Candidate:/ { print p "=" $2 }')
if [ -f "$root/stamp" ] && [ "$(cat "$root/stamp")" = "$stamp" ]; then
  exit 0
fi
mkdir -p "$(dirname "$root")"
work=$(mktemp -d "${root%/}.new.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/tree"
(cd "$work/debs" && apt-get -q -o APT::Sandbox::User=root download firewalld python3-firewall)
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/tree"
done
rm -rf "$work/debs"
for f in usr/bin/firewall-offline-cmd usr/lib/firewalld/services/ftp.xml usr/lib/python3/dist-packages/firewall/core/fw.py; do
  [ -e "$work/tree/$f" ] || { echo "firewalld_tree.sh: no $f unpacked" >&2; exit 1; }
done
printf '%s' "$stamp" > "$work/stamp"
chmod 755 "$work"
rm -rf "$root"
mv "$work" "$root"
trap - EXIT
echo "firewalld unpacked in $root"
