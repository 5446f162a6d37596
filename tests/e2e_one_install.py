#!/usr/bin/python3
"""Starts that meet at one frame: the real binary under Xvfb, as Unix users
that the test makes (and removes) itself.

Usage: e2e_one_install.py PATH-TO-QUORVANE   (as root; exits 77 otherwise)
Two operators, each with an X server and a session bus of their own, press
OK together for one frame: one install runs, the other is told that the
frame is busy and sends the frame nothing. One operator who starts the
program twice, in the ways that used to slip past each other (a runtime
folder or none, other temporary folders, `su`, a second display), ends with
one install too: the later start hands over to the first, or, on another
display, says where the first one is.
"""

import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
sys.path.insert(0, HERE)
from xvfb import start_xvfb  # noqa: E402
sys.path.insert(0, os.path.join(HERE, "..", "scripts"))
from e2e_dialog import Session, visible_windows, wait_for_new_window, press, written  # noqa: E402
# What a screen reader runs to read a box of the program on its bus.
from final_box import LOOK  # noqa: E402

SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
BINARY = None
WAIT = int(os.environ.get("E2E_WAIT", "20"))
# A sanitized build's options reach the operators' programs, whose
# environments are otherwise their sessions' own.
SANITIZERS = {k: os.environ[k] for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS") if k in os.environ}
# A later start that hands over ends within moments of Qt's own start:
# what Qt has asked of the session bus by then is named in tests/lsan.supp,
# by a function only a full unwinding finds.
if "ASAN_OPTIONS" in SANITIZERS:
    SANITIZERS["ASAN_OPTIONS"] += ":fast_unwind_on_malloc=0"
SUCCESS = ("Kernal (zarnovek.bin) installed correctly.\n"
           "Please place frame switch in position 0 and restart frame.\n")
BUSY_HEAD = "Another install to the frame at "
OTHER_DISPLAY_HEAD = "Quorvane is already running for you on the display "

def as_user(user):
    return dict(user=user.pw_uid, group=user.pw_gid, extra_groups=[])


class Operator:
    """A Unix user of the test's own, with a session bus in the runtime
    folder where the desktop puts it (/run/user/UID)."""

    def __init__(self, test, name):
        home = os.path.join(test.dir, name)
        subprocess.run(["useradd", "-M", "-d", home, "-s", "/bin/sh", "-U", name], check=True)
        test.addCleanup(subprocess.run, ["userdel", name], check=False)
        self.user = pwd.getpwnam(name)
        os.makedirs(home)
        os.chown(home, self.user.pw_uid, self.user.pw_gid)
        self.home = home
        # The user is this run's alone: the machine's own user list, as
        # the process that started the test sees it, does not name it.
        with open("/proc/%d/root/etc/passwd" % OUTSIDE) as f:
            assert not any(line.split(":", 1)[0] == name for line in f), \
                "%s made in the machine's own /etc/passwd" % name
        self.runtime = "/run/user/%d" % self.user.pw_uid
        os.makedirs(self.runtime, mode=0o700)
        os.chown(self.runtime, self.user.pw_uid, self.user.pw_gid)
        test.addCleanup(shutil.rmtree, self.runtime, ignore_errors=True)
        # With no runtime folder named, Qt makes one in the temporary folder.
        for tmp in ("/tmp", "/var/tmp"):
            test.addCleanup(shutil.rmtree, os.path.join(tmp, "runtime-" + name), ignore_errors=True)
        self.bus = "unix:path=%s/bus" % self.runtime
        daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.bus,
                                   "--print-address=1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  **as_user(self.user))
        test.addCleanup(daemon.wait)
        test.addCleanup(daemon.terminate)
        assert daemon.stdout.readline()
        daemon.stdout.close()

    def env(self, display, **more):
        """What a session of this operator's sets; a value None leaves it out."""
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "USER": self.user.pw_name,
               "DISPLAY": display, "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
               "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_RUNTIME_DIR": self.runtime, **SANITIZERS}
        env.update(more)
        return {k: v for k, v in env.items() if v is not None}

    def box_text(self, display, heads):
        """The text of the program's box that begins with one of `heads`."""
        deadline = time.time() + WAIT
        while time.time() < deadline:
            out = subprocess.run(["/usr/bin/python3", "-c", LOOK, *heads], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, env=self.env(display), **as_user(self.user))
            if out.returncode == 0:
                return out.stdout
            time.sleep(0.2)
        raise AssertionError("no box beginning with %r on %s" % (heads, display))


class OneFrame(unittest.TestCase):
    counter = 0

    def setUp(self):
        OneFrame.counter += 1
        pid = os.getpid()
        self.address = "127.%d.%d.%d" % (200 + OneFrame.counter % 20, (pid >> 8) & 255, pid & 255)
        self.dir = tempfile.mkdtemp(prefix="quorvane_one_")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        os.chmod(self.dir, 0o755)
        # No hyphen in the program's path: that would switch IGNORE ALL
        # ERRORS mode on.
        self.binary = os.path.join(self.dir, "quorvane")
        shutil.copy(BINARY, self.binary)
        self.drive = os.path.join(self.dir, "floppy")
        os.makedirs(self.drive)
        self.kernel = bytes((i * 29) & 0xFF for i in range(300000))
        with open(os.path.join(self.drive, "zarnovek.bin"), "wb") as f:
            f.write(self.kernel)
        os.chmod(os.path.join(self.drive, "zarnovek.bin"), 0o644)
        self.store = os.path.join(self.dir, "registry.reg")
        with open(self.store, "wb") as f:
            f.write(b"REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenlisdore\\Install]\r\n"
                    b"\"FrameIPAddr\"=dword:%02x%02x%02x%02x\r\n" % tuple(int(x) for x in self.address.split(".")))
        os.chmod(self.store, 0o644)
        self.disk = os.path.join(self.dir, "disk")
        self.log = os.path.join(self.dir, "frame.log")
        sim = subprocess.Popen(["/usr/bin/python3", SIMULATOR, "--address", self.address, "--disk", self.disk,
                                "--state", "both", "--log", self.log], stdout=subprocess.PIPE)
        self.addCleanup(sim.wait)
        self.addCleanup(sim.send_signal, signal.SIGTERM)
        self.assertEqual(sim.stdout.readline(), b"READY\n")
        sim.stdout.close()
        self.seen = {}
        self.procs = []
        self.log_seen = 0
        self.tag = "qv%d%d" % (pid % 100000, OneFrame.counter)

    def window(self, name, display):
        """A window that has just come; window numbers are each X server's own.
        When none comes: how each program of the test stands, and what it wrote."""
        try:
            return wait_for_new_window(name, self.seen.setdefault(display, set()), display)
        except AssertionError as e:
            state = ["%s: %s, wrote %r" % (proc.args, "running" if proc.poll() is None else
                                           "exited %d" % proc.returncode, written(proc)[-2000:])
                     for proc in self.procs]
            raise AssertionError("%s\n%s" % (e, "\n".join(state))) from None

    def display(self):
        xvfb, display = start_xvfb()
        self.addCleanup(xvfb.wait)
        self.addCleanup(xvfb.kill)
        return display

    def start(self, operator, env, via_su=False):
        env = dict(env, QUORVANE_REGISTRY=self.store, QUORVANE_DRIVE_A=self.drive)
        # What it writes goes to a file: a pipe read only at the end fills
        # as a screen reader's questions have Qt warn, and the program stops.
        log = tempfile.TemporaryFile()
        if via_su:
            # Plain su, from root's session: the environment stays root's.
            proc = subprocess.Popen(["su", operator.user.pw_name, "-c", "exec " + self.binary], env=env,
                                    stdout=subprocess.DEVNULL, stderr=log)
        else:
            proc = subprocess.Popen([self.binary], env=env, cwd=operator.home, stdout=subprocess.DEVNULL,
                                    stderr=log, **as_user(operator.user))
        proc.error_log = log
        self.addCleanup(self.stop, proc)
        self.procs.append(proc)
        return proc

    # A program a failed test left running goes; one that ended exited 0
    # with no sanitizer's report.
    stop = staticmethod(Session.stop)
    ended_well = Session.finish

    def frame_saw(self):
        """What the frame received since the test's last install."""
        with open(self.log) as f:
            f.seek(self.log_seen)
            return f.read().split("\n")

    def frame_forget(self):
        self.log_seen = os.path.getsize(self.log)

    def assert_one_install(self):
        saw = self.frame_saw()
        self.assertEqual(saw.count("CONNECT"), 3, saw)
        self.assertEqual(saw.count("DELE zarnovek.bin"), 1, saw)
        self.assertEqual(saw.count("STOR zarnovek.bin"), 1, saw)
        with open(os.path.join(self.disk, "zarnovek.bin"), "rb") as f:
            self.assertEqual(f.read(), self.kernel)

    def install(self, proc, main, display, operator, read=True):
        """OK in the dialog `main`, OK at the restart prompt, then the
        success box's OK. `read`: the box is read on the operator's own
        accessibility bus."""
        press(main, "Return", display)
        press(self.window("quorvane", display), "Return", display)
        box = self.window("quorvane", display)
        if read:
            self.assertEqual(operator.box_text(display, [SUCCESS[:20]]), SUCCESS)
        press(box, "Return", display)
        self.ended_well(proc)

    def test_two_operators_press_ok_together(self):
        operators = [Operator(self, self.tag + "a"), Operator(self, self.tag + "b")]
        displays = [self.display(), self.display()]
        procs = [self.start(o, o.env(d, TMPDIR=o.home)) for o, d in zip(operators, displays)]
        mains = [self.window("Quorvane", d) for d in displays]
        for main, d in zip(mains, displays):
            press(main, "Return", d)
        prompts = [self.window("quorvane", d) for d in displays]
        for prompt, d in zip(prompts, displays):
            press(prompt, "Return", d)
        texts = [o.box_text(d, [SUCCESS[:20], BUSY_HEAD]) for o, d in zip(operators, displays)]
        busy = BUSY_HEAD + self.address + (" is running on this PC.\n"
                                           "Wait until it has ended, then try again.\n")
        self.assertEqual(sorted(texts), sorted([SUCCESS, busy]), texts)
        for d in displays:
            press(self.window("quorvane", d), "Return", d)
        for proc in procs:
            self.ended_well(proc)
        self.assert_one_install()

    # One operator, two starts: (what the first start's environment
    # changes, what the second's does, whether both come through plain su
    # from root's session).
    STARTS = {
        "a runtime folder, then none": ({}, {"XDG_RUNTIME_DIR": None}, False),
        "no bus named, a runtime folder, then none": ({"DBUS_SESSION_BUS_ADDRESS": None},
                                                      {"DBUS_SESSION_BUS_ADDRESS": None, "XDG_RUNTIME_DIR": None},
                                                      False),
        "no runtime folder, other temporary folders": ({"XDG_RUNTIME_DIR": None, "TMPDIR": "/tmp"},
                                                       {"XDG_RUNTIME_DIR": None, "TMPDIR": "/var/tmp"}, False),
        "plain su": ({}, {}, True),
    }

    def test_a_later_start_hands_over(self):
        operator = Operator(self, self.tag + "c")
        display = self.display()
        root_runtime = os.path.join(self.dir, "root_runtime")
        os.makedirs(root_runtime, mode=0o700)
        for what, (first_env, second_env, via_su) in self.STARTS.items():
            with self.subTest(what):
                if via_su:
                    # Root's session: its bus and runtime folder, which the
                    # operator's processes cannot use.
                    root_bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    self.addCleanup(root_bus.wait)
                    self.addCleanup(root_bus.terminate)
                    root_env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "DISPLAY": display,
                                "QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                                "DBUS_SESSION_BUS_ADDRESS": root_bus.stdout.readline().decode().strip(),
                                "XDG_RUNTIME_DIR": root_runtime, **SANITIZERS}
                    envs = [dict(root_env, **first_env), dict(root_env, **second_env)]
                    envs = [{k: v for k, v in e.items() if v is not None} for e in envs]
                else:
                    envs = [operator.env(display, **first_env), operator.env(display, **second_env)]
                first = self.start(operator, envs[0], via_su)
                main = self.window("Quorvane", display)
                second = self.start(operator, envs[1], via_su)
                self.assertEqual(second.wait(timeout=WAIT), 0, written(second))
                self.assertEqual(len(visible_windows("Quorvane", display)), 1)
                self.install(first, main, display, operator, read=not via_su)
                self.assert_one_install()
                self.frame_forget()
                self.seen.clear()
                while visible_windows("Quorvane", display) or visible_windows("quorvane", display):
                    time.sleep(0.05)

    def test_a_start_on_another_display_says_where_the_first_one_is(self):
        operator = Operator(self, self.tag + "d")
        here, there = self.display(), self.display()
        first = self.start(operator, operator.env(here))
        main = self.window("Quorvane", here)
        second = self.start(operator, operator.env(there))
        box = self.window("quorvane", there)
        self.assertEqual(operator.box_text(there, [OTHER_DISPLAY_HEAD]),
                         OTHER_DISPLAY_HEAD + here + ".\nUse it there, or end it there and start it here again.")
        self.assertFalse(visible_windows("Quorvane", there))
        press(box, "Return", there)
        self.ended_well(second)
        self.install(first, main, here, operator)
        self.assert_one_install()


# The users are made in a copy of /etc and their runtime folders in a
# /run/user of this run's own, in a mount namespace of its own: useradd
# and userdel replace /etc/passwd, which would drop what another run's
# servers bind over it, and another run's users may have the same ids.
PRIVATE_USERS = """
mount -t tmpfs -o mode=755 tmpfs "$0"
# useradd elsewhere on the machine makes and removes lock files as the copy
# is made: another try then. Its locks are the machine's, not the copy's.
for try in 1 2 3 4 5; do
  rm -rf "$0/etc"
  cp -a /etc "$0/etc" 2>/dev/null && break
  [ "$try" -lt 5 ]
  sleep 0.2
done
rm -f "$0"/etc/*.lock
mount --bind "$0/etc" /etc
mount -t tmpfs -o mode=755 tmpfs /run/user
exec "$@"
"""
# The process that started the test, outside that namespace.
OUTSIDE = int(os.environ.get("QUORVANE_ONE_INSTALL_OUTSIDE", "0"))


def in_private_users():
    """Runs this script again in that namespace; its exit status."""
    made_run_user = not os.path.isdir("/run/user")
    os.makedirs("/run/user", mode=0o755, exist_ok=True)
    etc = tempfile.mkdtemp(prefix="quorvane_etc_")
    try:
        return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-ec", PRIVATE_USERS,
                               etc, sys.executable, *sys.argv],
                              env=dict(os.environ, QUORVANE_ONE_INSTALL_OUTSIDE=str(os.getpid()))).returncode
    finally:
        os.rmdir(etc)
        if made_run_user:
            os.rmdir("/run/user")


def main():
    global BINARY
    if os.geteuid() != 0:
        print("needs root: it makes Unix users of its own", file=sys.stderr)
        return 77
    if not OUTSIDE:
        return in_private_users()
    BINARY = os.path.abspath(sys.argv[1])
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False)
    result = program.result
    failed = len(result.failures) + len(result.errors)
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
