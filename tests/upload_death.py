#!/usr/bin/python3
"""A process that dies in the middle of the upload: the frame sees a reset.

frame_ops uploads a kernel far larger than every socket buffer on the way
to a frame that takes it slowly: vsftpd with a rate limit, and the frame
simulator, which logs how each upload's data connection ended. Once part
of it is on the frame disk, the process dies: SIGKILL, SIGQUIT (Ctrl+\\ in
a terminal), SIGABRT, and a kill for want of memory in a memory cgroup of
the test's own. However it dies, the kernel ends the data connection with
a reset, never with an orderly end after the part already sent: vsftpd
logs FAIL UPLOAD, never OK UPLOAD, and the simulator "STOR END reset".

Needs root and the servers of scripts/ftp_servers.sh (see real_servers.py);
anyone else skips. The out-of-memory row is skipped, saying why, where no
memory cgroup can be made.

Usage: upload_death.py FRAME_OPS_BINARY
"""

import contextlib
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_servers  # noqa: E402

SKIP = 77
FRAME_OPS = None
# Far more than the send queue, the frame's receive queue and what the
# frame takes before the kill together.
KERNEL_SIZE = 24 << 20
# What the frame takes a second, and how much it must hold before the kill.
RATE = 4 << 20
LANDED = 256 << 10
# The frame reads what was queued before the reset at its own pace, then
# meets the reset.
VERDICT_WAIT = 30.0


class SlowVsftpd(real_servers.Vsftpd):
    name = "vsftpd-slow"

    def config(self):
        return super().config() + "xferlog_enable=YES\nlocal_max_rate=%d\n" % RATE

    def verdict(self):
        """OK or FAIL, as vsftpd logged the upload; None while it has not."""
        text = read_text(os.path.join(self.dir, "vsftpd.xfer"))
        if "OK UPLOAD" in text:
            return "orderly"
        if "FAIL UPLOAD" in text:
            return "reset"
        return None


class SlowSimulator(real_servers.Simulator):
    name = "simulator-slow"

    def command(self):
        return super().command() + ["--store-rate", str(RATE), "--log-store-end",
                                    "--log", os.path.join(self.dir, "frame.log")]

    def verdict(self):
        text = read_text(os.path.join(self.dir, "frame.log"))
        for how in ("orderly", "reset"):
            if "STOR END " + how in text:
                return how
        return None


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class MemoryCgroup:
    """A memory cgroup of the test's own, holding at most `limit` bytes
    with no swap: a process moved into it that takes more is killed by the
    kernel's out-of-memory killer. cgroup v2 where its memory controller is
    there, else v1's memory hierarchy."""

    def __init__(self, limit):
        self.path = None
        own = {}
        with open("/proc/self/cgroup") as f:
            for line in f:
                _, controllers, path = line.rstrip("\n").split(":", 2)
                own[controllers] = path
        name = "quorvane-upload-%d" % os.getpid()
        v2 = "/sys/fs/cgroup"
        if "memory" in read_text(os.path.join(v2, "cgroup.controllers")).split() and "" in own:
            self.v2 = True
            self.path = os.path.join(v2 + own[""], name)
            self.files = ("memory.max", "memory.swap.max")
            self.events = "memory.events"
        elif "memory" in own and os.path.isdir("/sys/fs/cgroup/memory"):
            self.v2 = False
            self.path = os.path.join("/sys/fs/cgroup/memory" + own["memory"], name)
            self.files = ("memory.limit_in_bytes", "memory.memsw.limit_in_bytes")
            self.events = "memory.oom_control"
        else:
            raise OSError("no memory controller of cgroup v2 or v1 is mounted")
        os.mkdir(self.path)
        try:
            self.write(self.files[0], str(limit))
            try:
                # Without swap accounting no process can swap past the limit
                # anyway.
                self.write(self.files[1], "0" if self.v2 else str(limit))
            except OSError:
                pass
        except OSError:
            self.remove()
            raise

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(value)

    def take(self, pid):
        self.write("cgroup.procs", str(pid))

    def oom_kills(self):
        for line in read_text(os.path.join(self.path, self.events)).splitlines():
            key, _, value = line.partition(" ")
            if key == "oom_kill":
                return int(value)
        return 0

    def remove(self):
        deadline = time.monotonic() + 5
        while self.path and os.path.isdir(self.path):
            try:
                os.rmdir(self.path)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


def no_core():
    # A core of a few dozen megabytes per row is not what is looked at.
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class UploadDeath(unittest.TestCase):
    def serve(self, kind, index, row):
        work = tempfile.mkdtemp(prefix="quorvane-death-%s-" % kind.name)
        row.callback(shutil.rmtree, work, True)
        server = kind(real_servers.address(index), work, real_servers.servers_env())
        row.callback(server.stop)
        server.start()
        drive = os.path.join(work, "drive")
        os.makedirs(drive)
        with open(os.path.join(drive, "zarnovek.bin"), "wb") as f:
            f.write(bytes((i * 7 + (i >> 11)) & 0xFF for i in range(1 << 16)) * (KERNEL_SIZE >> 16))
        return server, drive

    def die_during_upload(self, kind, index, how, row):
        server, drive = self.serve(kind, index, row)
        target = os.path.join(server.disk, "zarnovek.bin")
        cgroup = None
        if how == "oom":
            try:
                cgroup = MemoryCgroup(64 << 20)
            except OSError as e:
                self.skipTest("no memory cgroup of the test's own: %s" % e)
            row.callback(cgroup.remove)
        proc = subprocess.Popen([FRAME_OPS, server.addr, "write", "grow"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=dict(os.environ, QUORVANE_DRIVE_A=drive), preexec_fn=no_core)
        row.callback(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 20
        while (not os.path.exists(target) or os.path.getsize(target) < LANDED) and proc.poll() is None \
                and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIsNone(proc.poll(), "frame_ops ended before the upload was under way")
        landed = os.path.getsize(target)
        self.assertGreaterEqual(landed, LANDED, "the upload never got under way")
        if how == "oom":
            cgroup.take(proc.pid)
            os.kill(proc.pid, signal.SIGUSR2)
            self.assertEqual(proc.wait(timeout=20), -signal.SIGKILL)
            self.assertGreaterEqual(cgroup.oom_kills(), 1, "the process was not killed for want of memory")
        else:
            os.kill(proc.pid, how)
            self.assertEqual(proc.wait(timeout=20), -how)
        deadline = time.monotonic() + VERDICT_WAIT
        while server.verdict() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        stored = os.path.getsize(target)
        print("%-15s %-8s landed %8d at the kill, %8d in all of %d: %s" %
              (server.name, how if how == "oom" else signal.Signals(how).name, landed, stored,
               KERNEL_SIZE, server.verdict()), flush=True)
        self.assertEqual(server.verdict(), "reset")
        self.assertLess(stored, KERNEL_SIZE)

    def test_each_death(self):
        for index, kind in enumerate((SlowVsftpd, SlowSimulator)):
            for how in (signal.SIGKILL, signal.SIGQUIT, signal.SIGABRT, "oom"):
                with self.subTest(server=kind.name, death=str(how)), contextlib.ExitStack() as row:
                    self.die_during_upload(kind, index, how, row)


def main():
    global FRAME_OPS
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    env = real_servers.servers_env()
    if not real_servers.real_root() or env is None or not os.access(env.get("VSFTPD", ""), os.X_OK):
        print("needs root and the servers of scripts/ftp_servers.sh in %s; skipped" %
              real_servers.SERVERS_DIR, file=sys.stderr)
        return SKIP
    unittest.main(verbosity=2)


if __name__ == "__main__":
    sys.exit(main())
