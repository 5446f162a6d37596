#!/usr/bin/env bash
# The dialog against a simulated frame on loopback: OK, OK installs a sample
# kernel and the success box appears.
#
# Installs what is needed, builds, starts the frame simulator on port 21 of
# 127.0.0.21 with a frame disk that holds zarnovek.bin, points a temporary
# machine store at it and a temporary drive A: holding a sample kernel, and
# opens the dialog. The frame and the dialog run in a network namespace of
# their own (for a user other than root, in a user namespace as well), so
# port 21 is free to use and no FTP server on this machine is ever reached.
# Exits 0 when the sample kernel landed on the frame disk and the run's final
# box was the success box, 1 when not. The box is read on the accessibility
# bus (AT-SPI) of a session bus of the demo's own, as a screen reader reads it.
#
# With no display (or DEMO_AUTO=1) it starts Xvfb and presses the keys
# itself, saving a screenshot of each box in the work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${1:-}" != "--inside" ]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja >/dev/null
  cmake --build build -j "$(nproc)" --target quorvane

  # No hyphen in the program's path: a "-" anywhere on its command line,
  # its own path included, switches IGNORE ALL ERRORS mode on.
  work=$(mktemp -d /tmp/quorvane_demo_XXXXXX)
  mkdir -p "$work/floppy" "$work/disk"
  cp build/app/quorvane build/app/quorvane.html "$work/"
  # A sample kernel the size of a floppy disk, binary through and through.
  head -c 1474560 /dev/urandom > "$work/floppy/zarnovek.bin"
  printf 'REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"FrameIPAddr"=dword:7f000015\r\n' \
    > "$work/registry.reg"

  xvfb_pid=""
  auto=${DEMO_AUTO:-0}
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    auto=1
  fi
  if [ "$auto" = 1 ]; then
    # Xvfb takes the first free display itself and names it once it
    # listens: a free one looked for here could be taken by another demo
    # or test run before Xvfb came to it.
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
    [ -s "$work/display" ] || { echo "Xvfb did not start." >&2; exit 1; }
    export DISPLAY=":$(cat "$work/display")"
    echo "No display to use: the demo runs on Xvfb $DISPLAY and presses the keys itself."
  fi
  trap '[ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null; true' EXIT

  status=0
  if [ "$(id -u)" -eq 0 ]; then
    DEMO_AUTO=$auto unshare -n bash "$root/scripts/demo.sh" --inside "$work" || status=$?
  else
    DEMO_AUTO=$auto unshare -rn bash "$root/scripts/demo.sh" --inside "$work" || status=$?
  fi
  [ -e "$work/frame.log" ] && echo "What the frame received: $work/frame.log"
  landed=0
  if cmp -s "$work/floppy/zarnovek.bin" "$work/disk/zarnovek.bin"; then
    echo "The frame disk now holds the sample kernel, byte for byte ($work/disk/zarnovek.bin)."
  else
    echo "The frame disk does not hold the sample kernel."
    landed=1
  fi
  if [ -s "$work/final-box.txt" ]; then
    echo "The final box said:"
    sed 's/^/  /' "$work/final-box.txt"
  else
    echo "No final box was read."
  fi
  [ "$status" -eq 0 ] && [ "$landed" -eq 0 ] && [ "$(cat "$work/final-box.status" 2>/dev/null)" = 0 ] ||
    { echo "The demo failed."; exit 1; }
  echo "The demo installed the sample kernel: the success box came and the kernel landed."
  exit 0
fi

# Inside: the frame simulator, then the dialog, on a session bus of its own.
work=$2
if [ -z "${QUORVANE_DEMO_BUS:-}" ]; then
  QUORVANE_DEMO_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
# A new network namespace starts with its loopback down.
ip link set lo up
address=127.0.0.21
/usr/bin/python3 "$root/tools/frame_sim.py" --address $address --disk "$work/disk" --state zarnovek \
  --log "$work/frame.log" > "$work/sim.out" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null; wait $sim 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q READY "$work/sim.out" && break; sleep 0.05; done
if ! grep -q READY "$work/sim.out"; then
  echo "The frame simulator did not start on port 21 of $address (is the port taken?):" >&2
  sed 's/^/  /' "$work/sim.out" >&2
  exit 1
fi

export QUORVANE_REGISTRY=$work/registry.reg QUORVANE_DRIVE_A=$work/floppy
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then mkdir -m 700 -p "$work/runtime"; export XDG_RUNTIME_DIR=$work/runtime; fi
# The accessibility bus and its registry, up before the program, as a
# desktop session has them.
/usr/bin/python3 -c "import pyatspi; pyatspi.Registry.getDesktop(0)" >/dev/null 2>&1
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
read_final_box() {  # the final box's text, and whether it is the success box
  local status=0
  /usr/bin/python3 "$root/scripts/final_box.py" --success "$@" >"$work/final-box.txt" 2>/dev/null || status=$?
  echo "$status" >"$work/final-box.status"
}
if [ "${DEMO_AUTO:-0}" != 1 ]; then
  echo "The dialog is open: press OK, then OK at the prompt."
  "$work/quorvane" &
  app=$!
  read_final_box --timeout 86400 --while "$app" &
  reader=$!
  status=0
  wait "$app" || status=$?
  wait "$reader"
  exit $status
fi

"$work/quorvane" &
app=$!
. "$root/scripts/x11_windows.sh"
step=0
press() {
  step=$((step + 1))
  import -window root "$work/screen-$step.png"
  send_key "$1" Return
}
# Under set -e a window that never comes ends the demo.
next_window Quorvane; press "$window"   # OK in the main dialog
next_window quorvane; press "$window"   # the restart prompt
next_window quorvane                    # the success box
read_final_box --timeout 20
press "$window"
wait $app
echo "Screenshots of each step: $work/screen-*.png"
