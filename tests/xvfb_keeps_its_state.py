#!/usr/bin/python3
"""The tests' X server keeps running when its last client has gone.

An X server that resets then turns away a program that connects during the
reset: between two programs of an end-to-end test, with nothing else
connected, the second one then never shows a window. A reset also clears
the root window's properties, which is what this looks at: a property set
by one client, which then goes, is still there for the next.

Usage: xvfb_keeps_its_state.py
"""

import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from xvfb import start_xvfb  # noqa: E402

PROPERTY = "_QUORVANE_STILL_HERE"


def xprop(display, *args):
    return subprocess.run(["xprop", "-display", display, "-root", *args], capture_output=True, text=True,
                          timeout=20)


def main():
    xvfb, display = start_xvfb()
    try:
        for _ in range(5):
            # Each xprop is the server's only client: its end is the last
            # client's.
            xprop(display, "-f", PROPERTY, "8s", "-set", PROPERTY, "kept").check_returncode()
            out = xprop(display, PROPERTY)
            if out.returncode != 0 or "kept" not in out.stdout:
                print("the X server lost its state when its last client went: %r %r"
                      % (out.stdout, out.stderr), file=sys.stderr)
                return 1
            xprop(display, "-remove", PROPERTY).check_returncode()
    finally:
        xvfb.kill()
        xvfb.wait()
    print("the X server kept its state across the last client's end, 5 times")
    return 0


if __name__ == "__main__":
    sys.exit(main())
