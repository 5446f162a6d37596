"""A LAN link with a round trip of its own, between the frame and this PC.

Two network namespaces, the frame's and this PC's, joined by a vde hub
with wirefilter delaying each direction by the one-way time; addresses
from 198.18.0.0/15, set aside for such tests. Needs root (network
namespaces, tap devices) and vde2. Shared by tests/latency_link.py and
bench/run.py.
"""

import os
import shutil
import subprocess
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "frame_sim.py")
FRAME, PC = "198.18.0.1", "198.18.0.2"


def usable():
    """Whether this process can make a link: root, with wirefilter."""
    return os.geteuid() == 0 and shutil.which("wirefilter") is not None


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
        try:
            self._build(one_way_ms)
        except BaseException:
            self.close()
            raise

    def _build(self, one_way_ms):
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

    def outage(self, down):
        """Drops (down) or passes again every packet the frame receives or
        sends, as a cable pulled out and put back."""
        if down:
            self.ns(self.ns_frame, "nft", "add table inet outage; "
                    "add chain inet outage in { type filter hook input priority 0; policy drop; }; "
                    "add chain inet outage out { type filter hook output priority 0; policy drop; }")
        else:
            self.ns(self.ns_frame, "nft", "delete table inet outage")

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
        self.procs = []
        for ns in (self.ns_frame, self.ns_pc):
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


class Frame:
    """The frame simulator in the frame's namespace, serving `disk`
    (by default one in the link's directory) in `state`."""

    def __init__(self, link, state="both", log=None, disk=None, extra=()):
        self.disk = disk or os.path.join(link.dir, "disk")
        self.log = log
        cmd = ["ip", "netns", "exec", link.ns_frame, "/usr/bin/python3", SIM, "--address", FRAME,
               "--disk", self.disk, "--state", state] + list(extra)
        if log:
            cmd += ["--log", log]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL)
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
