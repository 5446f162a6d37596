"""An X server of a test's or a benchmark's own: Xvfb on the first free
display, which it names itself. Shared by tests/e2e_dialog.py and
bench/run.py."""

import os
import subprocess


def start_xvfb():
    """Starts Xvfb; returns the process and the display name (":N").

    -noreset: an X server resets itself when its last client has gone, and
    a program that connects during the reset is turned away. Between two
    programs of a test, with no window manager holding on, that is every
    time the first ends; the second then showed no window at all."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp", "-noreset"], pass_fds=(write,),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    number = b""
    while not number.endswith(b"\n"):
        chunk = os.read(read, 16)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        number += chunk
    os.close(read)
    return proc, ":" + number.decode().strip()
