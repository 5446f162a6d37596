#!/usr/bin/python3
"""Real FTP servers as the frame, on loopback.

vsftpd, proftpd, pure-ftpd and inetutils-ftpd, unpacked by
scripts/ftp_servers.sh and run from that tree, and the frame simulator:
each serves a frame disk of its own, anonymously, on port 21 of a loopback
address of its own, with a configuration written for the test. On each,
the frame operations must land an install byte for byte, and tell a disk
holding only plendix.bin (3) and one holding neither kernel (2) apart.
pure-ftpd refuses anonymous deletes by design: there the delete fails (1)
and the old kernel stays, which is what stops the install. No operation
may sit out a wait on any of them.

Needs root (port 21, the servers' own user switches) and the unpacked
servers; anyone else skips.

Usage: real_servers.py FRAME_OPS_BINARY [SERVER...]
       real_servers.py --inetd ADDRESS PROGRAM [ARG...]   (used internally)
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
HERE = os.path.dirname(os.path.abspath(__file__))
SIM = os.path.join(HERE, "..", "tools", "frame_sim.py")
SERVERS_DIR = os.environ.get("QUORVANE_FTP_SERVERS", "/opt/quorvane-ftp-servers")
KERNEL = bytes((i * 13 + (i >> 9)) & 0xFF for i in range(1474560))
OLD = b"old kernel zarnovek.bin\n"
FRAME_OPS = None
# Longer than any operation here takes on a loaded machine, shorter than
# the 10 s proftpd holds a transfer's final reply back while the client
# keeps its end of the data connection open: a client that waits for the
# reply before closing hangs that long on every listing and read-back.
HANG = 5.0
ONLY = set()  # the servers named on the command line; none named, all


def servers_env():
    """What scripts/ftp_servers.sh unpacked: program paths and the library
    path to run them with; None when it has not run."""
    path = os.path.join(SERVERS_DIR, "servers.env")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)


def address(index):
    """A loopback address of this run's own for each server: 127.250 and up
    is used by no other test."""
    pid = os.getpid()
    return "127.%d.%d.%d" % (250 + index, (pid >> 8) & 255, pid & 255)


def wait_listening(addr, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("the server ended at start with %d" % proc.returncode)
        try:
            with socket.create_connection((addr, 21), timeout=1) as s:
                s.settimeout(5)
                banner = s.recv(512)
                if banner.startswith(b"220"):
                    s.sendall(b"QUIT\r\n")
                    return
        except OSError:
            pass
        time.sleep(0.05)
    raise RuntimeError("the server does not listen on %s:21" % addr)


class Server:
    """One FTP server serving `disk` anonymously on port 21 of `addr`."""

    name = None
    program = None  # key in servers.env; None for the simulator
    read_only = False
    deletes = True

    def __init__(self, addr, workdir, env):
        self.addr, self.dir, self.tree = addr, workdir, env
        self.disk = os.path.join(workdir, "disk")
        os.makedirs(self.disk)
        nobody = pwd.getpwnam("nobody")
        # The servers write as their anonymous user; nothing else needs
        # the disk to be writable.
        os.chown(self.disk, nobody.pw_uid, nobody.pw_gid)
        os.chmod(self.disk, 0o755)
        os.chmod(workdir, 0o755)
        self.proc = None

    def env(self):
        e = dict(os.environ)
        if self.tree:
            e["LD_LIBRARY_PATH"] = self.tree["LD_LIBRARY_PATH"]
        return e

    def command(self):
        raise NotImplementedError

    def start(self):
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=self.env(),
                                     start_new_session=True)
        try:
            wait_listening(self.addr, self.proc)
        except RuntimeError as e:
            with open(self.log.name, "rb") as f:
                raise RuntimeError("%s: %s; it said: %r" % (self.name, e, f.read()[-2000:])) from None

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is None:
            return
        if proc.returncode is None:
            # The server's whole process group: standalone servers fork a
            # child per connection. The group is ours for as long as its
            # leader is not reaped, so it is reaped last.
            os.killpg(proc.pid, signal.SIGTERM)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and \
                    os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None:
                time.sleep(0.02)
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        self.log.close()

    def write_file(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def with_users(self, cmd, users=("ftp",), pam=False):
        """`cmd` in a mount namespace of its own whose /etc/passwd also names
        `users`, each at home on the frame disk as the user nobody: these
        servers chroot a login to its user's home. With `pam`, that
        namespace's PAM lets any password through, for a server that logs
        in only through PAM. The host's own files stay as they are."""
        nobody = pwd.getpwnam("nobody")
        with open("/etc/passwd") as f:
            lines = [l for l in f.read().splitlines() if l.split(":", 1)[0] not in users]
        lines += ["%s:x:%d:%d:frame disk:%s:/usr/sbin/nologin" %
                  (user, nobody.pw_uid, nobody.pw_gid, self.disk) for user in users]
        passwd = self.write_file("passwd", "\n".join(lines) + "\n")
        os.chmod(passwd, 0o644)
        # Private mounts, so that nothing bound here shows outside. Where
        # the root is no mount point of its own (a chroot), the mounts are
        # already private or nothing is bound.
        mounts = ('{ mount --make-rprivate / 2>/dev/null || ! grep -q " shared:" /proc/self/mountinfo'
                  ' || { echo "shared mounts: /etc/passwd left alone" >&2; exit 1; }; }'
                  ' && mount --bind "$0" /etc/passwd')
        args = [passwd]
        if pam:
            pam_dir = os.path.join(self.dir, "pam.d")
            os.makedirs(pam_dir)
            with open(os.path.join(pam_dir, "frame"), "w") as f:
                f.write("auth required pam_permit.so\naccount required pam_permit.so\n"
                        "session required pam_permit.so\n")
            mounts += ' && mount --bind "$1" /etc/pam.d && shift'
            args.append(pam_dir)
        return ["unshare", "--mount", "--propagation", "unchanged", "sh", "-c",
                mounts + ' && exec "$@"'] + args + cmd


class Simulator(Server):
    name = "simulator"

    def command(self):
        return ["/usr/bin/python3", SIM, "--address", self.addr, "--disk", self.disk,
                "--state", "keep"]


class Vsftpd(Server):
    """vsftpd refuses an anonymous login whose root its user may write, and
    the frame's login directory is its disk, written by every install; so
    the user "anonymous" is a local one here, chrooted to the disk, with
    any password good: on the wire it is the anonymous login of any
    server."""
    name = "vsftpd"
    program = "VSFTPD"

    def config(self):
        return """\
local_enable=YES
anonymous_enable=NO
pam_service_name=frame
chroot_local_user=YES
allow_writeable_chroot=YES
write_enable=YES
local_umask=022
"""

    def command(self):
        empty = os.path.join(self.dir, "empty")
        os.makedirs(empty, exist_ok=True)
        conf = self.write_file("vsftpd.conf", """\
listen=YES
listen_ipv6=NO
listen_address=%s
listen_port=21
background=NO
secure_chroot_dir=%s
connect_from_port_20=NO
port_enable=YES
seccomp_sandbox=NO
tcp_wrappers=NO
xferlog_enable=NO
syslog_enable=NO
vsftpd_log_file=%s
dirmessage_enable=NO
max_per_ip=0
max_clients=0
%s""" % (self.addr, empty, os.path.join(self.dir, "vsftpd.xfer"), self.config()))
        return self.with_users([self.tree[self.program], conf], **self.users())

    def users(self):
        return {"users": ("anonymous",), "pam": True}


class VsftpdAnonymous(Vsftpd):
    """vsftpd's own anonymous login, on USER alone with a 230, to a disk
    it may only read: the checks, not the install."""
    name = "vsftpd-anon"
    read_only = True

    def __init__(self, addr, workdir, env):
        super().__init__(addr, workdir, env)
        os.chown(self.disk, 0, 0)

    def config(self):
        return "anonymous_enable=YES\nlocal_enable=NO\nno_anon_password=YES\n"

    def users(self):
        return {}


class Proftpd(Server):
    name = "proftpd"
    program = "PROFTPD"

    def command(self):
        modules = os.path.join(os.path.dirname(os.path.dirname(self.tree[self.program])), "lib", "proftpd")
        # Listing and transfers are built in on Debian 12, modules of their
        # own on 13.
        conf = self.write_file("proftpd.conf", """\
<IfModule mod_dso.c>
  ModulePath %(modules)s
  <IfModule !mod_xfer.c>
    LoadModule mod_xfer.c
  </IfModule>
  <IfModule !mod_ls.c>
    LoadModule mod_ls.c
  </IfModule>
</IfModule>
ServerName "frame"
ServerType standalone
DefaultAddress %(addr)s
SocketBindTight on
Port 21
UseIPv6 off
User nobody
Group nogroup
Umask 022
MaxInstances 50
PidFile %(dir)s/proftpd.pid
ScoreboardFile %(dir)s/proftpd.scoreboard
<IfModule mod_delay.c>
  DelayTable none
</IfModule>
WtmpLog off
UseReverseDNS off
AuthOrder mod_auth_unix.c
RequireValidShell off
# The anonymous login is nobody, whom a machine's /etc/ftpusers (Debian's
# vsftpd package writes one) denies: the frame's server reads no list of
# the machine's.
UseFtpUsers off
AllowOverwrite on
TransferLog none
SystemLog %(dir)s/proftpd.system.log
<Anonymous %(disk)s>
  User nobody
  Group nogroup
  UserAlias anonymous nobody
  RequireValidShell off
  <Limit WRITE>
    AllowAll
  </Limit>
</Anonymous>
""" % {"addr": self.addr, "dir": self.dir, "disk": self.disk, "modules": modules})
        return [self.tree[self.program], "--nodaemon", "--config", conf]


class PureFtpd(Server):
    name = "pure-ftpd"
    program = "PURE_FTPD"
    deletes = False  # refused to anonymous users by design

    def command(self):
        # Anonymous only (-e), anonymous mkdir (-M), no name look-ups (-H).
        return self.with_users([self.tree[self.program], "-S", self.addr + ",21", "-e", "-M", "-H"])


class InetutilsFtpd(Server):
    """inetutils' ftpd serves one connection on its standard input, as
    inetd starts it: a small listener here stands in for inetd."""
    name = "inetutils-ftpd"
    program = "INETUTILS_FTPD"

    def command(self):
        return self.with_users(["/usr/bin/python3", os.path.abspath(__file__), "--inetd", self.addr,
                                   self.tree[self.program], "-A"])


SERVERS = (Vsftpd, VsftpdAnonymous, Proftpd, PureFtpd, InetutilsFtpd, Simulator)


def inetd(addr, program):
    """Serves port 21 of `addr` by starting `program` on each connection."""
    signal.signal(signal.SIGCHLD, lambda *_: _reap())
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, 21))
    ls.listen(16)
    while True:
        try:
            conn, _ = ls.accept()
        except InterruptedError:
            continue
        subprocess.Popen(program, stdin=conn, stdout=conn, stderr=subprocess.DEVNULL,
                         close_fds=True)
        conn.close()


def _reap():
    try:
        while os.waitpid(-1, os.WNOHANG)[0] > 0:
            pass
    except ChildProcessError:
        pass


def frame_ops(addr, drive, what):
    start = time.monotonic()
    out = subprocess.run([FRAME_OPS, addr, what], capture_output=True, stdin=subprocess.DEVNULL,
                         text=True, env=dict(os.environ, QUORVANE_DRIVE_A=drive), timeout=120)
    got = dict(line.split("=", 1) for line in out.stdout.split() if "=" in line)
    # How long it took goes into the row, for the reader: a frame that
    # holds a reply back shows here, and is measured in the benchmarks.
    took = time.monotonic() - start
    got["took"] = "%.2fs" % took
    got["hung"] = took > HANG
    return got


def set_disk(disk, files):
    for name in os.listdir(disk):
        os.remove(os.path.join(disk, name))
    for name, data in files.items():
        with open(os.path.join(disk, name), "wb") as f:
            f.write(data)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class RealServers(unittest.TestCase):
    def serve(self, kind, index):
        work = tempfile.mkdtemp(prefix="quorvane-%s-" % kind.name)
        self.addCleanup(shutil.rmtree, work, True)
        server = kind(address(index), work, servers_env())
        self.addCleanup(server.stop)
        server.start()
        drive = os.path.join(work, "drive")
        os.makedirs(drive)
        with open(os.path.join(drive, "zarnovek.bin"), "wb") as f:
            f.write(KERNEL)
        return server, drive

    def row(self, server, case, got, ok):
        print("%-15s %-10s %-28s %-7s %s" % (server.name, case,
                                             " ".join("%s=%s" % kv for kv in sorted(got.items())
                                                      if kv[0] in ("check", "delete", "write")),
                                             got.get("took", ""), "ok" if ok else "FAILED"),
              flush=True)

    def test_each_server_as_the_frame(self):
        print("\n%-15s %-10s %-28s %-7s" % ("server", "disk", "results", "took"), flush=True)
        for index, kind in enumerate(SERVERS):
            if ONLY and kind.name not in ONLY:
                continue
            with self.subTest(server=kind.name):
                server, drive = self.serve(kind, index)
                target = os.path.join(server.disk, "zarnovek.bin")

                set_disk(server.disk, {"zarnovek.bin": OLD, "plendix.bin": b"old plendix\n"})
                if kind.read_only:
                    case, want = "zarnovek", {"check": "0"}
                    got = frame_ops(server.addr, drive, "check")
                    landed = read(target) == OLD
                elif kind.deletes:
                    case, want = "install", {"check": "0", "delete": "0", "write": "0"}
                    got = frame_ops(server.addr, drive, "install")
                    landed = read(target) == KERNEL
                else:
                    # The install sequence stops at the failed delete.
                    case, want = "install", {"check": "0", "delete": "1"}
                    got = frame_ops(server.addr, drive, "install")
                    landed = read(target) == OLD
                have = {k: got.get(k) for k in want}
                self.row(server, case, got, have == want and landed and not got["hung"])
                with self.subTest(case=case):
                    self.assertEqual(have, want)
                    self.assertTrue(landed, "the frame disk holds %d bytes" % len(read(target) or b""))
                    self.assertFalse(got["hung"], "took %s: a wait sat out" % got["took"])

                # Names that only begin like a kernel's are no kernel.
                for case, files, check in (("plendix", {"plendix.bin": b"old plendix\n",
                                                        "zarnovek.bin.old": OLD}, "3"),
                                           ("none", {"zarnovek.bin.old": OLD,
                                                     "plendix.bin.old": b"old plendix\n"}, "2")):
                    set_disk(server.disk, files)
                    got = frame_ops(server.addr, drive, "check")
                    self.row(server, case, got, got.get("check") == check and not got["hung"])
                    with self.subTest(case=case):
                        self.assertEqual(got.get("check"), check)
                        self.assertFalse(got["hung"], "took %s: a wait sat out" % got["took"])
                server.stop()


def real_root():
    """Root that can hand a file to the servers' user: the root of a user
    namespace that maps only itself cannot."""
    if os.geteuid() != 0:
        return False
    nobody = pwd.getpwnam("nobody")
    with tempfile.NamedTemporaryFile() as f:
        try:
            os.chown(f.name, nobody.pw_uid, nobody.pw_gid)
        except OSError:
            return False
    return True


def main():
    global FRAME_OPS
    if len(sys.argv) > 2 and sys.argv[1] == "--inetd":
        inetd(sys.argv[2], sys.argv[3:])
        return 0
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    names = {kind.name for kind in SERVERS}
    only = [arg for arg in sys.argv[1:] if arg in names]
    if only:
        sys.argv = [arg for arg in sys.argv if arg not in names]
        ONLY.update(only)
    env = servers_env()
    if not real_root() or env is None or not all(os.access(env.get(k.program, ""), os.X_OK)
                                                 for k in SERVERS if k.program):
        print("needs root and the servers of scripts/ftp_servers.sh in %s; skipped" % SERVERS_DIR,
              file=sys.stderr)
        return SKIP
    # The rows say what passed; failures are reported in full after them.
    unittest.main(verbosity=0)


if __name__ == "__main__":
    sys.exit(main())
