#!/usr/bin/env bash
# The project on a fresh machine of a Debian release: roots made with
# debootstrap (minbase) from this machine's own mirror. Needs root.
#
#   release_root.sh RELEASE
#     In a root of RELEASE (bookworm or trixie): scripts/test.sh, the same
#     checks as on a machine of that release (the set-up, both suites, the
#     Debian package with that release's lintian, fuzzing, memcheck, lint),
#     and the demo; then the package test below, with the package built
#     there.
#   release_root.sh RELEASE --package PACKAGE.deb
#     The package test alone, for a package built in RELEASE elsewhere.
#   release_root.sh RELEASE --base
#     Only the root as debootstrap makes it, kept for the two above: made
#     ahead, while the machine builds, it is not waited for later.
#   release_root.sh RELEASE --set-up
#     That root, and the root with the set-up's packages (scripts/setup.sh)
#     that the first form runs in, made ahead the same way.
#
# The package test: a clean root of RELEASE, where autopkgtest (its chroot
# testbed) installs the package and what debian/tests/control names, and
# runs the tests of debian/tests; then piuparts, in copies of that root,
# with no frame's address and with one preseeded.
#
# The roots are kept under /var/tmp/quorvane-roots (QUORVANE_ROOTS): the
# release as debootstrap made it, and a root with the set-up's packages,
# which the next run brings up to date. The source and every build are made
# afresh in each run; the package test always starts from a copy of the
# clean root. Everything mounted here lives in a mount namespace of this
# script's own, so that nothing stays mounted however the script ends.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: $0 bookworm|trixie [--package PACKAGE.deb | --base | --set-up]" >&2; exit 2; }
[ $# -ge 1 ] || usage
release=$1
case $release in bookworm | trixie) ;; *) usage ;; esac
deb=""
base_only=""
set_up_only=""
if [ $# -eq 2 ] && [ "$2" = --base ]; then
  base_only=1
elif [ $# -eq 2 ] && [ "$2" = --set-up ]; then
  set_up_only=1
elif [ $# -ge 2 ]; then
  [ "$2" = --package ] && [ $# -eq 3 ] || usage
  deb=$(realpath "$3")
fi
[ "$(id -u)" -eq 0 ] || { echo "release_root.sh needs root (debootstrap, chroot, mounts)" >&2; exit 1; }

if [ "${QUORVANE_ROOT_NS:-}" != 1 ]; then
  QUORVANE_ROOT_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi

cache=${QUORVANE_ROOTS:-/var/tmp/quorvane-roots}/$release
mkdir -p "$cache"
# One run at a time on a cached root.
exec 9>"$cache/lock"
flock 9

# The mirror this machine's own packages come from.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/quorvane-run-XXXXXX)
mounted=()
# scripts/test.sh in the build root, while the package test runs beside it.
tests=""
tests_ended() {
  [ -n "$tests" ] || return 0
  local tests_status=0
  wait "$tests" || tests_status=$?
  tests=""
  in_root "$root" apt-get clean
  [ "$tests_status" -eq 0 ] || { echo "$release: scripts/test.sh failed (above)" >&2; status=$tests_status; }
}
cleanup() {
  local i
  # Nothing is unmounted under a run still at work in it.
  [ -z "$tests" ] || wait "$tests" 2>/dev/null || true
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -R -l "${mounted[i]}" 2>/dev/null || true; done
  # Never a removal through a mount that stayed: /dev is this machine's own.
  if awk -v w="$work/" 'index($2, w) == 1 { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "still mounted below $work: left in place" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
step() { printf '\n== %s: %s (%s)\n' "$release" "$1" "$(date +%T)"; }

# A root's mounts: what apt, the build, the suite and the programs need.
mount_root() {
  local root=$1 m
  # The root a mount of its own, as / is on a machine: the suite makes
  # mount namespaces below it.
  mount --bind "$root" "$root" && mounted+=("$root")
  mount -t proc proc "$root/proc" && mounted+=("$root/proc")
  mount -t sysfs sysfs "$root/sys" && mounted+=("$root/sys")
  mount --rbind /dev "$root/dev" && mounted+=("$root/dev")
  mount --make-rslave "$root/dev"
  mount -t tmpfs tmpfs "$root/tmp" && mounted+=("$root/tmp")
  cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
  for m in "" proc sys dev tmp; do mountpoint -q "$root/$m" || { echo "could not mount /$m in $root" >&2; exit 1; }; done
}
in_root() {  # in_root ROOT COMMAND...: a login-free, clean environment
  local root=$1; shift
  chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 CI=true \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# The release as debootstrap makes it, once.
if [ ! -e "$cache/base/etc/os-release" ]; then
  step "debootstrap from $mirror"
  rm -rf "$cache/base" "$cache/base.new" "$cache/build"
  debootstrap --variant=minbase "$release" "$cache/base.new" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  in_root "$cache/base.new" apt-get clean
  mv "$cache/base.new" "$cache/base"
fi
# dpkg in every root made from this one without a sync after each file: a
# root that a crash cuts short is made again, and its set-up takes a
# seventh less time.
[ -e "$cache/base/etc/dpkg/dpkg.cfg.d/quorvane-unsafe-io" ] ||
  echo force-unsafe-io >"$cache/base/etc/dpkg/dpkg.cfg.d/quorvane-unsafe-io"
[ -z "$base_only" ] || exit 0

if [ -z "$deb" ]; then
  if [ ! -e "$cache/build/etc/os-release" ]; then
    rm -rf "$cache/build"
    cp -a "$cache/base" "$cache/build.new"
    mv "$cache/build.new" "$cache/build"
  fi
  root=$cache/build
  mount_root "$root"
  rm -rf "$root/quorvane"
  bash "$here/scripts/copy_tree.sh" "$root/quorvane"
  if [ -n "$set_up_only" ]; then
    step "scripts/setup.sh, ahead"
    in_root "$root" bash /quorvane/scripts/setup.sh
    in_root "$root" apt-get clean
    exit 0
  fi
  # The suites make network namespaces of their own and start X servers:
  # no port or display of this machine's is in their way.
  step "scripts/test.sh"
  status=0
  # Once its stages are done, all that is left of scripts/test.sh is the
  # lint, at the lowest priority: the demo and the package test, mostly dpkg
  # on one core, run beside it, and its end is waited for last.
  stages_done=/tmp/quorvane-stages-done
  in_root "$root" env QUORVANE_IN_RELEASE_ROOT=1 QUORVANE_STAGES_DONE=$stages_done \
    bash /quorvane/scripts/test.sh &
  tests=$!
  while [ ! -e "$root$stages_done" ] && kill -0 "$tests" 2>/dev/null; do sleep 1; done
  step "demo (DEMO_AUTO=1)"
  unshare --net chroot "$root" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEMO_AUTO=1 bash /quorvane/scripts/demo.sh || status=$?
  [ -e "$root"/quorvane/build-deb ] || { echo "$release: scripts/test.sh built no package (above)" >&2; exit 1; }
  deb=$(ls "$root"/quorvane/build-deb/quorvane_*_*.deb | grep -v dbgsym)
  cp "$deb" "$work/"
  deb=$work/$(basename "$deb")
  [ "$status" -eq 0 ] || { echo "$release: the demo failed (above)" >&2; }
fi

step "package test: autopkgtest in a clean root"
testbed=$work/testbed
cp -a "$cache/base" "$testbed"
mount_root "$testbed"
in_root "$testbed" apt-get update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; exit 1; }
mkdir -p "$work/source"
bash "$here/scripts/copy_tree.sh" "$work/source"
autopkgtest --output-dir "$work/autopkgtest" "$deb" "$work/source" -- chroot "$testbed"

# piuparts installs, removes and purges the package in a copy of the clean
# root and fails on anything left behind: once with no frame's address, and
# once with one preseeded, where the store the package wrote must go on
# purge although ucf went first (piuparts purges the dependencies before
# the package). Its scripts (scripts/piuparts) preseed the address and
# check the store the install left; each run takes the packages from an
# archive cache of its own, a copy of what the testbed above fetched:
# piuparts fails a run where any process has a file of its root open, and
# one cache bound into both roots would show each the other's copying.
mkdir -p "$work/piuparts"
# The folder ignored is debconf's own, for the config scripts apt hands it
# before the unpack (Debian 13's apt brings the tool that fills it): every
# package installed through apt leaves it, and Debian 12's piuparts does
# not know it.
# The two runs side by side, each in a copy of its own: mostly dpkg at
# work, on one core each.
piuparts_run() {  # piuparts_run LOG_NAME FRAME_ADDRESS
  local log=$work/piuparts-$1.log start=$SECONDS apt_cache=$work/apt-archives-$1
  mkdir -p "$work/piuparts/$1" "$apt_cache"
  find "$testbed/var/cache/apt/archives" -maxdepth 1 -name '*.deb' -exec cp -t "$apt_cache" {} +
  QUORVANE_APT_CACHE=$apt_cache QUORVANE_FRAME_ADDRESS=$2 \
    piuparts --existing-chroot "$cache/base" --distribution "$release" --mirror "$mirror" \
      --tmpdir "$work/piuparts/$1" --bindmount "$apt_cache" --scriptsdir "$here/scripts/piuparts" \
      --no-upgrade-test --ignore /var/cache/debconf/tmp.ci/ --log-file "$log" "$deb" >/dev/null 2>&1 ||
    { grep -E -A 12 'ERROR|FAIL' "$log" | tail -80; echo "$release: piuparts, frame's address '$2': failed (above)" >&2; return 1; }
  echo "$release: piuparts, frame's address '$2': passed in $((SECONDS - start)) s"
}
step "package test: piuparts, with no frame's address and with '10.20.30.40' preseeded"
piuparts_run plain "" >"$work/piuparts-plain.out" 2>&1 &
plain=$!
piuparts_run preseeded 10.20.30.40 >"$work/piuparts-preseeded.out" 2>&1 &
preseeded=$!
piuparts_status=0
wait "$plain" || piuparts_status=1
wait "$preseeded" || piuparts_status=1
cat "$work/piuparts-plain.out" "$work/piuparts-preseeded.out"
[ "$piuparts_status" -eq 0 ] || exit 1
# The order that makes the preseeded run the case of a store whose ucf
# record went before the package: ucf purged in an earlier dpkg call.
grep -o "Starting command: \['chroot', .*'dpkg', '--purge', .*\]" "$work/piuparts-preseeded.log" |
  awk "/'ucf'/ && !ucf { ucf = NR } /'--purge', 'quorvane'\]/ && !own { own = NR } END { exit !(ucf && own && ucf < own) }" ||
  { echo "$release: piuparts purged ucf after the package, or not at all" >&2; exit 1; }
echo "$release: package test passed ($(basename "$deb"))"
tests_ended
exit "${status:-0}"
