#!/usr/bin/env bash
# Builds the Debian package the way Debian builds packages (dpkg-buildpackage
# over debian/), from a copy of the tree, and runs Debian's own checks on it:
# lintian (no error, no warning), hardening-check, desktop-file-validate and
# appstreamcli. Then installs it into a clean Debian root and starts it there
# (scripts/package_install_test.sh). Usage: package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
rm -rf "$out"
mkdir -p "$out/src"
# The tracked files and the new ones not ignored: what a commit would hold.
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$out/src"
(cd "$out/src" && dpkg-buildpackage -us -uc -b)

deb=$(ls "$out"/quorvane_*_*.deb | grep -v dbgsym)
ls "$out"/quorvane-dbgsym_*.deb >/dev/null  # the debug symbols' own package
lintian --fail-on error,warning --tag-display-limit 0 --info "$deb"
# Control-flow protection is left out of the check: Debian 12's start files
# carry no CET property, so no program linked here can show it (an empty
# C program built with -fcf-protection fails the check too).
hardening-check --nocfprotection "$out/src/debian/quorvane/usr/bin/quorvane"
desktop-file-validate "$out/src/debian/quorvane/usr/share/applications/quorvane.desktop"
appstreamcli validate --no-net "$out/src/debian/quorvane/usr/share/metainfo/com.quenlisdore.Quorvane.metainfo.xml"
echo "package: $deb"
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/package_install_test.sh "$deb"
else
  echo "not root: the install into a clean root is left out"
fi
