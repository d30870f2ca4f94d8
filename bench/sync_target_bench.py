#!/usr/bin/python3
"""Two-way sync on loopback: a main computer and a target, each on its own
folder. Measures the time from a change on one side to identical trees, in
both directions, for many small files, one large file and a few edits in a
large folder; the CPU that both processes use while idle over 10,000 files;
and, beside them in the same run, `cp -r` of the same data and one syncfs of
it (what the target's flush before each baseline write costs).

Every case but the 10,000 files runs several trials (each taken back before
the next), with their changes spread evenly over the target's pause between
cycles; the table gives their mean and range.

Usage: sync_target_bench.py [--quick] [--idle SECONDS] [--idle-only] [--repeat N]
(MOSSDROP_BIN chooses the executable, for a before/after comparison.)
"""
import argparse
import ctypes
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import BIN, LoggedServer, MiB, free_port, stop_pid

KEY = "bench key"
STATE = ".mossdrop-sync"
libc = ctypes.CDLL(None, use_errno=True)


def listing(root):
    """Path -> size of every file outside the state folder."""
    out = {}
    for folder, dirs, files in os.walk(root):
        if STATE in dirs:
            dirs.remove(STATE)
        for name in files:
            if name.startswith(".mossdrop-part-"):
                continue
            path = os.path.join(folder, name)
            try:
                out[os.path.relpath(path, root)] = os.path.getsize(path)
            except FileNotFoundError:
                pass
    return out


def digests(root):
    out = {}
    for rel in listing(root):
        h = hashlib.sha256()
        with open(os.path.join(root, rel), "rb") as f:
            while chunk := f.read(MiB):
                h.update(chunk)
        out[rel] = h.hexdigest()
    return out


def watched(root, paths):
    """What paths (relative to root) hold, found cheaply: a folder's file
    names (sync puts files in place whole, by rename), a file's size, None
    for nothing."""
    out = []
    for rel in paths:
        full = os.path.join(root, rel)
        if os.path.isdir(full):
            names = []
            folders = [full]
            while folders:
                with os.scandir(folders.pop()) as it:
                    for e in it:
                        if e.is_dir(follow_symlinks=False):
                            folders.append(e.path)
                        elif not e.name.startswith(".mossdrop-part-"):
                            names.append(os.path.relpath(e.path, full))
            out.append(sorted(names))
        else:
            try:
                out.append(os.path.getsize(full))
            except FileNotFoundError:
                out.append(None)
    return out


def converge(a, b, watch=None, whole=True, timeout=600):
    """Seconds until both trees agree. With watch, the time ends once the
    watched paths agree on both sides, polled every 20 ms: listing a large
    tree takes a good part of a second and would blur the figure. With
    whole, the whole trees must agree as well (by listing, then by digest),
    untimed when watch is given."""
    start = time.monotonic()
    took = None
    if watch is not None:
        while watched(a, watch) != watched(b, watch):
            if time.monotonic() - start > timeout:
                raise RuntimeError("no convergence of %s within %d s" % (watch, timeout))
            time.sleep(0.02)
        took = time.monotonic() - start
    if not whole:
        return took
    while listing(a) != listing(b):
        if time.monotonic() - start > timeout:
            raise RuntimeError("no convergence within %d s" % timeout)
        time.sleep(0.05)
    if took is None:
        took = time.monotonic() - start
    if digests(a) != digests(b):
        raise RuntimeError("trees list alike but differ in content")
    return took


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def small_files(root, folder, count, tag):
    os.makedirs(os.path.join(root, folder), exist_ok=True)
    for i in range(count):
        with open(os.path.join(root, folder, "f%05d.txt" % i), "wb") as f:
            f.write((tag + b"%05d" % i) * (4096 // (len(tag) + 5)) + b"\n" * (4096 % (len(tag) + 5)))


def timed_syncfs(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        start = time.monotonic()
        libc.syncfs(fd)
        return time.monotonic() - start
    finally:
        os.close(fd)


def reference(tmp, src):
    """cp -r of src and one syncfs of the copy."""
    dst = os.path.join(tmp, "ref-copy")
    timed_syncfs(tmp)
    start = time.monotonic()
    subprocess.run(["cp", "-r", src, dst], check=True)
    cp = time.monotonic() - start
    flush = timed_syncfs(dst)
    if os.path.isdir(dst):
        shutil.rmtree(dst)
    else:
        os.remove(dst)
    return cp, flush


def start_pair(tmp, a, b):
    server = LoggedServer(a, os.path.join(tmp, "main.log"), ["-sync-key", KEY])
    tlog = open(os.path.join(tmp, "target.log"), "wb")
    target = subprocess.Popen([BIN, "-sync", "http://127.0.0.1:%d" % server.port, "-dir", b, "-sync-key", KEY],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=tlog)
    return server, target, tlog


def idle_only(seconds):
    tmp = tempfile.mkdtemp(prefix="mossdrop-sync-bench-")
    a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    for side in (a, b):
        small_files(side, "f", 10000, b"x")
    server, target, tlog = start_pair(tmp, a, b)
    try:
        state = os.path.join(b, STATE)
        deadline = time.monotonic() + 300
        while not (os.path.isdir(state) and any(n.endswith(".json") for n in os.listdir(state))):
            if time.monotonic() > deadline:
                raise RuntimeError("the target wrote no baseline")
            time.sleep(0.2)
        time.sleep(6)
        c0m, c0t, t0 = cpu_seconds(server.pid), cpu_seconds(target.pid), time.monotonic()
        time.sleep(seconds)
        dt = time.monotonic() - t0
        print("%s: idle over 10000 files: main %.2f CPU s/min, target %.2f CPU s/min" % (
            BIN, (cpu_seconds(server.pid) - c0m) / dt * 60, (cpu_seconds(target.pid) - c0t) / dt * 60))
    finally:
        stop_pid(target)
        tlog.close()
        server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="smaller sizes, for a smoke run")
    ap.add_argument("--idle", type=float, default=60, help="seconds of the idle measurement")
    ap.add_argument("--idle-only", action="store_true", help="only the idle cost over 10,000 synced files")
    ap.add_argument("--repeat", type=int, default=3, help="trials of each case but the 10,000 files")
    args = ap.parse_args()
    if args.idle_only:
        return idle_only(args.idle)
    many = 1000 if args.quick else 10000
    big = (64 if args.quick else 1024) * MiB

    tmp = tempfile.mkdtemp(prefix="mossdrop-sync-bench-")
    a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
    os.makedirs(a)
    os.makedirs(b)
    main_log, target_log = os.path.join(tmp, "main.log"), os.path.join(tmp, "target.log")
    server = LoggedServer(a, main_log, ["-sync-key", KEY])
    tlog = open(target_log, "wb")
    target = subprocess.Popen([BIN, "-sync", "http://127.0.0.1:%d" % server.port, "-dir", b, "-sync-key", KEY],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=tlog)
    staged = os.path.join(tmp, "staged")  # beside both folders, on their file system

    marks = []

    marks = []

    def trial(n, trials, change, watch):
        """Trial n of trials: once everything is synced, a new marker file on
        the main computer, so that the target has just ended a cycle when it
        arrives; then the change, made n + 1/2 trials' share into the
        target's 3-second pause. Trials together thus meet every part of the
        pause evenly and show the average wait for the next cycle (1.5 s),
        rather than always the longest one, as a change made right after the
        last sync would. The change appears in the folder at once (it is made
        beside it and renamed in: a file still growing in the folder would
        end every scan that reads it). Returns the seconds until the watched
        paths agree; the whole trees are then checked."""
        converge(a, b)
        marks.append("marker-%d" % len(marks))
        with open(os.path.join(a, marks[-1]), "wb"):
            pass
        if len(marks) > 1:
            os.remove(os.path.join(a, marks[-2]))
        converge(a, b, watch=[marks[-1]], whole=False)
        time.sleep(3 * (n + 0.5) / trials)
        change()
        return converge(a, b, watch=watch)

    rows = []
    try:
        time.sleep(1)
        for count in (1000, many) if many != 1000 else (1000,):
            for side, direction in ((a, "main -> target"), (b, "target -> main")):
                times = []
                trials = args.repeat if count == 1000 else 1
                for n in range(trials):
                    rel = "small%d-%s" % (count, "m" if side == a else "t")
                    folder = os.path.join(side, rel)

                    def add_files():
                        small_files(tmp, "staged", count, b"x" if side == a else b"y")
                        os.rename(staged, folder)

                    times.append(trial(n, trials, add_files, [rel]))
                    if n < trials - 1:
                        shutil.rmtree(folder)  # each trial adds the folder anew
                cp, flush = reference(tmp, folder)
                rows.append(("%d files of 4 KiB, %s" % (count, direction), times, cp, flush))
        edits_folder = "small%d-m" % many
        for side, direction in ((a, "main -> target"), (b, "target -> main")):
            times = []
            for n in range(args.repeat):
                edited = [os.path.join(edits_folder, "f%05d.txt" % (i * 97 + n)) for i in range(10)]

                def edit():
                    for i, rel in enumerate(edited):
                        shutil.copyfile(os.path.join(side, rel), staged)
                        with open(staged, "ab") as f:
                            f.write(b"edit %s %d\n" % (direction.encode(), i))
                        os.rename(staged, os.path.join(side, rel))

                times.append(trial(n, args.repeat, edit, edited))
            rows.append(("10 edits in a folder of %d, %s" % (many, direction), times, None, None))

        # Idle: both sides hold everything; nothing changes.
        time.sleep(4)
        c0m, c0t, t0 = cpu_seconds(server.pid), cpu_seconds(target.pid), time.monotonic()
        time.sleep(args.idle)
        dt = time.monotonic() - t0
        idle_main = (cpu_seconds(server.pid) - c0m) / dt * 60
        idle_target = (cpu_seconds(target.pid) - c0t) / dt * 60

        for side, direction in ((a, "main -> target"), (b, "target -> main")):
            times = []
            rel = "big-%s.bin" % ("m" if side == a else "t")
            path = os.path.join(side, rel)
            for n in range(args.repeat):
                with open(staged, "wb") as f:
                    block = os.urandom(MiB)
                    for _ in range(big // MiB):
                        f.write(block)
                timed_syncfs(tmp)
                times.append(trial(n, args.repeat, lambda: os.rename(staged, path), [rel]))
                if n < args.repeat - 1:
                    os.remove(path)
            cp, flush = reference(tmp, path)
            rows.append(("one %d MiB file, %s" % (big // MiB, direction), times, cp, flush))
    finally:
        stop_pid(target)
        tlog.close()
        server.stop()

    print("%-48s %9s %13s %9s %9s %8s" % ("case", "sync s", "trials", "cp -r s", "syncfs s", "sync/cp"))
    for name, times, cp, flush in rows:
        mean = sum(times) / len(times)
        spread = "%.2f-%.2f" % (min(times), max(times)) if len(times) > 1 else "-"
        if cp is None:
            print("%-48s %9.2f %13s %9s %9s %8s" % (name, mean, spread, "-", "-", "-"))
        else:
            print("%-48s %9.2f %13s %9.3f %9.3f %8.1f" % (name, mean, spread, cp, flush, mean / cp))
    files = len(listing(a))
    print("idle over %d files: main %.2f CPU s/min, target %.2f CPU s/min" % (files, idle_main, idle_target))
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
