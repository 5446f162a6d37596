#!/usr/bin/python3
"""Reads the final message box of a run, as a screen reader reads it.

Usage: final_box.py [--success] [--timeout SECONDS] [--while PID]
Waits until a window of the program "quorvane" shows the message that ends
a run, the success message or a failure ("Kernal install failed ..."),
and prints its text. With --success, exits 0 only when it is the success
message; without, 0 once a final box was read. Exits 1 when none came
within the time-out (30 s), or before the process PID ended.

The text is read through the accessibility bus (AT-SPI): the program must
run with QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 on this session bus. Run with
Debian's interpreter (/usr/bin/python3), which has pyatspi.
"""

import os
import subprocess
import sys
import time

SUCCESS = ("Kernal (zarnovek.bin) installed correctly.\n"
           "Please place frame switch in position 0 and restart frame.\n")
FAILURE_HEAD = "Kernal install failed"

# One look, in a process of its own each time, as a screen reader is: a
# client that has watched windows come and go holds stale objects.
LOOK = """
import sys, pyatspi
heads = sys.argv[1:]
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or not window.getState().contains(pyatspi.STATE_SHOWING):
            continue
        label = pyatspi.findDescendant(window, lambda n: n.getRole() == pyatspi.ROLE_LABEL
                                       and any(n.name.startswith(h) for h in heads))
        if label is not None:
            sys.stdout.write(label.name)
            sys.exit(0)
sys.exit(1)
"""


def read_final_box(timeout, pid=None):
    """The text of the final box, or None when none showed within timeout
    or while the process pid ran."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        gone = pid is not None and not os.path.exists("/proc/%d" % pid)
        out = subprocess.run(["/usr/bin/python3", "-c", LOOK, SUCCESS.split("\n")[0], FAILURE_HEAD],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
        if out.returncode == 0:
            return out.stdout
        if gone:
            break
        time.sleep(0.2)
    return None


def main():
    args = sys.argv[1:]
    success = "--success" in args
    timeout = float(args[args.index("--timeout") + 1]) if "--timeout" in args else 30.0
    pid = int(args[args.index("--while") + 1]) if "--while" in args else None
    text = read_final_box(timeout, pid)
    if text is None:
        print("no final box of quorvane on the accessibility bus", file=sys.stderr)
        return 1
    sys.stdout.write(text)
    return 0 if not success or text == SUCCESS else 1


if __name__ == "__main__":
    sys.exit(main())
