#!/usr/bin/python3
"""The real binary under a real X server (Xvfb), driven by key presses.

Usage: dbus-run-session -- e2e_dialog.py PATH-TO-QUORVANE
Each test starts its own frame simulator on a loopback address of its own
and a fresh store and drive A:, presses keys as an operator would and looks
at the exit status and at what the frame received. One X server has no
window manager; a second has one (openbox) and the accessibility bus, as an
operator's desktop has, where a screen reader's presses are tried too. A
test that takes the display away starts an X server of its own, and one
runs under a Wayland compositor (weston) of its own. The session bus is the
test's own: dbus-run-session ends it, and what it started, with the test.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import tty
import unittest


HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xvfb import start_xvfb  # noqa: E402
SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
ORCA_LSAN = os.path.join(HERE, "lsan_orca.supp")
FINAL_BOX = os.path.join(HERE, "..", "scripts", "final_box.py")
SUCCESS = ("Kernal (zarnovek.bin) installed correctly.\n"
           "Please place frame switch in position 0 and restart frame.\n")
BINARY = None
DISPLAY = None  # no window manager
# How long a start is watched for a refused display.
START_WATCH = 1.0
DESKTOP = None  # openbox
WAIT = int(os.environ.get("E2E_WAIT", "20"))  # seconds for any one window to appear or the process to end
STATUS_TEXTS = ["Getting FTP Address of Frame...", "Opening FTP connection to frame",
                "Deleting old kernal (zarnovek.bin)...", "Writing new kernal (zarnovek.bin)..."]
SUCCESS = ("Kernal (zarnovek.bin) installed correctly.\n"
           "Please place frame switch in position 0 and restart frame.\n")
PREPARING = ("Preparing to Install the new Kernal on the Frame.\n"
             "Be sure to restart the frame in position 1.\n"
             "Press OK to continue.")
RESTART_PROMPT = ("Have you restarted the frame in switch position 1?\n"
                  "If not, please press CANCEL to stop Kernal Install\n")
HELP_FAILED = "Failed to launch help."
# An upload the frame takes this slowly lasts long enough to end the
# program in the middle of it.
SLOW_STORE = ("--store-rate", "10000", "--log-store-end")


def reader_leaks():
    """The environment for a program that a screen reader or another
    listener on the accessibility bus watches: the leak suppressions that
    let pass what Qt keeps for it."""
    if "LSAN_OPTIONS" not in os.environ:
        return {}
    return {"LSAN_OPTIONS": re.sub(r"(?<![a-z_])suppressions=[^:]*", "suppressions=" + ORCA_LSAN,
                                   os.environ["LSAN_OPTIONS"])}


def x_tool(tool, *args, display=None):
    # A query that never comes back (xdotool's search can hang on a window
    # that goes while it looks) ends, and the caller's wait asks again.
    try:
        out = subprocess.run([tool, *args], env=dict(os.environ, DISPLAY=display or DISPLAY),
                             capture_output=True, text=True, timeout=5)
    except subprocess.TimeoutExpired:
        return ""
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


def written(proc):
    """What a program that Session.start started has written to stderr."""
    proc.error_log.seek(0)
    return proc.error_log.read().decode(errors="replace")


class Session(unittest.TestCase):
    """A frame simulator, a store, a drive A: and the program of one test."""

    counter = 0
    # Tests that need a check step long enough to do something meanwhile.
    slow_check = ()
    # More options of the frame simulator, by test.
    frame_options = {}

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
                                       if self._testMethodName in self.slow_check else ()),
                                     *self.frame_options.get(self._testMethodName, ())],
                                    stdout=subprocess.PIPE)
        self.assertEqual(self.sim.stdout.readline(), b"READY\n")
        # The user's runtime folder, each test's own: the copies of one
        # session find each other on its bus, whatever this folder is.
        self.runtime = os.path.join(self.dir, "run")
        os.makedirs(self.runtime, mode=0o700)
        self.seen = set()

    def tearDown(self):
        self.sim.send_signal(signal.SIGTERM)
        self.sim.wait()
        self.sim.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    display = property(lambda self: DISPLAY)

    def start(self, binary=None, args=(), accessible=False, display=None, watch=True, leaks=True,
              extra_env=None):
        env = dict(os.environ, DISPLAY=display or self.display, QT_QPA_PLATFORM="xcb",
                   QUORVANE_REGISTRY=self.store, QUORVANE_DRIVE_A=self.drive,
                   XDG_RUNTIME_DIR=self.runtime, **(extra_env or {}))
        if accessible:
            env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        if not leaks and "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        # What it writes goes to a file, not to a pipe read at the end: a
        # screen reader that keeps asking after a closed box has Qt warn
        # each time, and a program whose pipe is full answers no more.
        log = tempfile.TemporaryFile()
        proc = subprocess.Popen([binary or self.binary, *args], env=env,
                                stdout=subprocess.DEVNULL, stderr=log)
        proc.error_log = log
        self.addCleanup(self.stop, proc)
        # A program that ends at once with 1 (no display, say) fails the test
        # with what it wrote; any other end is the test's to judge.
        if watch:
            try:
                proc.wait(timeout=START_WATCH)
            except subprocess.TimeoutExpired:
                return proc
            if proc.returncode == 1:
                raise AssertionError("the program ended at once: %s" % written(proc))
        return proc

    @staticmethod
    def stop(proc):
        """A program a failed test left running goes, windows and all."""
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        for stream in (getattr(proc, "error_log", None), proc.stderr):
            if stream is not None:
                stream.close()

    def frame_saw(self):
        with open(self.log) as f:
            return f.read().split("\n")

    def forget_windows(self, name, display):
        """Once a program's windows have gone: the X server may give the
        next program's windows the same numbers."""
        deadline = time.time() + WAIT
        while visible_windows(name, display) and time.time() < deadline:
            time.sleep(0.05)
        self.seen.clear()

    def wait_until_frame_saw(self, line):
        deadline = time.time() + WAIT
        while line not in self.frame_saw():
            if time.time() > deadline:
                raise AssertionError("the frame never saw %r: %r" % (line, self.frame_saw()))
            time.sleep(0.05)

    def finish(self, proc):
        try:
            # A program of a test's own start may write to a pipe instead,
            # drained as it ends.
            if getattr(proc, "error_log", None) is None:
                err = proc.communicate(timeout=WAIT)[1].decode(errors="replace")
            else:
                proc.wait(timeout=WAIT)
                err = written(proc)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("Sanitizer", err)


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


class Ending(Session):
    """The program told to end from outside while it uploads the kernel."""

    frame_options = {name: SLOW_STORE for name in (
        "test_sigterm_in_the_write_step", "test_sighup_in_the_write_step",
        "test_sigint_in_the_write_step", "test_the_display_lost_in_the_write_step",
        "test_sigterm_in_the_write_step_after_the_guide", "test_sighup_in_the_write_step_after_the_guide",
        "test_sigint_in_the_write_step_after_the_guide",
        "test_the_display_lost_in_the_write_step_after_the_guide")}

    def guide_once(self, main, display):
        """The guide opened and closed: its window outlives nothing of Qt's."""
        press(main, "F1", display)
        guide = wait_for_new_window("Quorvane operator guide", self.seen, display)
        press(guide, "Escape", display)
        deadline = time.time() + WAIT
        while guide in visible_windows("Quorvane operator guide", display) and time.time() < deadline:
            time.sleep(0.05)

    def into_the_write_step(self, display=None, guide=False, leaks=True):
        display = display or DISPLAY
        proc = self.start(display=display, leaks=leaks)
        main = wait_for_new_window("Quorvane", self.seen, display)
        if guide:
            self.guide_once(main, display)
        press(main, "Return", display)
        press(wait_for_new_window("quorvane", self.seen, display), "Return", display)
        self.wait_until_frame_saw("STOR zarnovek.bin")
        time.sleep(0.5)  # bytes are on their way
        return proc

    def assert_ended(self, proc, status):
        try:
            proc.wait(timeout=WAIT)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end")
        err = written(proc)
        self.assertEqual(proc.returncode, status, err)
        self.assertNotIn("Sanitizer", err)

    def assert_upload_reset(self, proc, status):
        self.assert_ended(proc, status)
        self.wait_until_frame_saw("STOR END reset")
        self.assertNotIn("STOR END orderly", self.frame_saw())

    def ended_by(self, sig, guide=False):
        proc = self.into_the_write_step(guide=guide)
        proc.send_signal(sig)
        self.assert_upload_reset(proc, 128 + sig)

    def test_sigterm_in_the_write_step(self):
        self.ended_by(signal.SIGTERM)

    def test_sighup_in_the_write_step(self):
        self.ended_by(signal.SIGHUP)

    def test_sigint_in_the_write_step(self):
        self.ended_by(signal.SIGINT)

    def test_sigterm_in_the_write_step_after_the_guide(self):
        self.ended_by(signal.SIGTERM, guide=True)

    def test_sighup_in_the_write_step_after_the_guide(self):
        self.ended_by(signal.SIGHUP, guide=True)

    def test_sigint_in_the_write_step_after_the_guide(self):
        self.ended_by(signal.SIGINT, guide=True)

    def test_a_cancel_at_either_prompt_after_the_guide(self):
        for args in ((), ("-",)):
            with self.subTest(args=args):
                proc = self.start(args=args)
                main = wait_for_new_window("Quorvane", self.seen)
                self.guide_once(main, DISPLAY)
                press(main, "Return")
                press(wait_for_new_window("quorvane", self.seen), "Escape")
                self.assert_ended(proc, 0)
                self.forget_windows("Quorvane", DISPLAY)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_a_signal_at_a_prompt_after_the_guide(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            with self.subTest(sig=sig):
                proc = self.start()
                main = wait_for_new_window("Quorvane", self.seen)
                self.guide_once(main, DISPLAY)
                press(main, "Return")
                wait_for_new_window("quorvane", self.seen)
                proc.send_signal(sig)
                self.assert_ended(proc, 128 + sig)
                self.forget_windows("Quorvane", DISPLAY)
        self.assertNotIn("CONNECT", self.frame_saw())

    def test_a_signal_while_the_dialog_waits(self):
        for sig in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            proc = self.start()
            wait_for_new_window("Quorvane", self.seen)
            proc.send_signal(sig)
            self.assertEqual(proc.wait(timeout=WAIT), 128 + sig)
            self.forget_windows("Quorvane", DISPLAY)
        self.assertNotIn("CONNECT", self.frame_saw())

    def display_lost(self, guide):
        xvfb, display = start_xvfb()
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.kill)
        # Qt ends such a program with exit(1) from inside its own event
        # loop: what it holds then (its font caches, from Qt 6.8 on) is
        # Qt's, not a leak of the program's.
        proc = self.into_the_write_step(display, guide=guide, leaks=False)
        xvfb.kill()
        # Qt ends a program whose display has gone with status 1.
        self.assert_upload_reset(proc, 1)

    def test_the_display_lost_in_the_write_step(self):
        self.display_lost(guide=False)

    def test_the_display_lost_in_the_write_step_after_the_guide(self):
        self.display_lost(guide=True)

    def test_no_display_is_said_in_one_line(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        out = subprocess.run([self.binary], env=env, capture_output=True, text=True, timeout=WAIT)
        self.assertEqual(out.returncode, 1)
        lines = out.stderr.splitlines()
        self.assertEqual(len(lines), 1, out.stderr)
        self.assertIn("DISPLAY", lines[0])
        self.assertIn("WAYLAND_DISPLAY", lines[0])
        self.assertNotIn("CONNECT", self.frame_saw())


class Desktop(Session):
    """Under a window manager, with the accessibility bus a screen reader uses."""

    display = property(lambda self: DESKTOP)
    # Long enough to switch to another program during the check step.
    slow_check = ("test_the_final_box_belongs_to_the_dialog_while_another_window_is_active",
                  "test_two_starts_make_one_install")
    # A listing that takes 6 s.
    frame_options = {"test_a_screen_reader_is_answered_during_a_slow_step":
                     ("--delay", "6", "--delay-command", "NLST")}

    def start(self, binary=None, args=(), watch=True, extra_env=None):
        os.environ["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
        return super().start(binary, args, watch=watch, extra_env=extra_env)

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
        guide = self.window("Quorvane operator guide")
        self.assertFalse(visible_windows("quorvane", DESKTOP))  # no "Failed to launch help."
        # A document with a caret that the arrow keys move, for a screen
        # reader to read line by line.
        role, caret = guide_document()
        self.assertEqual(role, "document frame")
        self.press(guide, "Down")
        self.assertGreater(guide_document()[1], caret)
        self.press(guide, "Escape")
        self.forget_windows("Quorvane operator guide", DESKTOP)
        self.press(main, "F1")
        guide = self.window("Quorvane operator guide")
        self.press(guide, "ctrl+w")
        self.forget_windows("Quorvane operator guide", DESKTOP)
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

    def test_a_screen_reader_is_answered_during_a_slow_step(self):
        events = watch_events("object:state-changed:showing", "object:announcement")
        self.addCleanup(lambda: events.poll() is None and events.kill())
        # The keys pressed while a listener watches the bus are Qt's to free
        # (see Reader.start): Qt 6.8 has been seen to keep one.
        proc = self.start(extra_env=reader_leaks())
        main = self.window("Quorvane")
        self.press(main, "Return")
        self.press(self.window("quorvane"), "Return")
        self.wait_until_frame_saw("NLST zarnovek.bin")
        slowest, sensitive, calls = probe_dialog("Quorvane", 3)
        self.assertGreater(calls, 10)
        self.assertLess(slowest, 0.1)
        self.assertFalse(sensitive)
        self.window("quorvane")
        self.assertEqual(box_text("quorvane"), SUCCESS)
        # Answered as the screen reader would: Qt keeps a copy of each key
        # for the accessibility bus, and one still on its way when the
        # program ends is reported as a leak.
        self.assertTrue(accessible_press("quorvane", "OK"))
        self.finish(proc)
        seen = watched(events)
        # A notification shown at each step, with its status text, or (on a
        # Qt that has them) an announcement of it: what a screen reader
        # speaks of an object that does not have the focus.
        shown = [name for kind, role, name, detail in seen
                 if kind.startswith("object:announcement")
                 or (kind.startswith("object:state-changed:showing") and role == "notification" and detail == 1)]
        self.assertEqual(len(shown), len(STATUS_TEXTS), seen)
        # The slow step's own is asked for its name while the step lasts.
        self.assertEqual(shown[1], STATUS_TEXTS[1], seen)

    def test_two_starts_make_one_install(self):
        xterm = subprocess.Popen(["xterm", "-title", "another program"], env=dict(
            os.environ, DISPLAY=DESKTOP), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(xterm.wait)
        self.addCleanup(xterm.terminate)
        other = self.window("another program")
        # Started together, as two double clicks start them.
        first, second = self.start(watch=False), self.start(watch=False)
        main = self.window("Quorvane")
        deadline = time.time() + WAIT
        while first.poll() is None and second.poll() is None:
            if time.time() > deadline:
                self.fail("neither start handed over")
            time.sleep(0.05)
        running, handed = (first, second) if second.poll() is not None else (second, first)
        self.assertEqual(handed.returncode, 0)
        time.sleep(0.5)
        self.assertEqual(visible_windows("Quorvane", DESKTOP), [main])
        self.press(main, "Return")
        self.press(self.window("quorvane"), "Return")
        # A third start during the check step, while another program is
        # active: it too hands over, and the dialog comes to the front.
        xdotool("windowactivate", "--sync", other, display=DESKTOP)
        self.wait_until_frame_saw("NLST zarnovek.bin")
        third = self.start()
        self.assertEqual(third.wait(timeout=WAIT), 0)
        deadline = time.time() + WAIT
        while xdotool("getactivewindow", display=DESKTOP) != [main]:
            if time.time() > deadline:
                self.fail("the running dialog was not activated")
            time.sleep(0.05)
        box = self.window("quorvane")
        self.assertEqual(box_text("quorvane"), SUCCESS)
        self.press(box, "Return")
        self.finish(running)
        self.assertEqual(self.frame_saw().count("CONNECT"), 3)
        with open(os.path.join(self.disk, "zarnovek.bin"), "rb") as f:
            self.assertEqual(f.read(), self.kernel)

    def test_the_name_of_a_copy_that_died_is_taken_over(self):
        dead = self.start()
        self.window("Quorvane")
        dead.kill()
        dead.wait()
        self.forget_windows("Quorvane", DESKTOP)
        # The bus let go of the name with the connection of the copy it killed.
        owned = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                "string:com.quenlisdore.Quorvane"], capture_output=True, text=True)
        self.assertIn("boolean false", owned.stdout, owned.stderr)
        proc = self.start()
        self.press(self.window("Quorvane"), "Escape")
        self.finish(proc)


def words(text):
    """A text as a reader speaks it: line breaks are pauses, like spaces."""
    return " ".join(text.split())


class Orca:
    """speech-dispatcher with its dummy output module and Orca with its
    debug log, in a home of their own, reading the desktop `display`. What
    Orca would say is in the log, an utterance to each SPEECH OUTPUT."""

    UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*?)' ?\{", re.S)

    def __init__(self, display):
        self.home = tempfile.mkdtemp(prefix="quorvane_orca_")
        env = dict(os.environ, HOME=self.home, DISPLAY=display, GSETTINGS_BACKEND="memory",
                   XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                   XDG_DATA_HOME=os.path.join(self.home, "data"),
                   XDG_CACHE_HOME=os.path.join(self.home, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.home, "run"))
        for folder in ("config/speech-dispatcher", "data", "cache", "run", "prefs"):
            os.makedirs(os.path.join(self.home, folder), mode=0o700)
        # Sound to nowhere, and the dummy module as the only voice.
        with open(os.path.join(self.home, ".asoundrc"), "w") as f:
            f.write("pcm.!default { type null }\n")
        with open(os.path.join(self.home, "config", "speech-dispatcher", "speechd.conf"), "w") as f:
            f.write('LogLevel 3\nLogDir "default"\nAudioOutputMethod "alsa"\n'
                    'AddModule "dummy" "sd_dummy" "dummy.conf"\nDefaultModule dummy\n')
        self.speechd = subprocess.Popen(["speech-dispatcher", "-s", "-t", "0"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        socket = os.path.join(self.home, "run", "speech-dispatcher", "speechd.sock")
        self._wait(lambda: os.path.exists(socket), "speech-dispatcher did not start")
        # Orca writes its log through a buffer, but line by line to a
        # terminal: the log is a pseudo-terminal's, read as it is written.
        self.text, self.lock = "", threading.Lock()
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.log = os.ttyname(self.slave)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # Orca refuses to start beside another Orca of the same user, which
        # it looks for among the processes it sees: as root it runs where it
        # sees only its own, so that other runs on the machine do not count.
        alone = (["unshare", "--pid", "--fork", "--mount-proc", "--kill-child"]
                 if os.getuid() == 0 else [])
        self.orca = subprocess.Popen([*alone, "orca", "-u", os.path.join(self.home, "prefs"),
                                      "--debug-file", self.log], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # Ready once it has said its welcome, and a moment later.
        self._wait(lambda: self.said(), "Orca did not start")
        time.sleep(1)

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 65536)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.text += chunk.decode(errors="replace")

    def _wait(self, ready, failure):
        deadline = time.time() + WAIT
        while not ready():
            if time.time() > deadline or (getattr(self, "orca", None) and self.orca.poll() is not None):
                self.stop()
                raise RuntimeError(failure)
            time.sleep(0.05)

    def said(self, since=0):
        """What Orca has said, utterance by utterance, from the `since`th."""
        with self.lock:
            text = self.text
        return self.UTTERANCE.findall(text)[since:]

    def mark(self):
        return len(self.said())

    def quiet(self, still=0.6):
        """Waits until Orca has said nothing new for `still` seconds."""
        deadline = time.time() + WAIT
        count, since = self.mark(), time.time()
        while time.time() - since < still and time.time() < deadline:
            time.sleep(0.05)
            if self.mark() != count:
                count, since = self.mark(), time.time()

    def settled(self, still=0.5):
        """Waits until Orca has written nothing to its log for `still`
        seconds: it has caught up with the events it was sent. A key it
        takes while far behind finds the window that the key opened already
        there, and Orca 48 then takes that window for one it has presented."""
        def written():
            with self.lock:
                return len(self.text)
        deadline = time.time() + WAIT
        size, since = written(), time.time()
        while time.time() - since < still and time.time() < deadline:
            time.sleep(0.05)
            if written() != size:
                size, since = written(), time.time()

    def hear(self, text, since):
        """Waits until an utterance from `since` on holds `text` (spaces
        for its line breaks); returns what was said by then."""
        deadline = time.time() + WAIT
        while True:
            said = self.said(since)
            if any(words(text) in words(u) for u in said):
                return said
            if time.time() > deadline:
                raise AssertionError("Orca never said %r; it said %r" % (text, said))
            time.sleep(0.1)

    def stop(self):
        for proc in (getattr(self, "orca", None), self.speechd):
            if proc is not None and proc.poll() is None:
                # unshare waits for Orca through SIGTERM; killed, it takes
                # Orca with it.
                proc.kill()
                proc.wait()
        os.close(self.slave)
        os.close(self.master)
        self.reader.join()
        if os.environ.get("E2E_ORCA_LOG"):
            with open(os.environ["E2E_ORCA_LOG"], "w") as f:
                f.write(self.text)
        shutil.rmtree(self.home, ignore_errors=True)


# The object that has the keyboard focus in the program's window `dialog`:
# its role and name.
FOCUSED = """
import sys, pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or window.name != sys.argv[1]:
            continue
        found = []
        pyatspi.findAllDescendants(window, lambda n: n.getState().contains(pyatspi.STATE_FOCUSED)
                                   and found.append(n))
        print(";".join("%s:%s" % (n.getRoleName(), n.name) for n in found))
        sys.exit(0)
sys.exit(1)
"""


def focused(dialog):
    out = subprocess.run(["/usr/bin/python3", "-c", FOCUSED, dialog], capture_output=True, text=True,
                         stdin=subprocess.DEVNULL, timeout=WAIT)
    return out.stdout.strip()


# The guide as a reader finds it: the window's role, the roles of what in it
# has the focus, the document's text, its lines as laid out, and the line
# the caret is on.
GUIDE_LINES = """
import json, sys, pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or window.name != "Quorvane operator guide":
            continue
        focus = []
        pyatspi.findAllDescendants(window, lambda n: n.getState().contains(pyatspi.STATE_FOCUSED)
                                   and focus.append(n.getRoleName()))
        doc = pyatspi.findDescendant(window, lambda n: n.getRole() == pyatspi.ROLE_DOCUMENT_FRAME)
        text = doc.queryText()
        lines, offset, at = [], 0, 0
        while offset < text.characterCount:
            line, start, end = text.getTextAtOffset(offset, pyatspi.TEXT_BOUNDARY_LINE_START)
            if start <= text.caretOffset < end:
                at = len(lines)
            lines.append(line)
            offset = max(end, offset + 1)
        print(json.dumps([window.getRoleName(), focus, text.getText(0, -1), lines, at]))
        sys.exit(0)
sys.exit(1)
"""


class Reader(Session):
    """Under openbox with Orca reading: what it would say, from its log.
    The tests are in two classes of their own, each with its own Orca, so
    that they run side by side."""

    display = property(lambda self: DESKTOP)

    @classmethod
    def setUpClass(cls):
        cls.orca = Orca(DESKTOP)

    @classmethod
    def tearDownClass(cls):
        cls.orca.stop()

    def start(self, binary=None, args=(), watch=True):
        # With a reader that listens to keys, Qt holds a copy of each key
        # until the reader has answered; one it never answers (Orca 43 lets
        # some go unanswered) is not freed, in Qt, and only that is let pass.
        return super().start(binary, args, accessible=True, watch=watch, extra_env=reader_leaks())

    def window(self, name):
        return wait_for_new_window(name, self.seen, DESKTOP)

    def press(self, window, key):
        self.orca.settled()
        press(window, key, DESKTOP)

    def assertFocusOnOk(self):  # noqa: N802 (unittest's naming)
        deadline = time.time() + WAIT
        # The role's name is "push button" in Debian 12's AT-SPI, "button"
        # in Debian 13's.
        while focused("Quorvane") not in ("push button:OK", "button:OK"):
            if time.time() > deadline:
                self.fail("the focus is on %r, not on OK" % focused("Quorvane"))
            time.sleep(0.1)

    def end_with(self, proc, dialog, button):
        """Ends the program with a button that Orca presses: Qt holds a copy
        of each key for a reader that listens to keys, and one still held
        as the program ends is reported as a leak."""
        self.orca.quiet()
        time.sleep(1)
        self.assertTrue(accessible_press(dialog, button))
        self.finish(proc)


class ScreenReader(Reader):
    """What Orca says of an install, at full speed and with slow steps, and
    of the guide."""

    slow_check = ("test_slow_steps_each_status_is_said_once",)

    def hear_an_install(self):
        mark = self.orca.mark()
        proc = self.start()
        main = self.window("Quorvane")
        # The dialog with its text as it opens, then its OK.
        opening = self.orca.hear(PREPARING, mark)
        self.assertTrue(any(words("Quorvane dialog " + PREPARING) in words(u) for u in opening), opening)
        self.press(main, "Return")
        prompt = self.window("quorvane")
        self.orca.hear(RESTART_PROMPT, mark)
        run = self.orca.mark()
        self.press(prompt, "Return")
        self.window("quorvane")
        self.orca.hear(SUCCESS, run)
        # Far behind, Orca 48 takes the box's window events before the
        # statuses' announcements, which wait in its queue behind them (in
        # their own order): what it says is read once it has said the last
        # status and caught up.
        self.orca.hear(STATUS_TEXTS[-1], run)
        self.orca.settled()
        self.orca.quiet()
        said = self.orca.said(run)
        self.end_with(proc, "quorvane", "OK")
        # Each status told once, in its own words and in its turn. (The
        # dialog read as it is active again after the prompt, with the
        # status it shows by then, is the window read, not a status told.)
        statuses = [status for u in said if not u.startswith("Quorvane dialog")
                    for status in STATUS_TEXTS if status in u]
        self.assertEqual(statuses, STATUS_TEXTS, said)

    def test_at_full_speed_each_status_is_said_once(self):
        self.hear_an_install()

    def test_slow_steps_each_status_is_said_once(self):
        self.hear_an_install()

    def test_every_line_of_the_guide_is_said_whole(self):
        mark = self.orca.mark()
        proc = self.start()
        main = self.window("Quorvane")
        self.press(main, "F1")
        guide = self.window("Quorvane operator guide")
        # Read as a window with a document, once Orca has said so.
        self.orca.hear("Quorvane operator guide", mark)
        self.orca.quiet()
        heard = []
        for _ in range(12):
            mark = self.orca.mark()
            self.press(guide, "Down")
            self.orca.hear("", mark)
            self.orca.quiet()
            heard.append(words(" ".join(self.orca.said(mark))))
        # The lines as laid out now, and the one the caret is on: the last
        # twelve up to it are what a reader should have said, each whole.
        out = subprocess.run(["/usr/bin/python3", "-c", GUIDE_LINES], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL, timeout=WAIT)
        role, focus, whole, lines, at = json.loads(out.stdout)
        self.assertEqual(role, "frame")
        self.assertEqual(focus, ["document frame"])
        # The lines hold the whole text, each character once.
        self.assertEqual("".join(lines), whole)
        expected = [words(line) or "blank" for line in lines[at - len(heard) + 1:at + 1]]
        # Far behind, Orca presents the window (its title, its role and the
        # line the guide opened on, which it ends with a pause, a full stop)
        # only once the first key has been pressed: the first line then
        # follows it, still whole.
        if heard and heard[0] != expected[0] and heard[0].startswith(words("Quorvane operator guide")):
            opened_on = words(lines[at - len(heard)]) if at >= len(heard) else ""
            presented = heard[0][:-len(expected[0])].rstrip()
            self.assertTrue(heard[0].endswith(" " + expected[0]) and
                            presented.rstrip(".").endswith(opened_on.rstrip(".")),
                            "heard %r; lines %r, the caret on %d" % (heard, lines[:at + 2], at))
            heard[0] = expected[0]
        self.maxDiff = None
        self.assertEqual(heard, expected)
        self.press(guide, "Escape")
        self.end_with(proc, "Quorvane", "Cancel")


class ReaderFocus(Reader):
    """Where Orca finds the focus after each box."""

    def test_the_focus_is_back_on_ok_after_each_box(self):
        proc = self.start()
        main = self.window("Quorvane")
        self.assertFocusOnOk()
        for run in range(4):
            self.press(main, "shift+F10")
            time.sleep(0.3)
            xdotool("key", "a", display=DESKTOP)   # "&About Quorvane..."
            about = self.window("About Quorvane")
            self.press(about, "Return" if run % 2 else "Escape")
            self.assertFocusOnOk()
        os.remove(os.path.join(self.dir, "quorvane.html"))
        for run in range(4):
            mark = self.orca.mark()
            self.press(main, "F1")
            box = self.window("quorvane")
            self.orca.hear(HELP_FAILED, mark)
            self.press(box, "Return" if run % 2 else "Escape")
            self.assertFocusOnOk()
        # Space presses the OK that has the focus: the restart prompt opens.
        self.press(main, "space")
        self.window("quorvane")
        self.end_with(proc, "quorvane", "Cancel")
        self.assertNotIn("CONNECT", self.frame_saw())


@unittest.skipUnless(shutil.which("weston"), "no weston")
class Wayland(Session):
    """Under a Wayland compositor (weston, headless), driven as a screen
    reader drives it, since no keys can be typed from outside."""

    def test_the_prompt_is_a_child_of_the_dialog(self):
        runtime = os.path.join(self.dir, "wayland")
        os.makedirs(runtime, mode=0o700)
        weston = subprocess.Popen(["weston", "--backend=headless-backend.so", "--socket=wayland-e2e",
                                   "--idle-time=0"], env=dict(os.environ, XDG_RUNTIME_DIR=runtime),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(weston.wait)
        self.addCleanup(weston.terminate)
        deadline = time.time() + WAIT
        while not os.path.exists(os.path.join(runtime, "wayland-e2e")):
            if time.time() > deadline:
                self.fail("weston did not start")
            time.sleep(0.05)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="wayland-e2e",
                   QT_QPA_PLATFORM="wayland", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", WAYLAND_DEBUG="1",
                   QUORVANE_REGISTRY=self.store, QUORVANE_DRIVE_A=self.drive)
        env.pop("DISPLAY", None)
        # Qt 6.4's Wayland plugin leaves some of libwayland's proxies, and a
        # buffer of its own module, which is unloaded by then, when the
        # application is destroyed: Qt's, and unnamed, so not suppressed.
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        proc = subprocess.Popen([self.binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        self.addCleanup(self.stop, proc)
        self.assertTrue(accessible_press("Quorvane", "OK"))
        self.assertTrue(accessible_press("quorvane", "Cancel"))
        _, protocol = proc.communicate(timeout=WAIT)
        self.assertEqual(proc.returncode, 0)
        # The dialog's toplevel, then the prompt's, which names it as parent:
        # the compositor places the prompt over the dialog.
        # libwayland writes an object as "name@id", or as "name#id" since 1.23.
        toplevels = re.findall(r"-> xdg_surface[@#]\d+\.get_toplevel\(new id xdg_toplevel[@#](\d+)\)", protocol)
        self.assertEqual(len(toplevels), 2, protocol[-2000:])
        self.assertRegex(protocol, r"-> xdg_toplevel[@#]%s\.set_parent\(xdg_toplevel[@#]%s\)"
                         % (toplevels[1], toplevels[0]))
        # Each has one size, its least and its largest, as it last said: a
        # compositor offers such a window no maximise and no sizing.
        for toplevel in toplevels:
            sizes = {kind: re.findall(r"-> xdg_toplevel[@#]%s\.set_%s_size\((\d+), (\d+)\)" % (toplevel, kind),
                                      protocol) for kind in ("min", "max")}
            self.assertTrue(sizes["min"] and sizes["max"], sizes)
            self.assertEqual(sizes["min"][-1], sizes["max"][-1])
            self.assertNotEqual(sizes["min"][-1], ("0", "0"))
        self.assertNotIn("CONNECT", self.frame_saw())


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


# Asks the dialog over AT-SPI, for SECONDS, what a screen reader asks: the
# place of the window and of its buttons (never answered from a cache) and
# the buttons' states. Prints the slowest answer and whether OK or Cancel
# was ever sensitive.
PROBE = """
import sys, time, pyatspi
dialog, seconds = sys.argv[1], float(sys.argv[2])
def find():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "quorvane":
            for window in app:
                if window is not None and window.name == dialog:
                    return window
window = find()
buttons = [pyatspi.findDescendant(window, lambda n, name=name: n.getRole() == pyatspi.ROLE_PUSH_BUTTON
                                  and n.name == name) for name in ("OK", "Cancel")]
slowest, sensitive, calls = 0.0, False, 0
until = time.monotonic() + seconds
while time.monotonic() < until:
    for obj in [window] + buttons:
        began = time.monotonic()
        obj.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        state = obj.getState()
        slowest = max(slowest, time.monotonic() - began)
        calls += 1
        if obj is not window and state.contains(pyatspi.STATE_SENSITIVE):
            sensitive = True
    time.sleep(0.02)
print(slowest, sensitive, calls)
"""

# Prints the program's accessibility events of TYPE, one line each, until
# it is ended: the type, the source's role and name, detail1.
WATCH = """
import json, signal, sys, pyatspi
def seen(event):
    try:
        if event.host_application.name != "quorvane":
            return
        # An announcement carries its text; otherwise the source's name as
        # it is now, which may have changed again since the event was sent.
        if event.type.startswith("object:announcement"):
            print(json.dumps([event.type, event.source.getRoleName(), str(event.any_data), 1]), flush=True)
            return
        print(json.dumps([event.type, event.source.getRoleName(), event.source.name, event.detail1]),
              flush=True)
    except Exception:
        pass
signal.signal(signal.SIGTERM, lambda *_: pyatspi.Registry.stop())
for kind in sys.argv[1:]:
    try:
        pyatspi.Registry.registerEventListener(seen, kind)
    except Exception:
        pass  # a kind this release's bus does not know
print("WATCHING", flush=True)
pyatspi.Registry.start()
"""


# The text of the program's message box `caption`, as a screen reader reads it.
BOX_TEXT = """
import sys, pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or window.name != sys.argv[1]:
            continue
        labels = []
        pyatspi.findAllDescendants(window, lambda n: n.getRole() == pyatspi.ROLE_LABEL and labels.append(n))
        texts = [n.name for n in labels if n.name and n.name not in ("Warning", "Error")]
        if texts:
            sys.stdout.write(texts[0])
            sys.exit(0)
sys.exit(1)
"""


def box_text(caption):
    deadline = time.time() + WAIT
    while time.time() < deadline:
        out = subprocess.run(["/usr/bin/python3", "-c", BOX_TEXT, caption], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL)
        if out.returncode == 0:
            return out.stdout
        time.sleep(0.2)
    raise AssertionError("no accessible box %r" % caption)


# The role of the guide's document and where its caret is.
GUIDE = """
import sys, pyatspi
for app in pyatspi.Registry.getDesktop(0):
    if app is None or app.name != "quorvane":
        continue
    for window in app:
        if window is None or window.name != "Quorvane operator guide":
            continue
        doc = pyatspi.findDescendant(window, lambda n: n.getRole() in (
            pyatspi.ROLE_DOCUMENT_FRAME, pyatspi.ROLE_DOCUMENT_TEXT, pyatspi.ROLE_TEXT, pyatspi.ROLE_LABEL))
        if doc is not None:
            print(doc.getRoleName(), doc.queryText().caretOffset)
            sys.exit(0)
sys.exit(1)
"""


def guide_document():
    deadline = time.time() + WAIT
    while time.time() < deadline:
        out = subprocess.run(["/usr/bin/python3", "-c", GUIDE], capture_output=True, text=True,
                             stdin=subprocess.DEVNULL)
        if out.returncode == 0:
            role, caret = out.stdout.rsplit(None, 1)
            return role, int(caret)
        time.sleep(0.2)
    raise AssertionError("no accessible guide")


def probe_dialog(dialog, seconds):
    out = subprocess.run(["/usr/bin/python3", "-c", PROBE, dialog, str(seconds)], capture_output=True,
                         text=True, stdin=subprocess.DEVNULL, timeout=seconds + WAIT)
    slowest, sensitive, calls = out.stdout.split()
    return float(slowest), sensitive == "True", int(calls)


def watch_events(*types):
    proc = subprocess.Popen(["/usr/bin/python3", "-c", WATCH, *types], stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    assert proc.stdout.readline() == "WATCHING\n"
    return proc


def watched(proc):
    time.sleep(0.5)  # the last events on their way
    proc.terminate()
    out, _ = proc.communicate(timeout=WAIT)
    return [json.loads(line) for line in out.splitlines() if line]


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
