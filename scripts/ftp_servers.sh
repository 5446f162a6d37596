#!/usr/bin/env bash
# Unpacks the FTP servers that stand in for the frame in the tests (vsftpd,
# proftpd, pure-ftpd, inetutils-ftpd) into one tree, with the libraries
# they need that the system lacks. Debian makes them conflict with one
# another (Conflicts: ftp-server), so they are unpacked, never installed:
# nothing is configured, no service is started, the system is left as it
# was. Quick and unchanged when the tree already holds these versions.
#
#   scripts/ftp_servers.sh [DIR]     (default: $QUORVANE_FTP_SERVERS or
#                                      /opt/quorvane-ftp-servers)
#
# DIR/servers.env then names each server's program and the library path
# to run it with; tests/real_servers.py reads it.
set -euo pipefail

root=${1:-${QUORVANE_FTP_SERVERS:-/opt/quorvane-ftp-servers}}
export DEBIAN_FRONTEND=noninteractive
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)

# "package version" for each package named, in one look-up (each apt-cache
# run costs a second or more); "(none)" where there is no candidate.
candidates() {
  apt-cache policy "$@" 2>/dev/null |
    awk '/^[^ ]/ { sub(":$", "", $1); p = $1 } /^  Candidate:/ { print p, $2 }'
}

# proftpd's server is proftpd-core on Debian 12 and 13; older releases
# called it proftpd-basic.
pick_servers() {
  local have
  have=$(candidates vsftpd proftpd-core proftpd-basic pure-ftpd inetutils-ftpd | grep -v ' (none)$' || true)
  servers=()
  stamp=""
  local p v
  for p in vsftpd proftpd-core/proftpd-basic pure-ftpd inetutils-ftpd; do
    for alt in ${p//\// }; do
      v=$(awk -v p="$alt" '$1 == p { print $2 }' <<<"$have")
      if [ -n "$v" ]; then
        servers+=("$alt")
        stamp+="$alt=$v"$'\n'
        break
      fi
    done
  done
}

pick_servers
if [ ${#servers[@]} -lt 4 ]; then
  "${sudo[@]}" apt-get update
  pick_servers
fi
if [ ${#servers[@]} -lt 4 ]; then
  echo "ftp_servers.sh: only ${servers[*]} can be had" >&2
  exit 1
fi
if [ -f "$root/stamp" ] && [ "$(cat "$root/stamp")" = "${stamp%$'\n'}" ] && [ -f "$root/servers.env" ]; then
  exit 0
fi

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# The shared libraries the packages named link against, as packages: their
# lib* dependencies, followed only through those the system lacks (an
# installed one brings its own). PAM's modules and configuration are left
# out: a test that logs in through PAM brings its own configuration, and
# the system's modules serve it.
lib_deps() {
  apt-cache depends --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces \
    --no-enhances --no-pre-depends "$@" 2>/dev/null |
    awk '$1 == "Depends:" || $1 == "|Depends:" { print $2 }' |
    grep -E '^(lib|zlib)' | grep -vE '^libpam-' | sort -u || true
}

declare -A seen=()
wanted=("${servers[@]}")
level=("${servers[@]}")
while [ ${#level[@]} -gt 0 ]; do
  next=()
  for d in $(lib_deps "${level[@]}"); do
    [ -n "${seen[$d]:-}" ] && continue
    seen[$d]=1
    installed "$d" && continue
    next+=("$d")
  done
  wanted+=("${next[@]}")
  level=("${next[@]}")
done

mkdir -p "$(dirname "$root")"
work=$(mktemp -d "${root%/}.new.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/debs" "$work/tree"
(cd "$work/debs" && apt-get -q -o APT::Sandbox::User=root download "${wanted[@]}")
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$work/tree"
done
rm -rf "$work/debs"

# The folders of the unpacked libraries (the multiarch ones, as Debian
# lays them out), for the library path.
lib_dirs=$(cd "$work/tree" && find . -name 'lib*.so.*' -printf '%h\n' | sed 's|^\./||' | sort -u)
libs=""
tree_libs=""
for d in $lib_dirs; do
  libs+="${libs:+:}$root/tree/$d"
  tree_libs+="${tree_libs:+:}$work/tree/$d"
done
find_program() {
  local f
  for f in "$@"; do
    [ -x "$work/tree/$f" ] && { echo "$f"; return; }
  done
  echo "ftp_servers.sh: none of $* unpacked" >&2
  exit 1
}
vsftpd=$(find_program usr/sbin/vsftpd)
proftpd_bin=$(find_program usr/sbin/proftpd)
pureftpd=$(find_program usr/sbin/pure-ftpd)
inetutils=$(find_program usr/sbin/ftpd usr/libexec/inetutils/ftpd usr/sbin/inetutils-ftpd)
for f in "$vsftpd" "$proftpd_bin" "$pureftpd" "$inetutils"; do
  if LD_LIBRARY_PATH=$tree_libs ldd "$work/tree/$f" | grep -q "not found"; then
    echo "ftp_servers.sh: $f lacks libraries:" >&2
    LD_LIBRARY_PATH=$tree_libs ldd "$work/tree/$f" | grep "not found" >&2
    exit 1
  fi
done

cat > "$work/servers.env" <<EOF
LD_LIBRARY_PATH=$libs
VSFTPD=$root/tree/$vsftpd
PROFTPD=$root/tree/$proftpd_bin
PURE_FTPD=$root/tree/$pureftpd
INETUTILS_FTPD=$root/tree/$inetutils
EOF
printf '%s' "${stamp%$'\n'}" > "$work/stamp"
chmod 755 "$work"
rm -rf "$root"
mv "$work" "$root"
trap - EXIT
echo "FTP servers unpacked in $root: ${servers[*]}"
