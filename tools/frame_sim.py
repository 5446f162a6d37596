#!/usr/bin/python3
"""A simulated frame: an FTP server serving a frame disk on one address.

Run with Debian's interpreter (/usr/bin/python3), which has pyftpdlib.
Prints READY on standard output once it listens, then serves until it is
terminated. With --log, every connection and command the frame receives is
written to that file, one per line, so that callers can see exactly what
the frame saw. Only anonymous logins exist, so the log holds no secret.
Like a server that follows RFC 959, the frame wants a password, even for
an anonymous login. Each connection is served on its own thread, as a
frame serves several clients at once.
"""

import argparse
import errno
import logging
import os
import socket
import sys
import time
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.ioloop import RetryError
from pyftpdlib.servers import ThreadedFTPServer

STATES = {
    # state: (files on the disk, anonymous login allowed, permissions)
    "both": (("zarnovek.bin", "plendix.bin"), True, "elrdw"),
    "zarnovek": (("zarnovek.bin",), True, "elrdw"),
    "plendix": (("plendix.bin",), True, "elrdw"),
    "none": ((), True, "elrdw"),
    "refuse-login": (("zarnovek.bin", "plendix.bin"), False, "elrdw"),
    "refuse-delete": (("zarnovek.bin", "plendix.bin"), True, "elrw"),
    "refuse-store": (("zarnovek.bin", "plendix.bin"), True, "elrd"),
}
KERNELS = ("zarnovek.bin", "plendix.bin")


def prepare_disk(disk, files):
    os.makedirs(disk, exist_ok=True)
    for name in KERNELS:
        path = os.path.join(disk, name)
        if name in files:
            with open(path, "wb") as f:
                f.write(b"old kernel " + name.encode() + b"\n")
        elif os.path.exists(path):
            os.remove(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--address", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=21)
    ap.add_argument("--disk", required=True, help="directory that is the frame disk")
    ap.add_argument("--state", choices=sorted(STATES) + ["keep"], default="both",
                    help="the frame's state; 'keep' serves the disk as it is")
    ap.add_argument("--log", help="file that records what the frame receives")
    ap.add_argument("--delay", type=float, default=0.0,
                    help="seconds to wait before answering --delay-command")
    ap.add_argument("--delay-command", default="NLST")
    ap.add_argument("--list-all", action="store_true",
                    help="answer NLST with the whole directory, whatever its argument")
    ap.add_argument("--store-rate", type=int, default=0,
                    help="bytes a second that the frame takes of an upload (0: as fast as it can);"
                         " its receive buffer is small then, so that the sender feels the pace")
    ap.add_argument("--log-store-end", action="store_true",
                    help="log how the data connection of each upload ended: 'STOR END orderly'"
                         " (the sender closed it) or 'STOR END reset'")
    args = ap.parse_args()

    if args.state == "keep":
        login, perms = True, "elrdw"
        os.makedirs(args.disk, exist_ok=True)
    else:
        files, login, perms = STATES[args.state]
        prepare_disk(args.disk, files)

    # The simulator is quiet: what the frame saw goes to --log.
    logging.getLogger("pyftpdlib").addHandler(logging.NullHandler())
    logging.getLogger("pyftpdlib").setLevel(logging.ERROR)
    warnings.simplefilter("ignore")

    log = open(args.log, "a", buffering=1) if args.log else None

    authorizer = DummyAuthorizer()
    if login:
        authorizer.add_anonymous(os.path.abspath(args.disk), perm=perms)

    class FrameHandler(FTPHandler):
        def on_connect(self):
            if log:
                log.write("CONNECT\n")

        def pre_process_command(self, line, cmd, arg):
            if log:
                log.write(line + "\n")
            if args.delay and cmd == args.delay_command:
                time.sleep(args.delay)
            return super().pre_process_command(line, cmd, arg)

        def ftp_PASS(self, line):
            if not line:
                self.respond("501 A password is required.")
                return
            return super().ftp_PASS(line)

        def ftp_NLST(self, path):
            if args.list_all:
                path = self.fs.ftp2fs(self.fs.cwd)
            return super().ftp_NLST(path)

    class FrameDTP(ThrottledDTPHandler):
        read_limit = args.store_rate

        def __init__(self, sock, cmd_channel):
            if args.store_rate:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            super().__init__(sock, cmd_channel)
            self.end_logged = False
            # The handler may close its socket before it closes itself
            # (the control connection ended first): a second handle on it
            # keeps what the sender did readable until then.
            self.witness = socket.socket(fileno=os.dup(sock.fileno())) if args.log_store_end else None

        def end_wanted(self):
            return bool(log) and args.log_store_end and self.cmd == "STOR" and not self.end_logged

        def log_end(self, how):
            if self.end_wanted():
                self.end_logged = True
                log.write("STOR END %s\n" % how)

        def recv(self, buffer_size):
            try:
                chunk = self.socket.recv(buffer_size)
            except (BlockingIOError, InterruptedError):
                raise RetryError
            except ConnectionResetError:
                self.log_end("reset")
                self.handle_close()
                return b""
            if not chunk:
                self.log_end("orderly")
                self.handle_close()
                return b""
            if self.read_limit:
                self._throttle_bandwidth(len(chunk), self.read_limit)
            return chunk

        def close(self):
            witness, self.witness = self.witness, None
            if witness is not None:
                try:
                    if witness.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == errno.ECONNRESET:
                        self.log_end("reset")
                    # Read until the end is logged, which only an upload's
                    # is: the end of any other connection (a listing's, one
                    # the client never took) would be read again and again.
                    while self.end_wanted():
                        if not witness.recv(65536, socket.MSG_DONTWAIT):
                            self.log_end("orderly")
                except ConnectionResetError:
                    self.log_end("reset")
                except OSError:
                    pass
                witness.close()
            super().close()

    if args.store_rate or args.log_store_end:
        FrameHandler.dtp_handler = FrameDTP
    FrameHandler.authorizer = authorizer
    FrameHandler.banner = "frame disk ready"
    # A refused login is answered at once, as a frame does.
    FrameHandler.auth_failed_timeout = 0
    server = ThreadedFTPServer((args.address, args.port), FrameHandler)
    # One write, whatever the buffering; then nothing more goes to a reader
    # that may already have gone.
    os.write(1, b"READY\n")
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.close_all()
    return 0


if __name__ == "__main__":
    sys.exit(main())
