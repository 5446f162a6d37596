#!/usr/bin/python3
"""A medium with a bad sector: a FUSE file system that holds one file,
zarnovek.bin, whose reads past a chosen offset fail with EIO, as a floppy
disk's bad sector does. An empty file when the size is 0.

With a rate, it is read at that pace, as a USB floppy drive reads (some
50 KB a second); a bad offset of SIZE or more then gives a sound medium.

With BAD_MEDIUM_HANG=1 in the environment it is a medium that stops
answering once mounted, as a FUSE or network file system whose server hangs:
every request waits until the file system ends. SIGTERM ends it then. With
BAD_MEDIUM_HANG=read it answers every look-up, and the first read waits so.
With BAD_MEDIUM_WAITING=PATH too, it makes the file PATH when the first
request that will never be answered arrives.

With BAD_MEDIUM_ANSWER_AFTER=SECONDS it is a medium slow to wake, as a
floppy drive spinning up is: nothing is answered until that long after
the first request came; from then on everything is answered at once.

Usage: bad_medium.py MOUNTPOINT SIZE BAD_OFFSET [BYTES_PER_SECOND]
Prints READY once mounted; serves until the file system is unmounted.
"""

import errno
import os
import signal
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

NAME = "/zarnovek.bin"


class BadMedium(Operations):
    def __init__(self, size, bad, hang, rate=0, answer_after=0.0):
        self.size, self.bad, self.hang, self.rate = size, bad, hang, rate
        self.answer_after, self.awake = answer_after, None
        self.now = time.time()

    def init(self, path):
        if self.hang:
            # libfuse's own handler only asks the loop to end, and the loop
            # is held in a request that never returns.
            signal.signal(signal.SIGTERM, lambda signum, frame: os._exit(0))
        threading.Timer(0.05, lambda: os.write(1, b"READY\n")).start()

    def __call__(self, op, *args):
        if (self.hang == "1" and op != "init") or (self.hang == "read" and op == "read"):
            waiting = os.environ.get("BAD_MEDIUM_WAITING")
            if waiting:
                open(waiting, "w").close()
            while True:
                time.sleep(3600)
        if self.answer_after and op != "init":
            if self.awake is None:
                self.awake = time.monotonic() + self.answer_after
            time.sleep(max(0.0, self.awake - time.monotonic()))
        return super().__call__(op, *args)

    def getattr(self, path, fh=None):
        if path == "/":
            return dict(st_mode=stat.S_IFDIR | 0o755, st_nlink=2, st_ctime=self.now,
                        st_mtime=self.now, st_atime=self.now)
        if path == NAME:
            return dict(st_mode=stat.S_IFREG | 0o644, st_nlink=1, st_size=self.size,
                        st_ctime=self.now, st_mtime=self.now, st_atime=self.now)
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return [".", "..", NAME[1:]]

    def read(self, path, size, offset, fh):
        if path != NAME:
            raise FuseOSError(errno.ENOENT)
        end = min(offset + size, self.size)
        if end > self.bad:
            raise FuseOSError(errno.EIO)
        if self.rate:
            time.sleep(max(0, end - offset) / self.rate)
        return bytes((i * 7) & 0xFF for i in range(offset, end))


def main():
    mountpoint, size, bad = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rate = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    # direct_io: every read reaches the medium, none is served from a cache.
    hang = os.environ.get("BAD_MEDIUM_HANG", "")
    hang = hang if hang in ("1", "read") else ""
    answer_after = float(os.environ.get("BAD_MEDIUM_ANSWER_AFTER", "0"))
    FUSE(BadMedium(size, bad, hang, rate, answer_after), mountpoint, foreground=True, nothreads=True, direct_io=True)


if __name__ == "__main__":
    main()
