#!/usr/bin/python3
"""Benchmarks against the frame simulator on loopback, printed as a table.

Usage: run.py BUILD_DIR [store]. With "store", only the machine store's
reader (bench/store_read, on Google Benchmark), which needs nothing else.
Otherwise everything; that needs port 21 on 127.0.0.31 (root, or run inside a
user and network namespace) and a session bus for the figures on xcb:
bench/run.sh sees to both. The install across a delayed LAN link needs root
(tools/lan_link.py); anyone else gets a note instead of its rows. Every
figure is a warm-up run, then PAIRS rounds in which each side runs once, in
turn, so that drift hits all sides alike; the table gives the median of each
side with its min-max spread.
"""

import contextlib
import ctypes
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.0.31"
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))
from xvfb import start_xvfb  # noqa: E402
import lan_link  # noqa: E402
SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
PAIRS = int(os.environ.get("BENCH_PAIRS", "20"))
MiB = 1 << 20
FLOPPY = 1474560
# Each direction of the LAN link: an 8 ms round trip.
LINK_ONE_WAY_MS = 4
# A connect across the link must finish within what is left of one clock
# tick; a relay that a busy machine holds back can miss it. Such an attempt
# is made again, and counted.
LINK_TRIES = 3
CLONE_NEWNET = 0x40000000


def make_kernel(directory, size):
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "zarnovek.bin")
    block = os.urandom(MiB)
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, MiB)
            f.write(block[:n])
            left -= n
    return path


@contextlib.contextmanager
def network_namespace(name):
    """This process, and what it starts, in the named network namespace:
    no `ip netns exec` in the figures."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open(os.path.join("/run/netns", name), os.O_RDONLY)
    try:
        if libc.setns(there, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + name)
        yield
    finally:
        if libc.setns(home, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns back")
        os.close(there)
        os.close(home)


def timed(cmd, env=None):
    """Wall time of a command and its peak resident set in KiB."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - start
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("%s failed: %s" % (cmd, err))
    return took, usage.ru_maxrss


def rounds(sides):
    """A warm-up of every side, then PAIRS rounds; the times of each side."""
    for run in sides.values():
        run()
    times = {name: [] for name in sides}
    for i in range(PAIRS):
        names = list(sides)
        names = names[i % len(names):] + names[:i % len(names)]  # each side leads in turn
        for name in names:
            times[name].append(sides[name]())
    return times


def spread(ts, unit=1000.0, fmt="%.1f"):
    m = statistics.median(ts)
    return (fmt % (m * unit)) + " [" + (fmt % (min(ts) * unit)) + "-" + (fmt % (max(ts) * unit)) + "]"


class Frame:
    """The simulator, its frame disk on tmpfs."""

    def __init__(self, work):
        self.disk = os.path.join(work, "disk")
        self.proc = subprocess.Popen(["/usr/bin/python3", SIMULATOR, "--address", ADDRESS,
                                      "--disk", self.disk, "--state", "zarnovek"],
                                     stdout=subprocess.PIPE)
        if self.proc.stdout.readline() != b"READY\n":
            sys.exit("the frame simulator did not start on %s:21" % ADDRESS)
        self.proc.stdout.close()

    def refill(self):
        refill(self.disk)

    def close(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait()


def refill(disk):
    # A kernel to find and delete, whatever the last run left.
    with open(os.path.join(disk, "zarnovek.bin"), "wb") as f:
        f.write(b"old kernel\n")


class LinkFrame(lan_link.Frame):
    """The simulator across the delayed link, its frame disk on tmpfs."""

    def __init__(self, link, work):
        super().__init__(link, state="zarnovek", disk=os.path.join(work, "link-disk"))

    def refill(self):
        refill(self.disk)


def make_link():
    """The delayed link, or None and why there is none: it needs root in
    the machine's own namespaces, and a user namespace's root is not."""
    if not lan_link.usable():
        return None, "this run had not root and wirefilter (vde2)"
    try:
        return lan_link.Link(LINK_ONE_WAY_MS), None
    except (subprocess.CalledProcessError, OSError) as e:
        return None, "this run could not make the link (%s)" % e


def across_a_link(link, build, work, drive, kernel):
    """The 1.44 MB install across the delayed link: its times, the round
    trip measured, and how many attempts were made again."""
    try:
        frame = LinkFrame(link, work)
        rtt = lan_link.round_trip_ms(link)
        sides, retries = install_sides(build, frame, lan_link.FRAME, drive, kernel, tries=LINK_TRIES)
        with network_namespace(link.ns_pc):
            times = rounds(sides)
        return times, rtt, retries
    finally:
        link.close()


# The reference sides, each the raw_ftp words that make it: the three
# sessions alone, as before the upload was read back; with the read-back;
# and with the private copy of the kernel as well, the work of Quorvane's
# install.
RAW_SIDES = (("raw sockets, no read-back", []),
             ("raw sockets, read-back", ["read-back"]),
             ("raw sockets, read-back + copy (same work)", ["copy", "read-back"]))
SAME_WORK = RAW_SIDES[-1][0]


def install_sides(build, frame, address, drive, kernel, mode="install", tries=1):
    """Quorvane's install (or upload alone, mode "write") and raw_ftp's."""
    env = dict(os.environ, QUORVANE_DRIVE_A=drive)
    retries = {}

    def side(name, cmd, env=None):
        def run():
            for attempt in range(tries):
                frame.refill()
                try:
                    return timed(cmd, env)[0]
                except RuntimeError:
                    if attempt + 1 == tries:
                        raise
                    retries[name] = retries.get(name, 0) + 1
        return run

    sides = {"quorvane": side("quorvane", [os.path.join(build, "tools", "frame_ops"), address, mode], env)}
    for name, words in RAW_SIDES:
        sides[name] = side(name, [os.path.join(build, "bench", "raw_ftp"), address, kernel, mode] + words)
    return sides, retries


class Display:
    """Xvfb for the figures on xcb; the session bus is the caller's."""

    def __init__(self):
        self.proc, self.name = start_xvfb()

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def first_frame_sides(build, env):
    def run(*cmd):
        def side():
            start = time.perf_counter()
            proc = subprocess.Popen(list(cmd), env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL)
            line = proc.stdout.readline()
            took = time.perf_counter() - start
            proc.wait()
            proc.stdout.close()
            if line != b"FRAME\n":
                raise RuntimeError("%s showed no frame" % (cmd,))
            return took
        return side

    bench = os.path.join(build, "bench")
    return {"quorvane": run(os.path.join(bench, "first_paint")),
            "Qt dialog, empty": run(os.path.join(bench, "ref_dialog"), "empty"),
            "Qt dialog, one label": run(os.path.join(bench, "ref_dialog"), "label")}


def machine():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return "%s, %d cores usable, %s, Linux %s" % (model, len(os.sched_getaffinity(0)), platform.machine(),
                                           platform.release())


def store_table(build):
    """The store reader: each crafted store against the plain one of its size."""
    proc = subprocess.run([os.path.join(build, "bench", "store_read"), "--benchmark_format=json",
                           "--benchmark_repetitions=%d" % PAIRS, "--benchmark_min_time=0.2"],
                          stdout=subprocess.PIPE, check=True)
    times = {}  # (shape, size) -> seconds per read, one for each repetition
    for b in json.loads(proc.stdout)["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        _, shape, size = b["run_name"].split("/")
        assert b["time_unit"] == "ms"
        times.setdefault((shape, int(size)), []).append(b["cpu_time"] / 1000.0)
    sizes = sorted({size for _, size in times})
    print("| store read (bench/store_read.cpp) | size | time | crafted / plain (medians) |")
    print("|---|---|---|---|")
    for size in sizes:
        plain = statistics.median(times[("plain", size)])
        for shape in ("plain", "long_name", "blanks"):
            ts = times[(shape, size)]
            ratio = "" if shape == "plain" else "%.2f" % (statistics.median(ts) / plain)
            print("| %s | %.2f MB | %s ms | %s |" % (shape.replace("_", " "), size / 1e6, spread(ts, fmt="%.2f"),
                                                ratio))
    print()
    print("Stores of the same size: a plain export of binary values continued over lines; and one hex"
          " value after a name (or a run of blanks) a quarter of the size long, continued by a"
          " backslash alone on each of the lines that fill the rest. Processor time of one read, %d"
          " repetitions, median [min-max]."
          % PAIRS)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    if sys.argv[2:] == ["store"]:
        print("Measured %s on %s." % (datetime.date.today().isoformat(), machine()))
        print()
        store_table(build)
        return
    load_before = os.getloadavg()
    # The frame disk and the kernels on tmpfs: no disk in the figures.
    work = tempfile.mkdtemp(prefix="quorvane_bench_", dir="/dev/shm")
    frame = Frame(work)
    rows = []  # (figure, side, times, reference side or None)
    notes = []

    def table(figure, times, reference, unit="ms"):
        for name, ts in times.items():
            rows.append((figure, name, ts, times[reference] if name != reference else None, unit))

    try:
        drives = {}
        for label, size in (("1.44 MB", FLOPPY), ("64 MiB", 64 * MiB)):
            drive = os.path.join(work, "drive-%d" % size)
            kernel = make_kernel(drive, size)
            drives[size] = (drive, kernel)
            times = rounds(install_sides(build, frame, ADDRESS, drive, kernel)[0])
            table("install, %s kernel" % label, times, "quorvane")

        drive = os.path.join(work, "drive-256")
        kernel = make_kernel(drive, 256 * MiB)
        times = rounds(install_sides(build, frame, ADDRESS, drive, kernel, mode="write")[0])
        table("upload alone, 256 MiB kernel", times, "quorvane")

        copies = {}
        for label, size in (("1.44 MB", FLOPPY), ("256 MiB", 256 * MiB)):
            d = os.path.join(work, "drive-%d" % size)
            if not os.path.exists(d):
                make_kernel(d, size)
            e = dict(os.environ, QUORVANE_DRIVE_A=d)
            copies["read-through copy, %s" % label] = (
                lambda e=e: timed([os.path.join(build, "tools", "frame_ops"), ADDRESS, "copy"], e)[0])
        times = rounds(copies)
        for name, ts in times.items():
            rows.append(("the kernel's private copy (local disk: %s)" % tempfile.gettempdir(),
                         name, ts, None, "ms"))

        small = os.path.join(work, "drive-1")
        make_kernel(small, MiB)
        rss = {}
        for label, d in (("1 MiB kernel", small), ("256 MiB kernel", drive)):
            e = dict(os.environ, QUORVANE_DRIVE_A=d)
            samples = []
            for _ in range(5):
                frame.refill()
                samples.append(timed([os.path.join(build, "tools", "frame_ops"), ADDRESS], e)[1])
            rss[label] = statistics.median(samples) / 1024.0

        link, missing = make_link()
        if link:
            times, rtt, retries = across_a_link(link, build, work, *drives[FLOPPY])
            table("install, 1.44 MB kernel, across a LAN link (%.1f ms round trip)" % rtt,
                  times, "quorvane")
            notes.append("The LAN link: two network namespaces joined by a vde hub and wirefilter"
                         " delaying each direction by %g ms (tools/lan_link.py); its round trip is"
                         " the best of five TCP connects. Attempts made again after a connect"
                         " that missed its deadline: %s."
                         % (LINK_ONE_WAY_MS, ", ".join("%s %d" % (n, retries.get(n, 0))
                                                       for n in times)))
        else:
            notes.append("The install across a LAN link needs root and wirefilter (vde2); %s,"
                         " so its rows are missing." % missing)
    finally:
        frame.close()
        shutil.rmtree(work, ignore_errors=True)

    paint = {}
    paint["offscreen"] = rounds(first_frame_sides(build, dict(os.environ, QT_QPA_PLATFORM="offscreen")))
    display = Display()
    try:
        paint["xcb"] = rounds(first_frame_sides(build, dict(os.environ, QT_QPA_PLATFORM="xcb",
                                                            DISPLAY=display.name)))
    finally:
        display.close()
    for platform_name, times in paint.items():
        table("start to first frame, %s" % platform_name, times, "quorvane")
    load_after = os.getloadavg()

    print("Measured %s on %s; load average %.1f before, %.1f after; %d rounds after a warm-up,"
          " median [min-max]." % (datetime.date.today().isoformat(), machine(), load_before[0],
                                  load_after[0], PAIRS))
    print()
    print("| figure | side | time | Quorvane / side (medians) |")
    print("|---|---|---|---|")
    for figure, name, ts, ours, unit in rows:
        ratio = "%.2f" % (statistics.median(ours) / statistics.median(ts)) if ours else ""
        print("| %s | %s | %s %s | %s |" % (figure, name, spread(ts), unit, ratio))
    print("| peak RSS of an install | 1 MiB kernel / 256 MiB kernel | %.1f MiB / %.1f MiB | |"
          % (rss["1 MiB kernel"], rss["256 MiB kernel"]))
    print()
    print("Sides: Quorvane's frame operations in one process (tools/frame_ops.cpp: the check, the"
          " read-through copy, the delete, the upload and its read-back; \"upload alone\" is the"
          " copy, the upload and the read-back); the same FTP commands on raw blocking sockets with"
          " plain read and write in one process (bench/raw_ftp.cpp), without the read-back, with"
          " it (SIZE, then RETR compared byte for byte), and with the private copy of the kernel"
          " as well, which is the work Quorvane's install does. First frame: from process start"
          " until the first frame of the dialog has reached the window system"
          " (bench/FirstFrame.h), for Quorvane and for reference dialogs linked with Qt alone"
          " (bench/ref_dialog.cpp).")
    for note in notes:
        print()
        print(note)
    print()
    store_table(build)


if __name__ == "__main__":
    main()
