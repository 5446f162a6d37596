#!/usr/bin/env bash
# Builds the Debian package the way Debian builds packages (dpkg-buildpackage
# over debian/), from a copy of the tree, for the Debian release it runs on,
# and runs Debian's own checks on it:
# lintian (no error, no warning), hardening-check, desktop-file-validate and
# appstreamcli. Works without git too (a tree from a tarball). The package's
# own tests (debian/tests) run in a clean root: scripts/release_root.sh.
# Usage: package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
rm -rf "$out"
bash scripts/copy_tree.sh "$out/src"

# What differs between the releases is made in the copy.
(
  cd "$out/src"
  # Each release gets its own version: a Debian 13 build is newer than a
  # Debian 12 one, and both are older than the version without a suffix.
  release=$(. /etc/os-release && echo "${VERSION_ID:-}")
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  if [[ $release =~ ^[0-9]+$ && -n $codename ]]; then
    version=$(dpkg-parsechangelog -S Version)
    # One second after the entry it follows, so that the build stays the
    # same from one run to the next.
    when=$(date -u -R -d "@$(($(dpkg-parsechangelog -S Timestamp) + 1))")
    { printf 'quorvane (%s~deb%su1) %s; urgency=medium\n\n' "$version" "$release" "$codename"
      printf '  * Built for Debian %s (%s).\n\n' "$release" "$codename"
      printf ' -- %s  %s\n\n' "$(dpkg-parsechangelog -S Maintainer)" "$when"
      cat debian/changelog; } >debian/changelog.new
    mv debian/changelog.new debian/changelog
  fi
)
(cd "$out/src" && dpkg-buildpackage -us -uc -b)

deb=$(ls "$out"/quorvane_*_*.deb | grep -v dbgsym)
ls "$out"/quorvane-dbgsym_*.deb >/dev/null  # the debug symbols' own package
lintian --fail-on error,warning --tag-display-limit 0 --info "$deb"
# Control-flow protection is left out of the check: Debian 12's start files
# carry no CET property, so no program linked here can show it (an empty
# C program built with -fcf-protection fails the check too).
unchecked=(--nocfprotection)
# Branch protection is AArch64's own (BTI and PAC), but hardening-check 2.25
# (Debian 13) looks for it everywhere; its older releases know no such check.
if [ "$(dpkg --print-architecture)" != arm64 ] && [[ $(hardening-check --help 2>&1 || true) == *--nobranchprotection* ]]; then
  unchecked+=(--nobranchprotection)
fi
hardening-check "${unchecked[@]}" "$out/src/debian/quorvane/usr/bin/quorvane"
desktop=$out/src/debian/quorvane/usr/share/applications/quorvane.desktop
# Debian 12's desktop-file-validate knows the desktop entry format up to 1.4,
# which has no SingleMainWindow; any other finding still fails.
if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' desktop-file-utils)" lt 0.27; then
  report=$(desktop-file-validate "$desktop" 2>&1 | grep -v 'key "SingleMainWindow" in group "Desktop Entry"' || true)
  [ -z "$report" ] || { echo "$report"; exit 1; }
else
  desktop-file-validate "$desktop"
fi
appstreamcli validate --no-net "$out/src/debian/quorvane/usr/share/metainfo/com.quenlisdore.Quorvane.metainfo.xml"
echo "package: $deb"
