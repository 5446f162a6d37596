#!/usr/bin/env bash
# Installs what is needed, builds, and runs the whole suite twice: a plain
# build, then everything under AddressSanitizer and UndefinedBehaviorSanitizer.
# Then the Debian package, built and checked as Debian does; and the quality
# gates: the store reader and the reply parser fuzzed, the suite's programs
# under valgrind's memcheck, clang-tidy and cppcheck. As root, then the
# other Debian release and clean machines, in roots made with debootstrap
# (scripts/release_root.sh): the package built here installed into a clean
# root of this release and its tests (debian/tests) run there, then
# installed, removed and purged by piuparts; and the other
# release of Debian 12 and 13 through this same script, from its own set-up
# to its own package, installed and tested the same way.
#
# The suites run in a network namespace of their own, as root too: no FTP
# server or display of the machine's is in their way, and two runs at once
# share no port.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
  # Port 21 on loopback addresses of a network of the suite's own: as root
  # a network namespace, as another user a user namespace with it.
  local ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
  "${ns[@]}" sh -c 'ip link set lo up && ctest --test-dir "$1" -j "$2" --output-on-failure' sh "$dir" "$jobs"
}

run_suite build -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_APP=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 \
  run_suite build-asan -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_APP=ON

bash scripts/package.sh build-deb
bash scripts/fuzz.sh
bash scripts/memcheck.sh build
bash scripts/lint.sh build

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the roots of Debian 12 and 13 (scripts/release_root.sh) are left out"
  exit 0
fi
# Inside the other release's root (scripts/release_root.sh) the roots are
# the outer run's.
[ "${QUORVANE_IN_RELEASE_ROOT:-}" != 1 ] || exit 0
here=$(. /etc/os-release && echo "$VERSION_CODENAME")
case $here in
  bookworm) other=trixie ;;
  trixie) other=bookworm ;;
esac
bash scripts/release_root.sh "$here" --package "$(ls build-deb/quorvane_*_*.deb | grep -v dbgsym)"
bash scripts/release_root.sh "$other"
