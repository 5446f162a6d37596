#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and the demo need.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pyftpdlib curl
  xvfb xauth xdotool x11-utils x11-apps imagemagick
  openbox xterm dbus dbus-bin at-spi2-core python3-pyatspi weston qt6-wayland
  fonts-liberation2 fontconfig
  iproute2 util-linux vde2 python3-fusepy libfaketime
  locales
  clang libclang-rt-14-dev clang-tidy cppcheck valgrind
  debhelper dpkg-dev lintian devscripts desktop-file-utils appstream debootstrap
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
