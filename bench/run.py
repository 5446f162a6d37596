#!/usr/bin/python3
"""Benchmarks against the frame simulator on loopback, written as a table.

Usage: run.py BUILD_DIR [store]. With "store", only the machine store's
reader (bench/store_read, on Google Benchmark), which needs nothing else,
printed. Otherwise everything, written to docs/benchmarks.md, a file this
command makes whole each time; that needs port 21 on 127.0.0.31 (root, or
run inside a user and network namespace) and a session bus for the figures
on xcb: bench/run.sh sees to both. The install across a delayed LAN link
needs root (tools/lan_link.py); anyone else gets a note instead of its
rows. Every figure is a warm-up run, then PAIRS rounds in which each side
runs once, in turn, so that drift hits all sides alike; the table gives
the median of each side with its min-max spread, and the ratio of each
round's pair.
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
# The 1.44 MB install is the figure with goals, and short: more rounds.
INSTALL_PAIRS = int(os.environ.get("BENCH_INSTALL_PAIRS", str(max(PAIRS, 60))))
RSS_SAMPLES = int(os.environ.get("BENCH_RSS_SAMPLES", "5"))
OUTPUT = os.path.join(HERE, "..", "docs", "benchmarks.md")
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
    """Wall time of a command, started directly (no shell between)."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    err = proc.stderr.read().decode(errors="replace")
    proc.wait()
    took = time.perf_counter() - start
    proc.stderr.close()
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd, err))
    return took


PTRACE_TRACEME = 0
PTRACE_CONT = 7
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6


def peak_rss_kib(cmd, env=None):
    """The program's own peak resident set in KiB: VmHWM of its memory, read
    at the stop just before it exits. The rusage of a child is no measure:
    its maxrss takes in the memory of the process it was started from (the
    harness, tens of MiB) up to the exec."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p]
    libc.ptrace.restype = ctypes.c_long

    def trace_me():
        libc.ptrace(PTRACE_TRACEME, 0, None, None)

    with tempfile.TemporaryFile() as err:
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err, preexec_fn=trace_me)
        pid = proc.pid
        _, status = os.waitpid(pid, 0)  # the stop at the exec
        if not os.WIFSTOPPED(status):
            raise RuntimeError("%s did not start under trace" % (cmd,))
        libc.ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACEEXIT)
        libc.ptrace(PTRACE_CONT, pid, None, None)
        peak = None
        while True:
            _, status = os.waitpid(pid, 0)
            if not os.WIFSTOPPED(status):
                break
            signal_number = os.WSTOPSIG(status)
            if status >> 16 == PTRACE_EVENT_EXIT:
                with open("/proc/%d/status" % pid) as f:
                    for line in f:
                        if line.startswith("VmHWM:"):
                            peak = int(line.split()[1])
                signal_number = 0
            # Any other stop is a signal on its way to the program: it gets it.
            libc.ptrace(PTRACE_CONT, pid, None, signal_number)
        proc.returncode = os.waitstatus_to_exitcode(status)
        if proc.returncode != 0 or peak is None:
            err.seek(0)
            raise RuntimeError("%s failed: %s" % (cmd, err.read().decode(errors="replace")))
    return peak


# The calls named beside the total in the system-call figure.
NAMED_CALLS = ("ppoll", "ioctl", "recvfrom", "sendto", "pread64", "read", "write", "clone")


def system_calls(cmd, env):
    """The system calls of one run of a command and the processes it
    starts (strace -c -f): the total, and each call by name with its
    failures."""
    with tempfile.NamedTemporaryFile(mode="r") as counts:
        subprocess.run(["strace", "-f", "-c", "-o", counts.name] + cmd, env=env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=True)
        calls = {}
        for line in counts:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            errors = int(fields[4]) if len(fields) == 6 else 0
            calls[fields[-1]] = (int(fields[3]), errors)
    return calls


def rounds(sides, pairs=None):
    """A warm-up of every side, then PAIRS rounds; the times of each side,
    round by round."""
    for run in sides.values():
        run()
    times = {name: [] for name in sides}
    for i in range(PAIRS if pairs is None else pairs):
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


def across_a_link(link, build, work, drive, kernel, tmp):
    """The 1.44 MB install across the delayed link: its times, the round
    trip measured, and how many attempts were made again."""
    try:
        frame = LinkFrame(link, work)
        rtt = lan_link.round_trip_ms(link)
        sides, retries = install_sides(build, frame, lan_link.FRAME, drive, kernel, tmp, tries=LINK_TRIES)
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
RAW_FLOOR = RAW_SIDES[1][0]
SAME_WORK = RAW_SIDES[-1][0]


# The goals, each beside the side it is measured against: the 1.44 MB
# install against the raw floor of the same exchange (three logins, the
# listing, the delete, STOR, SIZE and RETR) and against the same work (the
# floor with the private copy of the kernel as well).
INSTALL_FIGURE = "install, 1.44 MB kernel"
FIRST_FRAME_FIGURE = "start to first frame, xcb"
ONE_LABEL = "Qt dialog, one label"
GOALS = {(INSTALL_FIGURE, RAW_FLOOR): 1.15,
         (INSTALL_FIGURE, SAME_WORK): 1.2,
         (FIRST_FRAME_FIGURE, ONE_LABEL): 1.05}


def install_sides(build, frame, address, drive, kernel, tmp, mode="install", tries=1):
    """Quorvane's install (or upload alone, mode "write") and raw_ftp's,
    every side with its temporary directory (the private copy's) in tmp."""
    raw_env = dict(os.environ, TMPDIR=tmp)
    env = dict(raw_env, QUORVANE_DRIVE_A=drive)
    retries = {}

    def side(name, cmd, env=None):
        def run():
            for attempt in range(tries):
                frame.refill()
                try:
                    return timed(cmd, env)
                except RuntimeError:
                    if attempt + 1 == tries:
                        raise
                    retries[name] = retries.get(name, 0) + 1
        return run

    sides = {"quorvane": side("quorvane", [os.path.join(build, "tools", "frame_ops"), address, mode], env)}
    for name, words in RAW_SIDES:
        sides[name] = side(name, [os.path.join(build, "bench", "raw_ftp"), address, kernel, mode] + words, raw_env)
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
            ONE_LABEL: run(os.path.join(bench, "ref_dialog"), "label"),
            "Qt dialog, the same controls and fonts": run(os.path.join(bench, "ref_dialog"), "same")}


def first_line(path, prefix=""):
    try:
        with open(path) as f:
            for line in f:
                if line.startswith(prefix):
                    return line[len(prefix):].strip().strip('"')
    except OSError:
        pass
    return None


def qt_version():
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "libqt6core6"], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, check=True).stdout.decode().strip() or "unknown"
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def machine():
    model = first_line("/proc/cpuinfo", "model name") or "unknown CPU"
    model = model.lstrip(":").strip()
    release = first_line("/etc/os-release", "PRETTY_NAME=") or "unknown system"
    point = first_line("/etc/debian_version")
    return ("%s, %d of %d cores usable, %s; Linux %s; %s%s; Qt %s"
            % (model, len(os.sched_getaffinity(0)), os.cpu_count(), platform.machine(), platform.release(), release,
               " (%s)" % point if point else "", qt_version()))


def store_table(build, out=print):
    """The table, a line at a time through `out`."""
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
    out("| store read (bench/store_read.cpp) | size | time | crafted / plain (medians) |")
    out("|---|---|---|---|")
    for size in sizes:
        plain = statistics.median(times[("plain", size)])
        for shape in ("plain", "long_name", "blanks"):
            ts = times[(shape, size)]
            ratio = "" if shape == "plain" else "%.2f" % (statistics.median(ts) / plain)
            out("| %s | %.2f MB | %s ms | %s |" % (shape.replace("_", " "), size / 1e6, spread(ts, fmt="%.2f"),
                                                ratio))
    out()
    out("Stores of the same size: a plain export of binary values continued over lines; and one hex"
          " value after a name (or a run of blanks) a quarter of the size long, continued by a"
          " backslash alone on each of the lines that fill the rest. Processor time of one read, %d"
          " repetitions, median [min-max]."
          % PAIRS)


def ratios(ours, theirs):
    """Quorvane's time over the side's, round by round."""
    return [a / b for a, b in zip(ours, theirs)]


SIDES_TEXT = (
    "Sides: Quorvane's frame operations in one process (tools/frame_ops.cpp: the check, the"
    " read-through copy of the new kernel, the delete, the upload and its read-back; \"upload"
    " alone\" is the copy, the upload and the read-back); the same FTP commands on raw blocking"
    " sockets with plain read and write in one process (bench/raw_ftp.cpp), without the read-back,"
    " with it (SIZE, then RETR compared byte for byte: the raw floor of the same exchange), and with"
    " the private copy of the kernel as well, which is the work Quorvane's install does. Every side"
    " starts directly, with no shell between, and has its temporary directory (where the private"
    " copy goes) on tmpfs, as are the kernels and the frame disk. First frame: from process start"
    " until the first frame of the dialog has reached the window system (bench/FirstFrame.h), for"
    " Quorvane and for reference dialogs linked with Qt alone (bench/ref_dialog.cpp): an empty one,"
    " one with a label, and one with the main dialog's controls, laid out and in the fonts as"
    " Quorvane draws them at the desktop's usual font.")

RSS_TEXT = (
    "Peak RSS: the program's own high-water mark (VmHWM), read at the stop just before it exits"
    " (the harness traces it for that), the median of %d runs with its min-max. The rusage of a"
    " child is no measure of it: its maxrss takes in the harness's own memory up to the exec. The"
    " static program that does nothing (bench/idle.cpp) shows the floor of the measure.")


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    if sys.argv[2:] == ["store"]:
        print("Measured %s on %s." % (datetime.date.today().isoformat(), machine()))
        print()
        store_table(build)
        return
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = os.getloadavg()
    # The frame disk, the kernels and every side's temporary directory on
    # tmpfs: no disk in the figures.
    work = tempfile.mkdtemp(prefix="quorvane_bench_", dir="/dev/shm")
    tmp = os.path.join(work, "tmp")
    os.mkdir(tmp)
    frame = Frame(work)
    rows = []  # (figure, side, times, Quorvane's times or None, unit)
    rss = []  # (program, KiB samples)
    syscalls = []  # (side, {call: (count, failures)})
    notes = []

    def table(figure, times, reference, unit="ms"):
        for name, ts in times.items():
            rows.append((figure, name, ts, times[reference] if name != reference else None, unit))

    try:
        drives = {}
        for label, size, pairs in (("1.44 MB", FLOPPY, INSTALL_PAIRS), ("64 MiB", 64 * MiB, PAIRS)):
            drive = os.path.join(work, "drive-%d" % size)
            kernel = make_kernel(drive, size)
            drives[size] = (drive, kernel)
            times = rounds(install_sides(build, frame, ADDRESS, drive, kernel, tmp)[0], pairs)
            table("install, %s kernel" % label, times, "quorvane")

        drive = os.path.join(work, "drive-256")
        kernel = make_kernel(drive, 256 * MiB)
        times = rounds(install_sides(build, frame, ADDRESS, drive, kernel, tmp, mode="write")[0])
        table("upload alone, 256 MiB kernel", times, "quorvane")

        copies = {}
        for label, size in (("1.44 MB", FLOPPY), ("256 MiB", 256 * MiB)):
            d = os.path.join(work, "drive-%d" % size)
            if not os.path.exists(d):
                make_kernel(d, size)
            e = dict(os.environ, QUORVANE_DRIVE_A=d, TMPDIR=tmp)
            copies["read-through copy, %s" % label] = (
                lambda e=e: timed([os.path.join(build, "tools", "frame_ops"), ADDRESS, "copy"], e))
        times = rounds(copies)
        for name, ts in times.items():
            rows.append(("the kernel's private copy (on tmpfs)", name, ts, None, "ms"))

        if shutil.which("strace"):
            drive, kernel = drives[FLOPPY]
            for name, cmd, e in (
                    ("quorvane", [os.path.join(build, "tools", "frame_ops"), ADDRESS],
                     dict(os.environ, QUORVANE_DRIVE_A=drive, TMPDIR=tmp)),
                    (RAW_FLOOR, [os.path.join(build, "bench", "raw_ftp"), ADDRESS, kernel, "install", "read-back"],
                     dict(os.environ, TMPDIR=tmp)),
                    (SAME_WORK, [os.path.join(build, "bench", "raw_ftp"), ADDRESS, kernel, "install", "copy",
                                 "read-back"], dict(os.environ, TMPDIR=tmp))):
                samples = []
                for _ in range(3):
                    frame.refill()
                    samples.append(system_calls(cmd, e))
                samples.sort(key=lambda c: c["total"][0])
                syscalls.append((name, samples[1]))
        else:
            notes.append("The system calls of an install are counted with strace, which this machine"
                         " lacks, so their rows are missing.")

        small = os.path.join(work, "drive-1")
        make_kernel(small, MiB)
        rss.append(("a static program that does nothing",
                    [peak_rss_kib([os.path.join(build, "bench", "idle")]) for _ in range(RSS_SAMPLES)]))
        for label, d in (("1 MiB kernel", small), ("256 MiB kernel", drive)):
            e = dict(os.environ, QUORVANE_DRIVE_A=d, TMPDIR=tmp)
            samples = []
            for _ in range(RSS_SAMPLES):
                frame.refill()
                samples.append(peak_rss_kib([os.path.join(build, "tools", "frame_ops"), ADDRESS], e))
            rss.append(("Quorvane's install, %s" % label, samples))

        link, missing = make_link()
        if link:
            times, rtt, retries = across_a_link(link, build, work, *drives[FLOPPY], tmp)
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

    lines = []

    def out(line=""):
        lines.append(line)

    out("# Benchmarks")
    out()
    out("Written whole by `bash bench/run.sh` (bench/run.py), which replaces this file at every run;"
        " what it says is that run's and nothing else.")
    out()
    out("Measured %s UTC on %s; load average %.1f before, %.1f after. Each figure: a warm-up run,"
        " then rounds in which every side runs once, in turn (each leads in turn): %d rounds, %d for"
        " the 1.44 MB install on loopback. Times are each side's median [min-max]; the ratios are"
        " Quorvane's median over the side's, and Quorvane's time over the side's in the same round,"
        " median [min-max] of the rounds. A goal is met when that median is within it: the 1.44 MB"
        " install takes at most %.2f times the raw floor of the same exchange, and at most %.2f times"
        " the same work; the first frame on xcb takes at most %.2f times a one-label dialog's."
        % (started.strftime("%Y-%m-%d %H:%M"), machine(), load_before[0], load_after[0], PAIRS,
           INSTALL_PAIRS, GOALS[(INSTALL_FIGURE, RAW_FLOOR)], GOALS[(INSTALL_FIGURE, SAME_WORK)],
           GOALS[(FIRST_FRAME_FIGURE, ONE_LABEL)]))
    out()
    out("| figure | side | time | Quorvane / side (medians) | per round | goal |")
    out("|---|---|---|---|---|---|")
    for figure, name, ts, ours, unit in rows:
        ratio = per_round = goal = ""
        if ours:
            ratio = "%.2f" % (statistics.median(ours) / statistics.median(ts))
            per_round = spread(ratios(ours, ts), unit=1.0, fmt="%.2f")
            if (figure, name) in GOALS:
                limit = GOALS[(figure, name)]
                met = statistics.median(ratios(ours, ts)) <= limit
                goal = "at most %.2f: %s" % (limit, "met" if met else "not met")
        out("| %s | %s | %s %s | %s | %s | %s |" % (figure, name, spread(ts), unit, ratio, per_round, goal))
    out()
    if syscalls:
        out("| system calls of one 1.44 MB install (strace -c -f, the median of 3 runs) | side | total | of"
            " them |")
        out("|---|---|---|---|")
        for name, calls in syscalls:
            named = ", ".join("%s %d%s" % (call, calls[call][0], " (%d failed)" % calls[call][1] if calls[call][1]
                                            else "") for call in NAMED_CALLS if call in calls)
            out("| system calls | %s | %d | %s |" % (name, calls["total"][0], named))
        out()
    out("| peak RSS | program | VmHWM at exit |")
    out("|---|---|---|")
    for label, samples in rss:
        out("| peak RSS | %s | %s MiB |" % (label, spread([k / 1024.0 for k in samples], unit=1.0)))
    out()
    out(SIDES_TEXT)
    out()
    out(RSS_TEXT % RSS_SAMPLES)
    for note in notes:
        out()
        out(note)
    out()
    store_table(build, out)
    os.makedirs(os.path.dirname(OUTPUT), exist_ok=True)
    with open(OUTPUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote %s" % os.path.relpath(OUTPUT), file=sys.stderr)


if __name__ == "__main__":
    main()
