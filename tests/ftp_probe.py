#!/usr/bin/python3
"""What each real FTP server of tests/real_servers.py answers, byte for byte.

A raw-socket FTP client in active mode (PORT), run against each server on
a fresh, empty frame disk: the login, an upload of the kernel, then the
listings, SIZE, RETR and DELE a client may use to find, check and read
back the kernel, and the same for a name that is absent. Prints each
exchange as sent and received, the bytes of every data connection, and
for the transfers, which came first: the server's final reply or the end
of its side of the data connection. A tool for whoever writes the
client; it asserts nothing.

Usage: ftp_probe.py [SERVER...]     (root; servers from scripts/ftp_servers.sh)
"""

import os
import select
import shutil
import socket
import sys
import tempfile
import time

import real_servers as rs

PASSWORD = "ftp@example.com"
KERNEL = rs.KERNEL
WAIT = 10


class Probe:
    def __init__(self, addr, out):
        self.out = out
        self.ctrl = socket.create_connection((addr, 21), timeout=WAIT)
        self.local = self.ctrl.getsockname()[0]
        self.buf = b""
        self.t0 = time.monotonic()
        self.say("connected from %s" % self.local)
        self.reply()

    def say(self, text):
        self.out.write("%s\n" % text)

    def stamp(self):
        return "%7.1f ms" % ((time.monotonic() - self.t0) * 1000)

    def send(self, line):
        self.say("%s  > %s" % (self.stamp(), line))
        self.ctrl.sendall(line.encode() + b"\r\n")

    def reply(self):
        """One whole reply, multi-line ones too; shown as the raw bytes."""
        raw = b""
        while True:
            while b"\r\n" not in self.buf and b"\n" not in self.buf:
                chunk = self.ctrl.recv(4096)
                if not chunk:
                    self.say("%s  < (control connection closed) %r" % (self.stamp(), raw + self.buf))
                    return None, raw
                self.buf += chunk
            end = self.buf.index(b"\n") + 1
            line, self.buf = self.buf[:end], self.buf[end:]
            raw += line
            first = raw.split(b"\n", 1)[0]
            code = first[:3]
            if len(line) >= 4 and line[:3] == code and line[3:4] == b" ":
                break
            if raw == line and line[3:4] != b"-":
                break
        self.say("%s  < %r" % (self.stamp(), raw))
        return int(raw[:3]), raw

    def command(self, line):
        self.send(line)
        return self.reply()

    def listen(self):
        ls = socket.socket()
        ls.bind((self.local, 0))
        ls.listen(4)
        host, port = ls.getsockname()
        code, _ = self.command("PORT %s,%d,%d" % (host.replace(".", ","), port >> 8, port & 255))
        if code != 200:
            ls.close()
            return None
        return ls

    def transfer(self, line, upload=None, hold=False, wait=WAIT):
        """`line` over a data connection: returns the bytes received. Tells
        in which order the server's replies, its connection and the end of
        its side of the data connection came. Our end closes as soon as the
        server's has, as a client's does; with `hold`, only once the final
        reply is in (some servers hold that reply until then)."""
        ls = self.listen()
        if ls is None:
            return None
        self.send(line)
        data_sock, got, events, final, data_done = None, b"", [], None, False
        start = time.monotonic()
        deadline = start + wait
        refused_at = None
        eof_at = None
        try:
            while True:
                now = time.monotonic()
                if now >= deadline:
                    events.append("(nothing more in %d s)" % wait)
                    break
                if final is not None and (data_sock is None or data_done):
                    break
                if final is not None and final >= 400:
                    if data_sock is None:
                        break
                    refused_at = refused_at or now
                    if now - refused_at > 1:
                        events.append("(the data connection still open 1 s after the refusal)")
                        break
                waits = []
                if final is None:
                    waits.append(self.ctrl)
                if data_sock is None:
                    waits.append(ls)
                elif not data_done:
                    waits.append(data_sock)
                ready = [self.ctrl] if self.buf and final is None else \
                    select.select(waits, [], [], 0.2)[0]
                if len(ready) > 1:
                    # Both came before this look: their order is unknown.
                    events.append("(at once:)")
                if ls in ready:
                    data_sock, peer = ls.accept()
                    self.say("%s  data connection from %s:%d" % ((self.stamp(),) + peer))
                    events.append("connect")
                    if upload is not None:
                        data_sock.sendall(upload)
                        data_sock.shutdown(socket.SHUT_WR)
                        self.say("%s  sent %d bytes, then our FIN" % (self.stamp(), len(upload)))
                if data_sock is not None and data_sock in ready:
                    try:
                        chunk = data_sock.recv(65536)
                    except ConnectionResetError:
                        chunk, end = b"", "data-RST"
                    else:
                        end = "data-EOF"
                    if chunk:
                        got += chunk
                    else:
                        data_done = True
                        eof_at = time.monotonic()
                        events.append(end)
                        self.say("%s  server's end of the data connection (%s)" % (self.stamp(), end))
                        if not hold:
                            data_sock.close()
                            self.say("%s  our end closed" % self.stamp())
                if self.ctrl in ready:
                    code, _ = self.reply()
                    if code is None:
                        break
                    events.append(str(code))
                    if code >= 200:
                        final = code
                        if hold and eof_at is not None:
                            events.append("(final reply %.0f ms after the server's end)" %
                                          ((time.monotonic() - eof_at) * 1000))
        finally:
            ls.close()
            if data_sock is not None:
                data_sock.close()
        self.say("           order: %s" % " -> ".join(events))
        if upload is None and data_sock is not None:
            self.say("           data (%d bytes): %r" % (len(got), got if len(got) <= 600 else
                                                         got[:80] + b"..."))
        if final is None:
            # Out of step from here on: the rest would read stale replies.
            raise RuntimeError("no final reply to " + line)
        return got


def probe(kind, index, out):
    work = tempfile.mkdtemp(prefix="quorvane-probe-")
    server = kind(rs.address(index), work, rs.servers_env())
    try:
        server.start()
        out.write("\n## %s\n\n" % kind.name)
        if kind.read_only:
            with open(os.path.join(server.disk, "zarnovek.bin"), "wb") as f:
                f.write(KERNEL)
        p = Probe(server.addr, out)
        code, _ = p.command("USER anonymous")
        if code == 331:
            p.command("PASS " + PASSWORD)
        p.command("TYPE I")
        if not kind.read_only:
            p.transfer("STOR zarnovek.bin", upload=KERNEL)
        for line in ("NLST zarnovek.bin", "LIST zarnovek.bin", "NLST", "LIST",
                     "NLST plendix.bin", "LIST plendix.bin"):
            p.transfer(line)
        p.command("SIZE zarnovek.bin")
        p.command("SIZE plendix.bin")
        p.say("\n(our end of the data connection held open until the final reply)")
        p.transfer("NLST zarnovek.bin", hold=True, wait=30)
        p.transfer("RETR zarnovek.bin", hold=True, wait=30)
        p.say("")
        back = p.transfer("RETR zarnovek.bin")
        p.say("           RETR gave the upload back byte for byte: %s" % (back == KERNEL))
        p.command("DELE zarnovek.bin")
        p.command("QUIT")
        p.ctrl.close()
        # The order of the final reply and the end of the data connection on
        # an upload, a few more times.
        if not kind.read_only:
            p = Probe(server.addr, open(os.devnull, "w"))
            code, _ = p.command("USER anonymous")
            if code == 331:
                p.command("PASS " + PASSWORD)
            p.command("TYPE I")
            orders = []
            for i in range(5):
                sink = _Capture()
                p.out = sink
                p.transfer("STOR order%d.bin" % i, upload=KERNEL)
                orders.append(sink.order())
            p.command("QUIT")
            out.write("\nSTOR, five more times: %s\n" % "; ".join(orders))
        # A client that sends PASS whatever USER was answered with.
        p = Probe(server.addr, out)
        out.write("\n(PASS after the reply to USER, whatever it was)\n")
        p.command("USER anonymous")
        p.command("PASS " + PASSWORD)
        p.command("QUIT")
        p.ctrl.close()
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


class _Capture:
    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append(text)

    def order(self):
        for line in self.lines:
            if "order:" in line:
                return line.split("order:", 1)[1].strip()
        return "?"


def main():
    names = sys.argv[1:]
    if os.geteuid() != 0 or rs.servers_env() is None:
        print("needs root and scripts/ftp_servers.sh", file=sys.stderr)
        return rs.SKIP
    for index, kind in enumerate(rs.SERVERS):
        if not names or kind.name in names:
            probe(kind, index, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
