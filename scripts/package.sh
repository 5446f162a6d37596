#!/usr/bin/env bash
# Builds the Debian package the way Debian builds packages (dpkg-buildpackage
# over debian/), from a copy of the tree, source and binary, for the Debian
# release it runs on, and runs Debian's own checks on it: lintian on the
# source and the binary packages (no error, no warning), hardening-check,
# desktop-file-validate and appstreamcli. Works without git too (a tree from
# a tarball). The package's own tests (debian/tests) run in a clean root:
# scripts/release_root.sh.
# Usage: package.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-build-deb}")
rm -rf "$out"
bash scripts/copy_tree.sh "$out/src"

# What differs between the releases is made in the copy, from what this
# release's tools know.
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
  # A Standards-Version newer than this release's lintian knows is a
  # warning there: the newest it knows is declared instead.
  declared=$(sed -n 's/^Standards-Version: *//p' debian/control)
  known=$(grep -o '"version" *: *"[0-9.]*"' /usr/share/lintian/data/debian-policy/releases.json |
    grep -o '[0-9][0-9.]*' | cut -d. -f1-3 | sort -V | tail -1)
  if [ -n "$known" ] && dpkg --compare-versions "$declared" gt "$known"; then
    echo "package: Standards-Version $known, the newest this release's lintian knows, for $declared"
    sed -i "s/^Standards-Version: .*/Standards-Version: $known/" debian/control
  fi
  # SingleMainWindow came with version 1.5 of the desktop entry format;
  # Debian 12's desktop-file-validate knows 1.4 and refuses the key.
  if dpkg --compare-versions "$(dpkg-query -W -f='${Version}' desktop-file-utils)" lt 0.27; then
    echo "package: the desktop entry without SingleMainWindow, which this release's desktop-file-validate does not know"
    sed -i '/^SingleMainWindow=/d' res/quorvane.desktop
  fi
)
(cd "$out/src" && dpkg-buildpackage -us -uc) 2>&1 | tee "$out/build.log"

deb=$(ls "$out"/quorvane_*_*.deb | grep -v dbgsym)
ls "$out"/quorvane-dbgsym_*.deb >/dev/null  # the debug symbols' own package
lintian --fail-on error,warning --tag-display-limit 0 --info "$out"/quorvane_*.changes
# Control-flow protection (CET's IBT and SHSTK marking on amd64): the
# linker marks the program only when every object it links is marked, and
# names each one that is not (debian/rules asks it to). Where the build
# flags ask for no control-flow protection (Debian 12) nothing can be
# marked. Where they do (Debian 13), every object of the program's own is
# marked, and the check is left out only while the ones named are exactly
# glibc's start files and libc_nonshared.a, which Debian's glibc builds
# without the marking; anything else named, or a marked program, is
# checked.
unchecked=()
if [ "$(dpkg --print-architecture)" = amd64 ]; then
  flags=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
  # "/usr/bin/ld: OBJECT[(MEMBER)]: warning: missing IBT and SHSTK properties"
  unmarked=$(sed -n 's/: warning: missing \(IBT and SHSTK properties\|IBT property\|SHSTK property\)$//p' "$out/build.log" |
    sed 's/^[^:]*: //; s/(.*//' | xargs -r -n 1 basename | sort -u | tr '\n' ' ')
  if [[ $flags != *-fcf-protection* ]]; then
    unchecked+=(--nocfprotection)
    echo "package: no control-flow protection asked by this release's build flags"
  elif [ -n "$unmarked" ] && [ -z "$(tr ' ' '\n' <<<"$unmarked" | grep -vxE 'Scrt1\.o|crti\.o|crtn\.o|libc_nonshared\.a|')" ]; then
    # Which of glibc's own are named differs between its builds (one of
    # Debian 13's marks libc_nonshared.a, an earlier one does not).
    unchecked+=(--nocfprotection)
    echo "package: control-flow protection in every object of the program's own; unmarked: $unmarked(glibc's)"
  elif [ -n "$unmarked" ]; then
    echo "package: objects without the control-flow protection marking: $unmarked" >&2
    exit 1
  fi
fi
# Branch protection is AArch64's own (BTI and PAC), but hardening-check 2.25
# (Debian 13) looks for it everywhere; its older releases know no such check.
if [ "$(dpkg --print-architecture)" != arm64 ] && [[ $(hardening-check --help 2>&1 || true) == *--nobranchprotection* ]]; then
  unchecked+=(--nobranchprotection)
fi
hardening-check "${unchecked[@]}" "$out/src/debian/quorvane/usr/bin/quorvane"
desktop-file-validate "$out/src/debian/quorvane/usr/share/applications/quorvane.desktop"
appstreamcli validate --no-net "$out/src/debian/quorvane/usr/share/metainfo/com.quenlisdore.Quorvane.metainfo.xml"
echo "package: $deb"
