#!/usr/bin/python3
"""A slow medium: a FUSE file system that holds one file, zarnovek.bin,
read at a set pace, as a USB floppy drive reads (some 50 KB a second).

Usage: slow_medium.py MOUNTPOINT SIZE BYTES_PER_SECOND
Prints READY once mounted; serves until the file system is unmounted.
"""

import errno
import os
import stat
import sys
import threading
import time

from fusepy import FUSE, FuseOSError, Operations

NAME = "/zarnovek.bin"


class SlowMedium(Operations):
    def __init__(self, size, rate):
        self.size, self.rate = size, rate
        self.now = time.time()

    def init(self, path):
        threading.Timer(0.05, lambda: os.write(1, b"READY\n")).start()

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
        time.sleep(max(0, end - offset) / self.rate)
        return bytes((i * 7) & 0xFF for i in range(offset, end))


def main():
    mountpoint, size, rate = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # direct_io: every read reaches the medium, none is served from a cache.
    FUSE(SlowMedium(size, rate), mountpoint, foreground=True, nothreads=True, direct_io=True)


if __name__ == "__main__":
    main()
