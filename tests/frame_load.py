#!/usr/bin/python3
"""Many operator PCs checking one frame at once.

Twenty processes, each the frame operations' own check, against one frame
simulator whose every listing takes a second. A frame that served one
connection at a time would keep the later ones waiting past the reply
wait; each connection is served on its own, so every check finds the
kernel, and the frame sees each client log in once.

Usage: frame_load.py FRAME_OPS_BINARY
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "tools", "frame_sim.py")
CLIENTS = 20
FRAME_OPS = None


class AtOnce(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="quorvane-load-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        pid = os.getpid()
        self.address = "127.%d.%d.%d" % (200, (pid >> 8) & 255, pid & 255)
        self.log = os.path.join(self.dir, "log")
        self.sim = subprocess.Popen(
            ["/usr/bin/python3", SIM, "--address", self.address, "--disk",
             os.path.join(self.dir, "disk"), "--state", "both", "--log", self.log,
             "--delay", "1", "--delay-command", "NLST"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.addCleanup(self.sim.wait)
        self.addCleanup(self.sim.terminate)
        self.addCleanup(self.sim.stdout.close)
        self.assertEqual(self.sim.stdout.readline(), b"READY\n")

    def test_twenty_checks_at_once_all_find_the_kernel(self):
        clients = [subprocess.Popen([FRAME_OPS, self.address, "check"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, text=True)
                   for _ in range(CLIENTS)]
        results = []
        for c in clients:
            out, _ = c.communicate(timeout=120)
            results.append(dict(line.split("=", 1) for line in out.split()).get("check"))
        self.assertEqual(results, ["0"] * CLIENTS)
        with open(self.log) as f:
            saw = f.read().split("\n")
        self.assertEqual(saw.count("CONNECT"), CLIENTS)
        self.assertEqual(sum(line.startswith("NLST") for line in saw), CLIENTS)


if __name__ == "__main__":
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    unittest.main()
