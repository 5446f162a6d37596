#!/usr/bin/python3
"""Benchmarks against the frame simulator on loopback, printed as a table.

Usage: run.py BUILD_DIR. Needs port 21 on 127.0.0.31 (root, or run inside a
user and network namespace: bench/run.sh does that).
"""

import os
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ADDRESS = "127.0.0.31"
HERE = os.path.dirname(os.path.abspath(__file__))
SIMULATOR = os.path.join(HERE, "..", "tools", "frame_sim.py")
CURL_COMMON = ["curl", "-s", "-S", "--noproxy", "*", "-P", "-", "--disable-eprt"]

MiB = 1 << 20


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


def timed(cmd, env=None):
    """Wall time of a command, its peak resident set in KiB, and its status."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(proc.pid, 0)
    took = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError("%s failed: %s" % (cmd, proc.stderr.read().decode(errors="replace")))
    proc.stderr.close()
    return took, usage.ru_maxrss


def ours_install(build, drive):
    env = dict(os.environ, QUORVANE_DRIVE_A=drive)
    return timed([os.path.join(build, "bench", "bench_ops"), ADDRESS], env)


def ours_write(build, drive):
    env = dict(os.environ, QUORVANE_DRIVE_A=drive)
    return timed([os.path.join(build, "bench", "bench_ops"), ADDRESS, "write"], env)


def curl_install(kernel):
    url = "ftp://%s/" % ADDRESS
    t1, _ = timed(CURL_COMMON + ["-l", "-X", "NLST zarnovek.bin", "-o", os.devnull, url])
    t2, _ = timed(CURL_COMMON + ["-I", "-Q", "DELE zarnovek.bin", "-o", os.devnull, url])
    t3, _ = timed(CURL_COMMON + ["-T", kernel, url + "zarnovek.bin"])
    return t1 + t2 + t3, 0


def curl_write(kernel):
    return timed(CURL_COMMON + ["-T", kernel, "ftp://%s/zarnovek.bin" % ADDRESS])


def median_pair(runs, ours, theirs):
    """Alternates the two sides so that drift hits both alike."""
    a, b = [], []
    for _ in range(runs):
        a.append(ours()[0])
        b.append(theirs()[0])
    return statistics.median(a), statistics.median(b)


def first_paint_once(build, which):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    start = time.perf_counter()
    proc = subprocess.Popen([os.path.join(build, "bench", "first_paint"), which], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline()
    took = time.perf_counter() - start
    proc.wait()
    if line != b"PAINTED\n":
        raise RuntimeError("first_paint %s painted nothing" % which)
    return took


def first_paint(build, runs):
    """Medians for our dialog, an empty dialog and one with a single label,
    run in turn so that drift hits all three alike."""
    times = {"quorvane": [], "empty": [], "text": []}
    for _ in range(runs):
        for which in times:
            times[which].append(first_paint_once(build, which))
    return {which: statistics.median(t) for which, t in times.items()}


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    work = tempfile.mkdtemp(prefix="quorvane_bench_")
    disk = os.path.join(work, "disk")
    sim = subprocess.Popen(["/usr/bin/python3", SIMULATOR, "--address", ADDRESS, "--disk", disk,
                            "--state", "zarnovek"], stdout=subprocess.PIPE)
    if sim.stdout.readline() != b"READY\n":
        sys.exit("the frame simulator did not start on %s:21" % ADDRESS)
    rows = []
    try:
        for label, size, runs in (("1.44 MB", 1474560, 15), ("64 MiB", 64 * MiB, 5)):
            drive = os.path.join(work, "drive-%d" % size)
            kernel = make_kernel(drive, size)
            ours, theirs = median_pair(runs, lambda: ours_install(build, drive),
                                       lambda: curl_install(kernel))
            rows.append(("install, %s kernel: wall time" % label, "%.3f s" % ours,
                         "%.3f s" % theirs, ours / theirs, "<= 1.05"))

        drive = os.path.join(work, "drive-256")
        kernel = make_kernel(drive, 256 * MiB)
        ours, theirs = median_pair(3, lambda: ours_write(build, drive), lambda: curl_write(kernel))
        rows.append(("upload 256 MiB: throughput", "%.0f MiB/s" % (256 / ours),
                     "%.0f MiB/s" % (256 / theirs), ours / theirs, "<= 1.05 (time)"))

        small = os.path.join(work, "drive-1")
        make_kernel(small, MiB)
        rss_small = statistics.median(ours_install(build, small)[1] for _ in range(3))
        rss_big = statistics.median(ours_install(build, drive)[1] for _ in range(3))
        rows.append(("peak RSS, 1 MiB vs 256 MiB kernel", "%.1f MiB" % (rss_big / 1024),
                     "%.1f MiB" % (rss_small / 1024), (rss_big - rss_small) / 1024.0,
                     "< 8 MiB (difference)"))

        paint = first_paint(build, 31)
        rows.append(("start to first paint (offscreen), vs an empty dialog",
                     "%.1f ms" % (paint["quorvane"] * 1000), "%.1f ms" % (paint["empty"] * 1000),
                     paint["quorvane"] / paint["empty"], "<= 1.2"))
        rows.append(("start to first paint (offscreen), vs a dialog with one label",
                     "%.1f ms" % (paint["quorvane"] * 1000), "%.1f ms" % (paint["text"] * 1000),
                     paint["quorvane"] / paint["text"], "(what text itself costs)"))
    finally:
        sim.send_signal(signal.SIGTERM)
        sim.wait()
        shutil.rmtree(work, ignore_errors=True)

    print("| figure | Quorvane | reference | ratio (difference for RSS) | target |")
    print("|---|---|---|---|---|")
    for name, a, b, ratio, target in rows:
        print("| %s | %s | %s | %.3f | %s |" % (name, a, b, ratio, target))
    print("\nReference: curl on the command line making the same sessions (install, upload);"
          " Quorvane with a 1 MiB kernel (RSS); a Qt program showing an empty dialog, and the"
          " same with one label (first paint). Medians of repeated runs.")


if __name__ == "__main__":
    main()
