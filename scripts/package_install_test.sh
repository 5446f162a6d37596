#!/usr/bin/env bash
# The package on a clean machine: a Debian 12 root made with debootstrap
# (minbase), the .deb installed there with apt, its files checked, and the
# installed /usr/bin/quorvane started in that root on Xvfb against the frame
# simulator, with the store and drive A: at their default places. The kernel
# must land. Needs root. Usage: package_install_test.sh PACKAGE.deb
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
deb=$(realpath "$1")
# The mirror this machine's own packages come from.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

work=$(mktemp -d /var/tmp/quorvane-root-XXXXXX)
root=$work/root
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for m in tmp/.X11-unix proc; do umount -l "$root/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
  { tail -20 "$work/debootstrap.log"; exit 1; }
cp "$deb" "$root/tmp/quorvane.deb"
chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
  /tmp/quorvane.deb >"$work/apt.log" 2>&1 || { tail -20 "$work/apt.log"; exit 1; }

for f in usr/bin/quorvane usr/share/man/man1/quorvane.1.gz usr/share/applications/quorvane.desktop \
         usr/share/metainfo/com.quenlisdore.Quorvane.metainfo.xml usr/share/quorvane/help/quorvane.html \
         usr/share/icons/hicolor/scalable/apps/quorvane.svg usr/share/icons/hicolor/256x256/apps/quorvane.png \
         usr/share/doc/quorvane/examples/registry.reg usr/share/doc/quorvane/copyright; do
  [ -e "$root/$f" ] || { echo "missing in the installed package: /$f"; exit 1; }
done

# The frame, on this machine's loopback, which the root shares.
address=127.0.0.$((40 + $$ % 200))
disk=$work/disk
/usr/bin/python3 "$here/tools/frame_sim.py" --address "$address" --disk "$disk" --state both \
  --log "$work/frame.log" >"$work/sim.out" &
pids+=($!)
for _ in $(seq 100); do grep -q READY "$work/sim.out" 2>/dev/null && break; sleep 0.1; done
grep -q READY "$work/sim.out" || { echo "the frame simulator did not start"; exit 1; }

# The store and drive A: where the program looks without any setting.
mkdir -p "$root/etc/quorvane" "$root/media/floppy"
IFS=. read -r a b c d <<<"$address"
printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"FrameIPAddr"=dword:%02x%02x%02x%02x\r\n' \
  "$a" "$b" "$c" "$d" >"$root/etc/quorvane/registry.reg"
head -c 1474560 /dev/urandom >"$root/media/floppy/zarnovek.bin"

Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
display=:$(head -1 "$work/display")
mount -t proc proc "$root/proc"
mkdir -p "$root/tmp/.X11-unix"
mount --bind /tmp/.X11-unix "$root/tmp/.X11-unix"

chroot "$root" env -i DISPLAY="$display" QT_QPA_PLATFORM=xcb HOME=/root PATH=/usr/bin:/bin \
  /usr/bin/quorvane >"$work/app.log" 2>&1 &
app=$!
pids+=($app)
export DISPLAY=$display
. "$here/scripts/x11_windows.sh"
press() {  # waits for a new window named exactly $1, then sends it key $2
  next_window "$1" || { cat "$work/app.log"; exit 1; }
  send_key "$window" "$2"
}
press Quorvane Return    # OK in the main dialog
press quorvane Return    # restarted in position 1: OK
press quorvane Return    # the success box
wait "$app"
cmp "$root/media/floppy/zarnovek.bin" "$disk/zarnovek.bin"
echo "installed package: the kernel landed"
