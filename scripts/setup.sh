#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need, on
# Debian 12 (bookworm) or Debian 13 (trixie); the few names that differ
# between the two are picked by the release. Works in a chroot as well.
set -euo pipefail

release=unknown
if [ -r /etc/os-release ]; then
  # shellcheck disable=SC1091
  release=$(. /etc/os-release && echo "${ID:-}:${VERSION_CODENAME:-}:${VERSION_ID:-}")
fi
case $release in
  debian:bookworm:*|debian:*:12) by_release=(libclang-rt-14-dev fonts-liberation2) ;;
  # Liberation 2 is fonts-liberation itself here; the clang runtime is the default clang's.
  debian:trixie:*|debian:*:13) by_release=(libclang-rt-dev fonts-liberation) ;;
  *)
    pretty=$(. /etc/os-release 2>/dev/null && echo "${PRETTY_NAME:-}") || true
    echo "scripts/setup.sh knows the packages of Debian 12 (bookworm) and Debian 13 (trixie) only;" \
      "this machine runs ${pretty:-an unknown system}." >&2
    exit 1 ;;
esac

packages=(
  "${by_release[@]}"
  build-essential cmake ninja-build pkgconf
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  openbox xterm dbus dbus-bin at-spi2-core python3-pyatspi weston qt6-wayland
  orca speech-dispatcher python3-speechd
  fontconfig
  iproute2 util-linux vde2 nftables python3-fusepy libfaketime
  locales man-db
  clang clang-tidy cppcheck valgrind
  debhelper dpkg-dev lintian devscripts desktop-file-utils appstream debootstrap autopkgtest piuparts
  nftables ufw python3-nftables python3-gi python3-dbus
)

# A locale whose case rules differ from ASCII's, for the name tests.
have_locale() { locale -a 2>/dev/null | grep -qi '^tr_TR\.utf-\?8$'; }

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  "${sudo[@]}" apt-get update
  "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
have_locale || "${sudo[@]}" localedef -i tr_TR -f UTF-8 tr_TR.UTF-8
"${sudo[@]}" bash "$(dirname "$0")/ftp_servers.sh"
"${sudo[@]}" bash "$(dirname "$0")/firewalld_tree.sh"
