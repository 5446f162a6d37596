#!/usr/bin/python3
"""The real binary under a real X server (Xvfb), driven by key presses.

Usage: e2e_dialog.py PATH-TO-QUORVANE
Each test starts its own frame simulator on a loopback address of its own
and a fresh store and drive A:, presses keys as an operator would and looks
at the exit status and at what the frame received.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
BINARY = None
DISPLAY = None
WAIT = 20  # seconds for any one window to appear or the process to end


def start_xvfb():
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x1024x24",
                             "-nolisten", "tcp"], pass_fds=(write,),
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


def xdotool(*args):
    out = subprocess.run(["xdotool", *args], env=dict(os.environ, DISPLAY=DISPLAY),
                         capture_output=True, text=True)
    return out.stdout.split()


def visible_windows(name):
    # xdotool matches names without regard to case; the caption must match exactly.
    found = xdotool("search", "--onlyvisible", "--name", "^%s$" % name)
    return [w for w in found if " ".join(xdotool("getwindowname", w)) == name]


def wait_for_new_window(name, seen):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        fresh = [w for w in visible_windows(name) if w not in seen]
        if fresh:
            seen.add(fresh[0])
            time.sleep(0.3)  # let it take the focus
            return fresh[0]
        time.sleep(0.05)
    raise AssertionError("no new window named %r" % name)


def press(window, key):
    xdotool("windowfocus", "--sync", window)
    xdotool("key", "--clearmodifiers", key)


class Operator(unittest.TestCase):
    counter = 0

    def setUp(self):
        Operator.counter += 1
        pid = os.getpid()
        self.address = "127.%d.%d.%d" % (230 + Operator.counter % 20, (pid >> 8) & 255, pid & 255)
        # No hyphen in the program's path: that alone would switch IGNORE ALL
        # ERRORS mode on.
        self.dir = tempfile.mkdtemp(prefix="quorvane_e2e_")
        self.binary = os.path.join(self.dir, "quorvane")
        shutil.copy(BINARY, self.binary)
        self.disk = os.path.join(self.dir, "disk")
        self.drive = os.path.join(self.dir, "floppy")
        self.log = os.path.join(self.dir, "frame.log")
        os.makedirs(self.drive)
        self.kernel = bytes((i * 13) & 0xFF for i in range(200000)) + b"\r\n\0\n\r"
        with open(os.path.join(self.drive, "zarnovek.bin"), "wb") as f:
            f.write(self.kernel)
        octets = [int(x) for x in self.address.split(".")]
        self.store = os.path.join(self.dir, "registry.reg")
        with open(self.store, "wb") as f:
            f.write(b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                    b"\"FrameIPAddr\"=dword:%02x%02x%02x%02x\r\n" % tuple(octets))
        self.sim = subprocess.Popen(["/usr/bin/python3", SIMULATOR, "--address", self.address,
                                     "--disk", self.disk, "--state", "both", "--log", self.log],
                                    stdout=subprocess.PIPE)
        self.assertEqual(self.sim.stdout.readline(), b"READY\n")
        self.seen = set()

    def tearDown(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, binary=None, args=()):
        env = dict(os.environ, DISPLAY=DISPLAY, QT_QPA_PLATFORM="xcb",
                   QUORVANE_REGISTRY=self.store, QUORVANE_DRIVE_A=self.drive)
        return subprocess.Popen([binary or self.binary, *args], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def frame_saw(self):
        with open(self.log) as f:
            return f.read().split("\n")

    def finish(self, proc):
        try:
            _, err = proc.communicate(timeout=WAIT)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        self.assertEqual(proc.returncode, 0, err.decode(errors="replace"))
        self.assertNotIn("Sanitizer", err.decode(errors="replace"))

    def test_full_install_lands_the_kernel(self):
        proc = self.start()
        main = wait_for_new_window("Quorvane", self.seen)
        press(main, "Return")                       # OK in the main dialog
        press(wait_for_new_window("quorvane", self.seen), "Return")   # restarted: OK
        press(wait_for_new_window("quorvane", self.seen), "Return")   # the success box
        self.finish(proc)
        with open(os.path.join(self.disk, "zarnovek.bin"), "rb") as f:
            self.assertEqual(f.read(), self.kernel)
        saw = self.frame_saw()
        self.assertEqual(saw.count("CONNECT"), 3)
        self.assertIn("DELE zarnovek.bin", saw)
        self.assertIn("STOR zarnovek.bin", saw)

    def test_cancel_at_the_restart_prompt_touches_nothing(self):
        proc = self.start()
        press(wait_for_new_window("Quorvane", self.seen), "Return")
        press(wait_for_new_window("quorvane", self.seen), "Escape")
        self.finish(proc)
        self.assertNotIn("CONNECT", self.frame_saw())
        with open(os.path.join(self.disk, "zarnovek.bin"), "rb") as f:
            self.assertEqual(f.read(), b"old kernel zarnovek.bin\n")

    def test_ignore_all_errors_cancel_at_the_mode_prompt(self):
        proc = self.start(args=("-",))
        press(wait_for_new_window("Quorvane", self.seen), "Return")
        press(wait_for_new_window("quorvane", self.seen), "Escape")
        self.finish(proc)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_a_hyphen_in_the_path_alone_asks_the_mode_prompt_first(self):
        folder = os.path.join(self.dir, "frame-tools")
        os.makedirs(folder)
        shutil.copy(self.binary, folder)
        proc = self.start(binary=os.path.join(folder, "quorvane"))
        press(wait_for_new_window("Quorvane", self.seen), "Return")
        press(wait_for_new_window("quorvane", self.seen), "Return")  # the mode prompt: OK
        press(wait_for_new_window("quorvane", self.seen), "Escape")  # the restart prompt: Cancel
        self.finish(proc)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_escape_in_the_main_dialog_ends_it(self):
        proc = self.start()
        press(wait_for_new_window("Quorvane", self.seen), "Escape")
        self.finish(proc)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_a_copy_under_another_name_shows_that_name(self):
        copy = os.path.join(self.dir, "upd")
        shutil.copy(self.binary, copy)
        proc = self.start(binary=copy)
        press(wait_for_new_window("Quorvane", self.seen), "Return")
        box = wait_for_new_window("upd", self.seen)
        self.assertFalse(visible_windows("quorvane"))
        press(box, "Escape")
        self.finish(proc)


def main():
    global BINARY, DISPLAY
    BINARY = os.path.abspath(sys.argv[1])
    xvfb, DISPLAY = start_xvfb()
    try:
        program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
        result = program.result
        failed = len(result.failures) + len(result.errors)
        print("%d passed, %d failed" % (result.testsRun - failed, failed))
        return 1 if failed else 0
    finally:
        xvfb.terminate()
        xvfb.wait()


if __name__ == "__main__":
    sys.exit(main())
