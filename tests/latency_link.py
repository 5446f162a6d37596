#!/usr/bin/python3
"""The frame operations across a LAN link with a round trip of its own.

The link of tools/lan_link.py: two network namespaces joined by a wire
that delays each direction by half the round trip. Needs root (network
namespaces, tap devices): anyone else skips.

Usage: latency_link.py FRAME_OPS_BINARY
"""

import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from lan_link import FRAME, Link, round_trip_ms, usable  # noqa: E402
import lan_link  # noqa: E402

SKIP = 77
KERNEL = bytes((i * 7) & 0xFF for i in range(1474560))
FRAME_OPS = None


class Frame(lan_link.Frame):
    """The frame simulator in the frame's namespace, recording what it saw."""

    def __init__(self, link):
        super().__init__(link, state="both", log=os.path.join(link.dir, "log"))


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
        # 20 ms lies past the connect deadline of 15.625 ms and inside any
        # deadline twice as long; 40 ms past both.
        for one_way, shortest in ((10, 17), (20, 30)):
            with self.subTest(one_way_ms=one_way):
                rtt, got, frame = self.install(one_way)
                print("round trip %.1f ms: %s" % (rtt, got), file=sys.stderr)
                self.assertGreater(rtt, shortest)
                self.assertEqual(got["check"], "1")
                # One attempt that ends at the connect deadline, not at a reply wait.
                self.assertLess(int(got["check_ms"]), 1000)
                with open(frame.log) as f:
                    self.assertNotIn("USER", f.read())


    def test_an_outage_early_in_the_upload_is_noticed_within_the_stall_wait(self):
        """The link goes dead early in an upload that the frame takes at
        100 KB/s: the upload fails once the stall wait (15 s) has passed
        since the frame's last acknowledgement, within the drain step and
        the process's end, never a second stall wait later."""
        link = Link(1)
        self.addCleanup(link.close)
        frame = lan_link.Frame(link, state="none", extra=["--store-rate", "100000"])
        drive = os.path.join(link.dir, "drive")
        os.makedirs(drive)
        with open(os.path.join(drive, "zarnovek.bin"), "wb") as f:
            f.write(KERNEL)
        target = os.path.join(frame.disk, "zarnovek.bin")
        proc = subprocess.Popen(["ip", "netns", "exec", link.ns_pc, FRAME_OPS, FRAME, "write"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                env=dict(os.environ, QUORVANE_DRIVE_A=drive))
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        deadline = time.monotonic() + 20
        while (not os.path.exists(target) or os.path.getsize(target) < 128 * 1024) and \
                proc.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertIsNone(proc.poll(), "the upload ended before the outage")
        link.outage(True)
        down = time.monotonic()
        try:
            result = proc.wait(timeout=60)
        finally:
            link.outage(False)
        took = time.monotonic() - down
        print("outage after %d bytes: the upload failed %.2f s into it" % (os.path.getsize(target), took),
              file=sys.stderr)
        self.assertEqual(result, 1)
        # The last acknowledgement came at most the 15 KB that count as
        # movement before the outage (0.15 s at this pace). After the stall
        # wait come the drain step (5 ms) and the process's end, which a
        # machine busy with other work has held up by 0.7 s; a stall wait
        # counted twice would be 15 s more.
        self.assertGreaterEqual(took, 15.0 - 0.2)
        self.assertLessEqual(took, 15.0 + 2.0)


if __name__ == "__main__":
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    if not usable():
        print("needs root and wirefilter; skipped", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
