#!/usr/bin/python3
"""The firewall rules of docs/administrator.md, between two network namespaces.

This PC's namespace holds a firewall that lets nothing in, with the
guide's rules for the frame added; the frame's namespace a real vsftpd
(scripts/ftp_servers.sh). From this PC the program's FTP client checks the
frame and installs a kernel on it: the frame's connect-back to each data
port the client asked for on the control connection gets through, and the
install lands. From the frame's address, connects to listeners on this
PC's ports 22, 631 and 5900 do not.

The forms:
- nftables: the guide's table, loaded with nft beside an input chain whose
  policy is drop;
- ufw: ufw's own start script (/lib/ufw/ufw-init, as ufw runs at boot)
  over a copy of ufw's rule files with the guide's lines in
  before.rules, its default policies as shipped, in a mount namespace of
  its own; ufw then loads the rules through iptables.
- firewalld: its own core (what its daemon starts, here without the
  daemon's D-Bus service), unpacked by scripts/firewalld_tree.sh, on a
  configuration that the guide's commands make through
  firewall-offline-cmd, the default zone set to block so that the zone
  lets nothing in of its own.

Needs root, nft, the kernel's FTP conntrack helper and the unpacked
servers; without any of them, skipped.

Usage: firewall_rules.py FRAME_OPS_BINARY
"""

import contextlib
import ctypes
import os
import re
import select
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import real_servers  # noqa: E402

SKIP = 77
GUIDE = os.path.join(HERE, "..", "docs", "administrator.md")
# The address the guide's rules are written for, and the two ends here.
GUIDE_FRAME = "192.168.10.5"
FRAME, PC = "198.18.3.1", "198.18.3.2"
# What a PC listens on that the frame has no business reaching: ssh,
# printing, a remote desktop.
OTHER_PORTS = (22, 631, 5900)
KERNEL = bytes((i * 11 + (i >> 8)) & 0xFF for i in range(1474560))
OLD = b"old kernel zarnovek.bin\n"
FRAME_OPS = None
FIREWALLD = os.path.join(os.environ.get("QUORVANE_FIREWALLD", "/opt/quorvane-firewalld"), "tree")
# What firewalld's daemon does at its start, on the given configuration.
FIREWALLD_START = """\
import sys
import firewall.config
firewall.config.set_system_config_paths(sys.argv[1])
firewall.config.set_default_config_paths(sys.argv[2])
from firewall.core.fw import Firewall
Firewall().start()
"""

libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNET = 0x40000000


@contextlib.contextmanager
def netns(name):
    """This thread in the network namespace `name` for a while: the sockets
    made and the programs started meanwhile stay in it."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    other = os.open("/run/netns/" + name, os.O_RDONLY)
    try:
        if libc.setns(other, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
        yield
    finally:
        libc.setns(own, CLONE_NEWNET)
        os.close(other)
        os.close(own)


def run(*cmd, **kw):
    if "input" not in kw:
        kw["stdin"] = subprocess.DEVNULL
    return subprocess.run(cmd, check=True, **kw)


def guide_block(marker):
    """The guide's fenced block that holds `marker`, for the frame at this
    test's address."""
    with open(GUIDE) as f:
        text = f.read()
    for block in re.findall(r"^( *)```[^\n]*\n(.*?)^\1```", text, re.S | re.M):
        indent, body = block
        if marker in body:
            lines = [l[len(indent):] if l.startswith(indent) else l for l in body.splitlines()]
            return "\n".join(lines).replace(GUIDE_FRAME, FRAME) + "\n"
    raise AssertionError("no block with %r in docs/administrator.md" % marker)


# An input chain that lets in nothing but loopback and what belongs to this
# PC's own connections, as a desktop firewall's does.
NFT_FIREWALL = """\
table inet filter {
	chain input {
		type filter hook input priority filter; policy drop;
		iif lo accept
		ct state established,related accept
	}
}
"""


def usable():
    if os.geteuid() != 0 or shutil.which("nft") is None or real_servers.servers_env() is None:
        return False
    # The kernel's FTP helper, as a ct helper object asks for it.
    probe = 'table inet probe { ct helper ftp { type "ftp" protocol tcp; }; }'
    return subprocess.run(["unshare", "-n", "nft", probe], stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0


class Link:
    """The two namespaces, joined by a veth pair."""

    def __init__(self):
        tag = "qvfw%d" % os.getpid()
        self.pc, self.frame = tag + "p", tag + "f"
        self.dir = tempfile.mkdtemp(prefix="quorvane-firewall-")
        os.chmod(self.dir, 0o755)
        try:
            for ns in (self.pc, self.frame):
                run("ip", "netns", "add", ns)
                run("ip", "-n", ns, "link", "set", "lo", "up")
            run("ip", "link", "add", "qvfwp", "netns", self.pc, "type", "veth",
                "peer", "name", "qvfwf", "netns", self.frame)
            for ns, dev, addr in ((self.pc, "qvfwp", PC), (self.frame, "qvfwf", FRAME)):
                run("ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev)
                run("ip", "-n", ns, "link", "set", dev, "up")
        except BaseException:
            self.close()
            raise

    def close(self):
        for ns in (self.pc, self.frame):
            subprocess.run(["ip", "netns", "del", ns], stdin=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        shutil.rmtree(self.dir, ignore_errors=True)


def reachable(ports):
    """The ports of this PC that a connect from here reaches, all tried at
    once: a drop ends at the timeout, a reject at once."""
    socks = {}
    try:
        for port in ports:
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex((PC, port))
            socks[s] = port
        pending, taken = set(socks), []
        deadline = time.monotonic() + 1.5
        while pending and time.monotonic() < deadline:
            _, done, _ = select.select([], list(pending), [], deadline - time.monotonic())
            for s in done:
                pending.discard(s)
                if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    taken.append(socks[s])
        return sorted(taken)
    finally:
        for s in socks:
            s.close()


class FirewallRules(unittest.TestCase):
    def setUp(self):
        self.link = Link()
        self.addCleanup(self.link.close)
        work = os.path.join(self.link.dir, "vsftpd")
        os.makedirs(work)
        with netns(self.link.frame):
            self.server = real_servers.Vsftpd(FRAME, work, real_servers.servers_env())
            self.addCleanup(self.server.stop)
            self.server.start()
        with netns(self.link.pc):
            self.listeners = []
            for port in OTHER_PORTS:
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(("0.0.0.0", port))
                s.listen(8)
                self.addCleanup(s.close)
        self.drive = os.path.join(self.link.dir, "drive")
        os.makedirs(self.drive)
        with open(os.path.join(self.drive, "zarnovek.bin"), "wb") as f:
            f.write(KERNEL)
        self.on_disk = os.path.join(self.server.disk, "zarnovek.bin")
        real_servers.set_disk(self.server.disk, {"zarnovek.bin": OLD})

    def operations(self, only):
        with netns(self.link.pc):
            out = subprocess.run([FRAME_OPS, FRAME, only], capture_output=True, text=True,
                                 stdin=subprocess.DEVNULL, timeout=120,
                                 env=dict(os.environ, QUORVANE_DRIVE_A=self.drive))
        return out.returncode, dict(l.split("=", 1) for l in out.stdout.split() if "=" in l)

    def behind(self, load):
        """With the ruleset `load` loads in this PC's namespace: the check
        and the install pass and land, and the frame reaches no other
        port."""
        with netns(self.link.frame):
            open_before = reachable(OTHER_PORTS)
        self.assertEqual(open_before, list(OTHER_PORTS), "the listeners, with no firewall yet")
        load()
        status, got = self.operations("check")
        self.assertEqual((status, got.get("check")), (0, "0"), got)
        status, got = self.operations("install")
        self.assertEqual((status, got.get("check"), got.get("delete"), got.get("write")),
                         (0, "0", "0", "0"), got)
        self.assertEqual(real_servers.read(self.on_disk), KERNEL)
        with netns(self.link.frame):
            self.assertEqual(reachable(OTHER_PORTS), [], "open to the frame")

    def test_nftables(self):
        def load():
            with netns(self.link.pc):
                run("nft", "-f", "-", input=(NFT_FIREWALL + guide_block("ct helper set")).encode())
        self.behind(load)

    def test_ufw(self):
        def load():
            etc = os.path.join(self.link.dir, "etc-ufw")
            shutil.copytree("/usr/share/ufw/iptables", etc)
            for name in ("before.init", "after.init"):
                shutil.copy(os.path.join("/usr/share/ufw", name), etc)
            with open("/usr/share/ufw/ufw.conf") as f:
                conf = re.sub(r"(?m)^ENABLED=.*$", "ENABLED=yes", f.read())
            with open(os.path.join(etc, "ufw.conf"), "w") as f:
                f.write(conf)
            # Above the *filter section, as the guide says.
            before = os.path.join(etc, "before.rules")
            with open(before) as f:
                rules = f.read()
            self.assertIn("\n*filter\n", rules)
            rules = rules.replace("\n*filter\n", "\n" + guide_block("CT --helper ftp") + "*filter\n", 1)
            with open(before, "w") as f:
                f.write(rules)
            # The shipped defaults, with no modules to load and no sysctl
            # setting, which would not be this namespace's alone.
            with open("/etc/default/ufw") as f:
                default = f.read()
            default = re.sub(r"(?m)^IPT_SYSCTL=.*$", "IPT_SYSCTL=/dev/null", default)
            default = re.sub(r"(?m)^IPT_MODULES=.*$", "IPT_MODULES=", default)
            self.assertRegex(default, r'(?m)^DEFAULT_INPUT_POLICY="DROP"$')
            with open(os.path.join(self.link.dir, "default-ufw"), "w") as f:
                f.write(default)
            with netns(self.link.pc):
                run("unshare", "--mount", "sh", "-ec",
                    'mount --bind "$1" /etc/ufw; mount --bind "$2" /etc/default/ufw; exec /lib/ufw/ufw-init start',
                    "sh", etc, os.path.join(self.link.dir, "default-ufw"))
        self.behind(load)

    def test_firewalld(self):
        self.assertTrue(os.path.isdir(FIREWALLD), "no %s: scripts/firewalld_tree.sh" % FIREWALLD)
        system = os.path.join(self.link.dir, "firewalld")
        os.makedirs(system)
        shutil.copy(os.path.join(FIREWALLD, "etc/firewalld/firewalld.conf"), system)
        defaults = os.path.join(FIREWALLD, "usr/lib/firewalld")
        env = dict(os.environ, PYTHONPATH=os.path.join(FIREWALLD, "usr/lib/python3/dist-packages"))
        offline = ["/usr/bin/python3", os.path.join(FIREWALLD, "usr/bin/firewall-offline-cmd"),
                   "--system-config", system, "--default-config", defaults]

        def load():
            run(*offline, "--set-default-zone=block", env=env, stdout=subprocess.DEVNULL)
            for line in guide_block("firewall-cmd").splitlines():
                args = shlex.split(line)
                self.assertEqual(args[:2], ["sudo", "firewall-cmd"], line)
                if args[2:] == ["--reload"]:
                    continue
                self.assertEqual(args[2], "--permanent", line)
                run(*offline, *args[3:], env=env, stdout=subprocess.DEVNULL)
            with netns(self.link.pc):
                run("/usr/bin/python3", "-c", FIREWALLD_START, system, defaults, env=env)
        self.behind(load)


if __name__ == "__main__":
    FRAME_OPS = os.path.abspath(sys.argv.pop(1))
    if not usable():
        print("needs root, nft, the kernel's FTP conntrack helper and scripts/ftp_servers.sh; skipped",
              file=sys.stderr)
        sys.exit(SKIP)
    unittest.main()
