#!/usr/bin/env bash
# Runs a command as on a machine that has Debian's vsftpd package installed
# and running: in a network namespace where that package's vsftpd, on the
# configuration the package ships, listens on 0.0.0.0:21, and in a mount
# namespace whose /etc holds the package's /etc/vsftpd.conf and
# /etc/ftpusers (which names nobody). The server is the one that
# scripts/ftp_servers.sh unpacks; the machine's own network, /etc and port
# 21 stay as they are.
#
#   scripts/machine_ftp_server.sh COMMAND [ARG...]     (as root)
#
# Exits with the command's status, or 1 when the server could not be
# started.
set -euo pipefail

servers=${QUORVANE_FTP_SERVERS:-/opt/quorvane-ftp-servers}
if [ "${QUORVANE_MACHINE_FTP:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "machine_ftp_server.sh needs root (namespaces, mounts)" >&2; exit 1; }
  QUORVANE_MACHINE_FTP=1 exec unshare --net --mount --propagation private bash "$0" "$@"
fi

env_file=$servers/servers.env
[ -r "$env_file" ] || { echo "no $env_file: run scripts/ftp_servers.sh" >&2; exit 1; }
vsftpd=$(sed -n 's/^VSFTPD=//p' "$env_file")
libs=$(sed -n 's/^LD_LIBRARY_PATH=//p' "$env_file")

ip link set lo up
# A copy of /etc on a file system of this namespace's own, with the
# package's files in it, in the place of /etc.
copy=$(mktemp -d /tmp/quorvane_machine_etc_XXXXXX)
mount -t tmpfs -o mode=755 tmpfs "$copy"
trap 'umount -l "$copy"; rmdir "$copy"' EXIT
# useradd elsewhere on the machine makes and removes lock files as the copy
# is made: another try then. Its locks are the machine's, not the copy's.
for try in 1 2 3 4 5; do
  rm -rf "$copy/etc"
  cp -a /etc "$copy/etc" 2>/dev/null && break
  [ "$try" -lt 5 ] || { echo "/etc could not be copied" >&2; exit 1; }
  sleep 0.2
done
rm -f "$copy"/etc/*.lock
cp "$servers/tree/etc/vsftpd.conf" "$servers/tree/etc/ftpusers" "$copy/etc/"
mount --bind "$copy/etc" /etc
grep -qx nobody /etc/ftpusers
# The empty folder the package's service makes before it starts the
# server (/var/run/vsftpd/empty there), here in the copy's file system.
mkdir -m 755 "$copy/empty"

# As the package's service starts it, in the foreground here; the shipped
# configuration listens on IPv6's any address, these options on IPv4's.
LD_LIBRARY_PATH=$libs "$vsftpd" /etc/vsftpd.conf -olisten=YES -olisten_ipv6=NO -obackground=NO \
  -osecure_chroot_dir="$copy/empty" </dev/null >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; umount -l "$copy"; rmdir "$copy"' EXIT
greeted=""
for _ in $(seq 100); do
  greeted=$(timeout 5 bash -c 'exec 5<>/dev/tcp/127.0.0.1/21 && IFS= read -r line <&5 && echo "$line"' \
            2>/dev/null) && break
  sleep 0.05
done
case $greeted in
  220*) ;;
  *) echo "Debian's vsftpd does not answer on port 21 here" >&2; exit 1 ;;
esac
ss -Hltn 'sport = :21' | awk '$4 == "0.0.0.0:21" { found = 1 } END { exit !found }' ||
  { echo "Debian's vsftpd does not listen on 0.0.0.0:21 here" >&2; exit 1; }
echo "Debian's vsftpd listens on 0.0.0.0:21 and /etc/ftpusers names nobody, in this namespace"

status=0
"$@" || status=$?
exit "$status"
