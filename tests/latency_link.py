#!/usr/bin/python3
"""The frame operations across a LAN link with a round trip of its own.

Two network namespaces, the frame's and this PC's, joined by a vde hub
with wirefilter delaying each direction by half the round trip; addresses
from 198.18.0.0/15, set aside for such tests. Needs root (network
namespaces, tap devices): anyone else skips.

Usage: latency_link.py FRAME_OPS_BINARY
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "tools", "frame_sim.py")
FRAME, PC = "198.18.0.1", "198.18.0.2"
KERNEL = bytes((i * 7) & 0xFF for i in range(1474560))
FRAME_OPS = None


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdin=subprocess.DEVNULL, **kw)


def realtime():
    """The relays run ahead of everything else where the system lets them:
    a relay put off by a busy machine lengthens the round trip, and the
    connect has only the rest of one clock tick to spare."""
    ok = subprocess.run(["chrt", "-f", "20", "true"], stdin=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL).returncode == 0
    return ["chrt", "-f", "20"] if ok else []


class Link:
    """The two namespaces and the delayed wire between them."""

    count = 0

    def __init__(self, one_way_ms):
        Link.count += 1
        tag = "qv%d.%d" % (os.getpid(), Link.count)
        self.ns_frame, self.ns_pc = tag + "f", tag + "p"
        self.dir = tempfile.mkdtemp(prefix="quorvane-link-")
        self.procs = []
        run("ip", "netns", "add", self.ns_frame)
        run("ip", "netns", "add", self.ns_pc)
        for ns in (self.ns_frame, self.ns_pc):
            self.ns(ns, "ip", "link", "set", "lo", "up")
        self.ns(self.ns_frame, "ip", "tuntap", "add", "dev", "tapf", "mode", "tap")
        self.ns(self.ns_pc, "ip", "tuntap", "add", "dev", "tapp", "mode", "tap")
        switch = os.path.join(self.dir, "switch")
        self.spawn(["ip", "netns", "exec", self.ns_frame] + realtime() + ["vde_switch", "--hub",
                    "--tap", "tapf", "-s", switch], stdin=subprocess.PIPE)
        for _ in range(100):
            if os.path.exists(os.path.join(switch, "ctl")):
                break
            time.sleep(0.05)
        # wirefilter ends when its standard input does: keep it open.
        self.spawn(["ip", "netns", "exec", self.ns_pc] + realtime() + ["wirefilter", "-v",
                    switch + ":tap://tapp", "-d", str(one_way_ms)], stdin=subprocess.PIPE)
        for ns, dev, addr in ((self.ns_frame, "tapf", FRAME), (self.ns_pc, "tapp", PC)):
            self.ns(ns, "ip", "addr", "add", addr + "/24", "dev", dev)
            self.ns(ns, "ip", "link", "set", dev, "up")

    def ns(self, ns, *cmd, **kw):
        return run("ip", "netns", "exec", ns, *cmd, **kw)

    def spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)
        self.procs.append(p)
        return p

    def close(self):
        for p in reversed(self.procs):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        for ns in (self.ns_frame, self.ns_pc):
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


class Frame:
    """The frame simulator in the frame's namespace."""

    def __init__(self, link):
        self.disk = os.path.join(link.dir, "disk")
        self.log = os.path.join(link.dir, "log")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", link.ns_frame, "/usr/bin/python3", SIM, "--address", FRAME,
             "--disk", self.disk, "--state", "both", "--log", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        link.procs.append(self.proc)
        line = self.proc.stdout.readline()
        self.proc.stdout.close()
        if line.strip() != b"READY":
            raise RuntimeError("the frame simulator did not start")


def round_trip_ms(link):
    """The connect time of a plain TCP connect, best of five; it also fills
    the neighbour caches, as a LAN's traffic keeps them filled."""
    code = ("import socket,sys,time\n"
            "b=[]\n"
            "for _ in range(5):\n"
            " s=socket.socket();t=time.monotonic();s.connect((sys.argv[1],21))\n"
            " b.append(time.monotonic()-t);s.close()\n"
            "print(min(b)*1000)\n")
    out = subprocess.run(["ip", "netns", "exec", link.ns_pc, "/usr/bin/python3", "-c", code, FRAME],
                         check=True, capture_output=True, stdin=subprocess.DEVNULL, text=True)
    return float(out.stdout)


def operations(link, drive):
    env = dict(os.environ, QUORVANE_DRIVE_A=drive)
    # Its exit status says whether the install succeeded; the lines say how.
    out = subprocess.run(["ip", "netns", "exec", link.ns_pc, FRAME_OPS, FRAME],
                         capture_output=True, stdin=subprocess.DEVNULL, text=True, env=env,
                         timeout=120)
    return dict(line.split("=", 1) for line in out.stdout.split())


class AcrossALink(unittest.TestCase):
    def install(self, one_way_ms):
        link = Link(one_way_ms)
        self.addCleanup(link.close)
        frame = Frame(link)
        drive = os.path.join(link.dir, "drive")
        os.makedirs(drive)
        with open(os.path.join(drive, "zarnovek.bin"), "wb") as f:
            f.write(KERNEL)
        rtt = round_trip_ms(link)
        return rtt, operations(link, drive), frame

    def test_a_lan_round_trip_lands_the_kernel(self):
        for one_way in (1.25, 4):
            with self.subTest(one_way_ms=one_way):
                # A shared machine can hold the relays back for longer than
                # the tick leaves over; a deadline that is too short fails
                # every time, so a few fresh tries tell the two apart.
                for _ in range(3):
                    rtt, got, frame = self.install(one_way)
                    print("round trip %.1f ms: %s" % (rtt, got), file=sys.stderr)
                    if got.get("write") == "0":
                        break
                self.assertEqual((got["check"], got.get("delete"), got.get("write")), ("0", "0", "0"))
                with open(os.path.join(frame.disk, "zarnovek.bin"), "rb") as f:
                    self.assertEqual(f.read(), KERNEL)

    def test_a_long_round_trip_fails_at_once(self):
        rtt, got, frame = self.install(20)
        print("round trip %.1f ms: %s" % (rtt, got), file=sys.stderr)
        self.assertGreater(rtt, 30)
        self.assertEqual(got["check"], "1")
        # One attempt that ends at the connect deadline, not at a reply wait.
        self.assertLess(int(got["check_ms"]), 1000)
        with open(frame.log) as f:
            self.assertNotIn("USER", f.read())


if __name__ == "__main__":
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() != 0 or not shutil.which("wirefilter"):
        print("needs root and wirefilter; skipped", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
