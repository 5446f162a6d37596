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
# share no port. As root the sanitized suite runs from a namespace where
# Debian's vsftpd listens on 0.0.0.0:21 and /etc holds its /etc/ftpusers
# (scripts/machine_ftp_server.sh), as on a machine that serves FTP itself.
# Each stage ends with a line that says how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

# A stage, then one line with the time it took: what the whole run spends
# where.
stage() {
  local name=$1 began=$SECONDS status=0
  shift
  "$@" || status=$?
  echo "test.sh: $name took $((SECONDS - began)) s"
  return "$status"
}

here=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case $here in
  bookworm) other=trixie ;;
  trixie) other=bookworm ;;
  *) other="" ;;
esac

# What runs beside the stages, waited for when the run ends however it
# ends: the roots made ahead and the lint.
roots=""
lint=""
scratch=$(mktemp -d /tmp/quorvane_test_XXXXXX)
trap 'for pid in $roots $lint; do wait "$pid" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

# As root, the roots of both releases (scripts/release_root.sh) are made
# while this machine sets itself up and builds: this release's as
# debootstrap makes it, the other's with the set-up's packages too (mostly
# dpkg at work, on one core, as the set-up is). debootstrap comes first for
# that. The suites wait for the roots, so that what they time is not
# shared with debootstrap or dpkg. Whatever failed here is tried again
# where a root is needed, and said there.
if [ "$(id -u)" -eq 0 ] && [ "${QUORVANE_IN_RELEASE_ROOT:-}" != 1 ]; then
  if ! command -v debootstrap >/dev/null; then
    stage "debootstrap, for the roots" bash -c \
      'apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends debootstrap'
  fi
  for release in bookworm trixie; do
    ahead=--base
    [ "$release" != "$other" ] || ahead=--set-up
    bash scripts/release_root.sh "$release" "$ahead" >"$scratch/root-$release" 2>&1 &
    roots="$roots $!"
  done
fi
roots_made() {
  local pid
  for pid in $roots; do wait "$pid" || echo "test.sh: a root made ahead failed; it is made again where needed"; done
  roots=""
}

stage "set-up" bash scripts/setup.sh

# clang-tidy and cppcheck from here on, at the lowest priority there is:
# they take only what the stages leave of the cores (the suites mostly wait
# on servers and X servers), never time from what the suites measure.
# What they found is said at the end.
idle=(chrt --idle 0)
"${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
lint_began=$SECONDS
"${idle[@]}" bash scripts/lint.sh >"$scratch/lint" 2>&1 &
lint=$!
lint_done() {
  local status=0
  wait "$lint" || status=$?
  lint=""
  cat "$scratch/lint"
  echo "test.sh: clang-tidy and cppcheck, begun after the set-up, took $((SECONDS - lint_began)) s in all"
  return "$status"
}

jobs=$(nproc)
# The suites' tests spend most of their time waiting on servers, X servers
# and the frame's waits: on a machine of few cores, more of them at once
# than it has cores.
suite_jobs=${suite_jobs:-$((jobs < 4 ? 4 : jobs))}
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@"
  cmake --build "$dir" -j "$jobs"
}
# The suite of the build in $1, with ctest's further arguments. Port 21 on
# loopback addresses of a network of the suite's own: as root a network
# namespace, as another user a user namespace with it.
suite() {
  local ns=(unshare -n)
  [ "$(id -u)" -eq 0 ] || ns=(unshare -rn)
  "${ns[@]}" sh -c 'ip link set lo up && dir=$1 && shift && ctest --test-dir "$dir" "$@"' \
    sh "$1" -j "$suite_jobs" --output-on-failure "${@:2}"
}
sanitized() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$PWD/tests/lsan.supp:print_suppressions=0 "$@"
}

stage "the plain build" build_tree build -DQUORVANE_SANITIZE=OFF -DQUORVANE_BUILD_APP=ON
[ -z "$roots" ] || stage "the wait for the roots made ahead" roots_made
stage "the plain suite" suite build
stage "the sanitized build" build_tree build-asan -DQUORVANE_SANITIZE=ON -DQUORVANE_BUILD_APP=ON
# As root, from where a machine's own FTP server listens on 0.0.0.0:21
# (Debian's vsftpd, with its /etc/ftpusers): the suite's own network keeps
# it clear. Inside the other release's root (scripts/release_root.sh) the
# outer run has checked that.
export -f suite sanitized
export jobs suite_jobs
if [ "$(id -u)" -eq 0 ] && [ "${QUORVANE_IN_RELEASE_ROOT:-}" != 1 ]; then
  stage "the sanitized suite beside a machine's FTP server" \
    bash scripts/machine_ftp_server.sh bash -c 'sanitized suite build-asan'
else
  stage "the sanitized suite" sanitized suite build-asan
fi

stage "the Debian package" bash scripts/package.sh build-deb
stage "fuzzing" bash scripts/fuzz.sh
stage "memcheck" bash scripts/memcheck.sh build
# In a release root, whoever started this run goes on with what it does
# next from here: only the lint, at the lowest priority, is left of it.
[ -z "${QUORVANE_STAGES_DONE:-}" ] || touch "$QUORVANE_STAGES_DONE"
stage "the rest of clang-tidy and cppcheck" lint_done

if [ "$(id -u)" -ne 0 ]; then
  echo "not root: the roots of Debian 12 and 13 (scripts/release_root.sh) are left out"
  exit 0
fi
# Inside the other release's root (scripts/release_root.sh) the roots are
# the outer run's.
[ "${QUORVANE_IN_RELEASE_ROOT:-}" != 1 ] || exit 0
# The package test here is mostly apt and dpkg at work: it runs beside the
# other release's root, whose set-up and builds come first, and what it
# printed follows that root's.
package_log=$(mktemp /tmp/quorvane_package_XXXXXX)
began=$SECONDS
bash scripts/release_root.sh "$here" --package "$(ls build-deb/quorvane_*_*.deb | grep -v dbgsym)" \
  >"$package_log" 2>&1 &
package=$!
other_status=0
stage "the whole run in a root of $other" bash scripts/release_root.sh "$other" || other_status=$?
package_status=0
wait "$package" || package_status=$?
ended=$SECONDS
cat "$package_log"
rm -f "$package_log"
echo "test.sh: the package in a clean root of $here, beside the root of $other, took $((ended - began)) s"
[ "$other_status" -eq 0 ] || echo "test.sh: the whole run in a root of $other failed (above)"
[ "$package_status" -eq 0 ] || echo "test.sh: the package in a clean root of $here failed (above)"
[ "$other_status" -eq 0 ] && [ "$package_status" -eq 0 ]
