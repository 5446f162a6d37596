#!/usr/bin/python3
"""The real binary under a real X server (Xvfb), driven by key presses.

Usage: dbus-run-session -- e2e_dialog.py PATH-TO-QUORVANE
Each test starts its own frame simulator on a loopback address of its own
and a fresh store and drive A:, presses keys as an operator would and looks
at the exit status and at what the frame received. One X server has no
window manager; a second has one (openbox) and the accessibility bus, as an
operator's desktop has, where a screen reader's presses are tried too. The
session bus is the test's own: dbus-run-session ends it, and what it
started, with the test.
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
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xvfb import start_xvfb  # noqa: E402
SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
FINAL_BOX = os.path.join(HERE, "..", "scripts", "final_box.py")
SUCCESS = ("Kernal (zarnovek.bin) installed correctly.\n"
           "Please place frame switch in position 0 and restart frame.\n")
BINARY = None
DISPLAY = None  # no window manager
DESKTOP = None  # openbox
WAIT = 20  # seconds for any one window to appear or the process to end


def x_tool(tool, *args, display=None):
    out = subprocess.run([tool, *args], env=dict(os.environ, DISPLAY=display or DISPLAY),
                         capture_output=True, text=True)
    return out.stdout


def xdotool(*args, display=None):
    return x_tool("xdotool", *args, display=display).split()


def visible_windows(name, display=None):
    # xdotool matches names without regard to case; the caption must match exactly.
    found = xdotool("search", "--onlyvisible", "--name", "^%s$" % name, display=display)
    return [w for w in found if " ".join(xdotool("getwindowname", w, display=display)) == name]


def wait_for_new_window(name, seen, display=None):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        fresh = [w for w in visible_windows(name, display) if w not in seen]
        if fresh:
            seen.add(fresh[0])
            return fresh[0]
        time.sleep(0.05)
    names = [" ".join(xdotool("getwindowname", w, display=display))
             for w in xdotool("search", "--onlyvisible", "--name", ".", display=display)]
    raise AssertionError("no new window named %r; visible: %r" % (name, names))


def press(window, key, display=None):
    xdotool("windowfocus", "--sync", window, display=display)
    xdotool("key", "--clearmodifiers", key, display=display)


def outer_frame(window, display):
    """A framed window's outer rectangle (x, y, width, height)."""
    info = x_tool("xwininfo", "-id", window, display=display)
    field = {k.strip(): v.strip() for k, v in
             (line.split(":", 1) for line in info.splitlines() if ":" in line)}
    x, y = int(field["Absolute upper-left X"]), int(field["Absolute upper-left Y"])
    w, h = int(field["Width"]), int(field["Height"])
    extents = x_tool("xprop", "-id", window, "_NET_FRAME_EXTENTS", display=display)
    left, right, top, bottom = (int(v) for v in extents.split("=")[1].split(","))
    return x - left, y - top, w + left + right, h + top + bottom


def centre(rect):
    x, y, w, h = rect
    return x + w / 2, y + h / 2


def transient_for(window, display):
    out = x_tool("xprop", "-id", window, "WM_TRANSIENT_FOR", display=display)
    return int(out.split("#")[1], 16) if "#" in out else None


class Session(unittest.TestCase):
    """A frame simulator, a store, a drive A: and the program of one test."""

    counter = 0
    # Tests that need a check step long enough to do something meanwhile.
    slow_check = ()

    def setUp(self):
        Session.counter += 1
        pid = os.getpid()
        self.address = "127.%d.%d.%d" % (230 + Session.counter % 20, (pid >> 8) & 255, pid & 255)
        # No hyphen in the program's path: that alone would switch IGNORE ALL
        # ERRORS mode on.
        self.dir = tempfile.mkdtemp(prefix="quorvane_e2e_")
        self.binary = os.path.join(self.dir, "quorvane")
        shutil.copy(BINARY, self.binary)
        # The operator guide beside the program, as in the build tree.
        shutil.copy(os.path.join(os.path.dirname(BINARY), "quorvane.html"), self.dir)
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
                                     "--disk", self.disk, "--state", "both", "--log", self.log,
                                     *(("--delay", "2", "--delay-command", "NLST")
                                       if self._testMethodName in self.slow_check else ())],
                                    stdout=subprocess.PIPE)
        self.assertEqual(self.sim.stdout.readline(), b"READY\n")
        self.seen = set()

    def tearDown(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait()
        self.sim.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    display = property(lambda self: DISPLAY)

    def start(self, binary=None, args=(), accessible=False):
        env = dict(os.environ, DISPLAY=self.display, QT_QPA_PLATFORM="xcb",
                   QUORVANE_REGISTRY=self.store, QUORVANE_DRIVE_A=self.drive)
        if accessible:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        proc = subprocess.Popen([binary or self.binary, *args], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, proc)
        return proc

    @staticmethod
    def stop(proc):
        """A program a failed test left running goes, windows and all."""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        proc.stderr.close()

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


class Operator(Session):
    """On an X server with no window manager."""

    def test_full_install_lands_the_kernel(self):
        proc = self.start(accessible=True)
        main = wait_for_new_window("Quorvane", self.seen)
        press(main, "Return")                       # OK in the main dialog
        press(wait_for_new_window("quorvane", self.seen), "Return")   # restarted: OK
        box = wait_for_new_window("quorvane", self.seen)
        # What the box says, as a screen reader reads it.
        said = subprocess.run(["/usr/bin/python3", FINAL_BOX, "--timeout", str(WAIT)],
                              capture_output=True, text=True, stdin=subprocess.DEVNULL)
        self.assertEqual(said.stdout, SUCCESS, said.stderr)
        press(box, "Return")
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


class Desktop(Session):
    """Under a window manager, with the accessibility bus a screen reader uses."""

    display = property(lambda self: DESKTOP)
    # Long enough to switch to another program during the check step.
    slow_check = ("test_the_final_box_belongs_to_the_dialog_while_another_window_is_active",)

    def start(self, binary=None, args=()):
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        return super().start(binary, args)

    def window(self, name):
        return wait_for_new_window(name, self.seen, DESKTOP)

    def press(self, window, key):
        press(window, key, DESKTOP)

    def assertSameCentre(self, rect, around):  # noqa: N802 (unittest's naming)
        """Two rectangles (x, y, width, height) share their centre, to the
        pixel that halving an odd size leaves over."""
        for got, want in zip(centre(rect), centre(around)):
            self.assertAlmostEqual(got, want, delta=1.5)

    def test_alt_space_goes_to_the_window_manager_and_breaks_nothing(self):
        proc = self.start()
        main = self.window("Quorvane")
        self.press(main, "alt+space")   # openbox's own window menu
        time.sleep(0.3)
        xdotool("key", "Escape", display=DESKTOP)
        time.sleep(0.3)
        self.press(main, "Return")
        self.press(self.window("quorvane"), "Return")
        self.press(self.window("quorvane"), "Return")
        self.finish(proc)
        self.assertEqual(self.frame_saw().count("CONNECT"), 3)

    def test_shift_f10_opens_the_window_menu_and_its_about_entry(self):
        proc = self.start()
        main = self.window("Quorvane")
        screen = [int(v) for v in x_tool("xprop", "-root", "_NET_WORKAREA",
                                         display=DESKTOP).split("=")[1].split(",")[:4]]
        # Centred on the work area as the window manager frames it.
        self.assertSameCentre(outer_frame(main, DESKTOP), screen)
        self.press(main, "shift+F10")
        time.sleep(0.5)
        xdotool("key", "a", display=DESKTOP)   # "&About Quorvane..."
        about = self.window("About Quorvane")
        self.assertSameCentre(outer_frame(about, DESKTOP), outer_frame(main, DESKTOP))
        self.assertEqual(transient_for(about, DESKTOP), int(main))
        self.press(about, "Escape")
        time.sleep(0.3)
        self.press(main, "Escape")
        self.finish(proc)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_the_final_box_belongs_to_the_dialog_while_another_window_is_active(self):
        xterm = subprocess.Popen(["xterm", "-title", "another program"], env=dict(
            os.environ, DISPLAY=DESKTOP), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(xterm.wait)
        self.addCleanup(xterm.terminate)
        other = self.window("another program")
        proc = self.start()
        main = self.window("Quorvane")
        self.press(main, "Return")
        self.press(self.window("quorvane"), "Return")
        time.sleep(0.5)  # inside the check step
        xdotool("windowactivate", other, display=DESKTOP)
        box = self.window("quorvane")
        self.assertEqual(transient_for(box, DESKTOP), int(main))
        self.assertSameCentre(outer_frame(box, DESKTOP), outer_frame(main, DESKTOP))
        self.press(box, "Return")
        self.finish(proc)

    def test_f1_shows_the_guide_with_no_browser(self):
        proc = self.start()
        main = self.window("Quorvane")
        self.press(main, "F1")
        self.window("Quorvane operator guide")
        self.assertFalse(visible_windows("quorvane", DESKTOP))  # no "Failed to launch help."
        self.press(main, "Escape")
        self.finish(proc)

    def test_a_screen_reader_press_under_the_prompt_starts_nothing(self):
        proc = self.start()
        main = self.window("Quorvane")
        self.press(main, "Return")
        prompt = self.window("quorvane")
        for name in ("OK", "Cancel"):
            self.assertFalse(accessible_press("Quorvane", name))
        time.sleep(1)
        self.assertEqual(visible_windows("quorvane", DESKTOP), [prompt])
        self.assertTrue(visible_windows("Quorvane", DESKTOP))
        self.assertNotIn("CONNECT", self.frame_saw())
        self.press(prompt, "Return")
        self.press(self.window("quorvane"), "Return")
        self.finish(proc)
        self.assertEqual(self.frame_saw().count("CONNECT"), 3)


# Run in a process of its own each time, as a screen reader is: a client
# that has watched earlier programs come and go holds stale objects.
PRESS = """
import sys, pyatspi
dialog, name = sys.argv[1:3]
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or window.name != dialog:
            continue
        button = pyatspi.findDescendant(
            window, lambda n: n.getRole() == pyatspi.ROLE_PUSH_BUTTON and n.name == name)
        if button is not None:
            sensitive = button.getState().contains(pyatspi.STATE_SENSITIVE)
            # A disabled button offers no action; asking anyway is refused.
            try:
                button.queryAction().doAction(0)
            except Exception:
                pass
            print("sensitive" if sensitive else "insensitive")
            sys.exit(0)
sys.exit(1)
"""


def accessible_press(dialog, name):
    """Presses the push button `name` of the program's window `dialog`
    through AT-SPI, as a screen reader does; whether it was sensitive."""
    deadline = time.time() + WAIT
    while time.time() < deadline:
        out = subprocess.run(["/usr/bin/python3", "-c", PRESS, dialog, name], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
        if out.returncode == 0:
            return out.stdout.strip() == "sensitive"
        time.sleep(0.2)
    raise AssertionError("no accessible button %r in %r" % (name, dialog))


def start_desktop():
    xvfb, display = start_xvfb()
    wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + WAIT
    while "_NET_SUPPORTING_WM_CHECK(WINDOW)" not in x_tool(
            "xprop", "-root", "_NET_SUPPORTING_WM_CHECK", display=display):
        if time.time() > deadline:
            raise RuntimeError("openbox did not start")
        time.sleep(0.1)
    # The accessibility bus and its registry, up before the program starts,
    # as a desktop session has them.
    subprocess.run(["/usr/bin/python3", "-c", "import pyatspi; pyatspi.Registry.getDesktop(0)"],
                   check=True, stdin=subprocess.DEVNULL, capture_output=True)
    return xvfb, wm, display


def main():
    global BINARY, DISPLAY, DESKTOP
    BINARY = os.path.abspath(sys.argv[1])
    if os.environ.get("QUORVANE_E2E_BUS") != "1":
        os.environ["QUORVANE_E2E_BUS"] = "1"
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable, *sys.argv])
    xvfb, DISPLAY = start_xvfb()
    desktop, wm, DESKTOP = start_desktop()
    try:
        program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
        result = program.result
        failed = len(result.failures) + len(result.errors)
        print("%d passed, %d failed" % (result.testsRun - failed, failed))
        return 1 if failed else 0
    finally:
        for proc in (wm, desktop, xvfb):
            proc.terminate()
            proc.wait()


if __name__ == "__main__":
    sys.exit(main())
