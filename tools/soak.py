"""A sync soak: a main computer and a target on loopback, random edits,
creations, deletions and renames on both sides while transfers run, SIGKILL of
either process at random moments, then quiet and a check of what must hold.

    tools/soak 10m [--seed N] [--work DIR] [--round 180]

The run is cut into rounds: chaos for --round seconds, then both processes run
undisturbed until the two folders agree, then the checks. Every write carries a
header naming its side, serial and path, and every action is logged, so the
checker knows each content that was ever put on disk and the last action of
each side on each path.

Checks after every round:
  * both trees are identical (paths and contents);
  * every file of both trees and of the conflict copies holds content that was
    written (or a prefix of a file that was being written in place at the time);
  * the last write of each side to each path is still there, at that path or as
    a conflict copy on the target, unless the other side later edited, deleted
    or renamed that very content at that path (every action records what it
    replaced: files are moved out of the way before they are read);
  * no temporary ".mossdrop-part-" file lies outside the stage folder, except
    those that a process killed while writing could not remove (counted apart).
Exit status 0 when no violation was found, 1 otherwise.
"""
import argparse
import glob
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("MOSSDROP_BIN", os.path.join(HERE, "..", "build", "mossdrop"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from harness import Forwarder  # noqa: E402
KEY = "soak key"
MiB = 1024 * 1024
STATE = ".mossdrop-sync"
HEADER = re.compile(rb"^mossdrop-soak side=(\w) serial=(\d+) size=(\d+)\n")
SIDES = ("main", "target")


def parse_duration(text):
    m = re.fullmatch(r"(\d+)([smh]?)", text)
    if not m:
        raise argparse.ArgumentTypeError("duration like 90s, 10m or 1h")
    return int(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def sha(data):
    return hashlib.sha256(data).hexdigest()


def content(side, serial, size):
    """The deterministic bytes of one write: a header and seeded noise."""
    head = b"mossdrop-soak side=%s serial=%d size=%d\n" % (side[0].encode(), serial, size)
    rng = random.Random(serial)
    return head + rng.randbytes(max(0, size - len(head)))


def read(path):
    with open(path, "rb") as f:
        return f.read()


def tree(root):
    """Path -> digest of every regular file outside the state folder."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == STATE:
            dirs[:] = []
            continue
        for name in files:
            full = os.path.join(folder, name)
            if os.path.islink(full) or name.startswith(".mossdrop-part-"):
                continue
            try:
                out[os.path.relpath(full, root)] = sha(read(full))
            except FileNotFoundError:
                out[os.path.relpath(full, root)] = "vanished"
    return out


def part_files(root):
    """Temporary files outside the stage folder: (in the shared tree, in the state folder)."""
    stages = os.path.join(root, STATE, "transfers")
    visible, hidden = [], []
    for folder, _, files in os.walk(root):
        if folder == stages:
            continue
        for n in files:
            if n.startswith(".mossdrop-part-"):
                rel = os.path.relpath(os.path.join(folder, n), root)
                (hidden if rel.startswith(STATE + os.sep) else visible).append(rel)
    return visible, hidden


class Side:
    """One process (main computer or target) with its folder and log file."""

    def __init__(self, name, root, args, logdir):
        self.name = name
        self.root = root
        self.args = args
        self.logdir = logdir
        self.proc = None
        self.starts = 0
        self.log = None

    def start(self):
        self.starts += 1
        self.log = os.path.join(self.logdir, "%s-%d.log" % (self.name, self.starts))
        with open(self.log, "wb") as f:
            self.proc = subprocess.Popen([BIN] + self.args, stdout=subprocess.DEVNULL, stderr=f)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait(timeout=30)


class Soak:
    def __init__(self, opts):
        self.opts = opts
        self.rng = random.Random(opts.seed)
        self.work = opts.work or tempfile.mkdtemp(prefix="mossdrop-soak-")
        self.roots = {"main": os.path.join(self.work, "main"), "target": os.path.join(self.work, "target")}
        self.scratch = os.path.join(self.work, "scratch")
        for d in list(self.roots.values()) + [self.scratch]:
            os.makedirs(d, exist_ok=True)
        self.serial = 0
        # Every full content ever written: digest -> serial; in-place writes by serial.
        self.written = {}
        self.in_place = {}
        # (side, path) -> list of (time, kind, digest): kind "write" or "delete".
        self.events = {}
        self.stats = dict(edits=0, creations=0, deletions=0, renames=0, large_writes=0, in_place=0,
                          overtaken=0, kills=0, rounds=0, violations=0)
        self.violations = []
        self.kill_times = {}
        port = self._free_port()
        self.counter = Forwarder(port)
        self.sides = {
            "main": Side("main", self.roots["main"],
                         ["-dir", self.roots["main"], "-addr", "127.0.0.1:%d" % port, "-sync-key", KEY], self.work),
            "target": Side("target", self.roots["target"],
                           ["-sync", "http://127.0.0.1:%d" % self.counter.port, "-dir", self.roots["target"],
                            "-sync-key", KEY], self.work),
        }
        self.actions_log = open(os.path.join(self.work, "actions.log"), "w")

    @staticmethod
    def _free_port():
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    # --- actions -----------------------------------------------------------

    def note(self, side, path, kind, digest, replaced):
        """Logs one action. replaced is the digest of the file that the action
        replaced or removed, None when there was none, "?" when unknown."""
        self.serial += 1
        self.events.setdefault((side, path), []).append((self.serial, kind, digest, replaced))
        self.actions_log.write("%d %s %s %s %s replaced %s\n" % (self.serial, side, kind, path, digest or "-",
                                                                  replaced or "-"))

    def take(self, full):
        """Moves the file at full out of the tree in one step; returns its digest or None."""
        self.serial += 1
        away = os.path.join(self.scratch, "old%d" % self.serial)
        try:
            os.rename(full, away)
        except FileNotFoundError:
            return None
        digest = sha(read(away))
        os.remove(away)
        return digest

    def paths(self, side):
        root = self.roots[side]
        return [p for p in tree(root)]

    def new_path(self):
        depth = self.rng.choice((0, 0, 1, 1, 2))
        dirs = ["d%d" % self.rng.randrange(6) for _ in range(depth)]
        return os.path.join(*dirs, "f%d.bin" % self.rng.randrange(60))

    def size(self):
        if self.rng.random() < 0.08:
            self.stats["large_writes"] += 1
            return self.rng.randrange(2 * MiB, 7 * MiB)
        return self.rng.choice((60, 200, 1000, 5000, 40000, 200000))

    def write(self, side, path):
        self.serial += 1
        size = self.size()
        data = content(side, self.serial, size)
        digest = sha(data)
        self.written[digest] = self.serial
        full = os.path.join(self.roots[side], path)
        tmp = os.path.join(self.scratch, "w%d" % self.serial)
        for _ in range(5):
            try:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                if os.path.isdir(full):
                    return
                if self.rng.random() < 0.25:
                    self._write_in_place(side, path, full, data)
                    return
                # Like an editor that keeps a backup: the old file is moved
                # away, the new one linked in place (never over a file that
                # the sync put there in between).
                with open(tmp, "wb") as f:
                    f.write(data)
                replaced = self.take(full)
                try:
                    os.link(tmp, full)
                except FileExistsError:
                    if replaced is not None:
                        self.note(side, path, "delete", None, replaced)
                    continue
                os.remove(tmp)
                self.note(side, path, "write", digest, replaced)
                return
            except FileNotFoundError:
                continue  # the sync pruned the folder in between
        if os.path.exists(tmp):
            os.remove(tmp)

    def _write_in_place(self, side, path, full, data):
        """Overwrites the file where it stands, in pieces, so the sync can see it half written."""
        self.stats["in_place"] += 1
        self.in_place[self.serial] = data
        try:
            fd = os.open(full, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
            replaced = None
        except FileExistsError:
            fd = os.open(full, os.O_RDWR)
            with open(fd, "rb", closefd=False) as f:
                replaced = sha(f.read())
        with open(fd, "r+b") as f:
            ident = os.fstat(f.fileno()).st_ino
            f.seek(0)
            f.truncate()
            piece = 256 * 1024
            for at in range(0, len(data), piece):
                f.write(data[at:at + piece])
                f.flush()
                if len(data) > piece:
                    time.sleep(0.01)
        try:
            landed = os.stat(full).st_ino == ident
        except FileNotFoundError:
            landed = False
        if landed:
            self.note(side, path, "write", sha(data), replaced)
        else:
            # The sync replaced the file while it was open: what was written
            # after the swap went to an unlinked file.
            self.stats["overtaken"] += 1
            self.note(side, path, "overtaken", None, "?")

    def act(self):
        side = self.rng.choice(SIDES)
        existing = self.paths(side)
        roll = self.rng.random()
        if not existing or roll < 0.30:
            path = self.new_path()
            self.stats["creations" if path not in existing else "edits"] += 1
            self.write(side, path)
        elif roll < 0.65:
            self.stats["edits"] += 1
            self.write(side, self.rng.choice(existing))
        elif roll < 0.80:
            path = self.rng.choice(existing)
            replaced = self.take(os.path.join(self.roots[side], path))
            if replaced is None:
                return
            self.stats["deletions"] += 1
            self.note(side, path, "delete", None, replaced)
        elif roll < 0.84:
            self.rename_folder(side, existing)
        else:
            src = self.rng.choice(existing)
            dst = self.new_path()
            fsrc, fdst = os.path.join(self.roots[side], src), os.path.join(self.roots[side], dst)
            if os.path.lexists(fdst) or src == dst:
                return
            self.serial += 1
            away = os.path.join(self.scratch, "mv%d" % self.serial)
            try:
                os.rename(fsrc, away)
            except FileNotFoundError:
                return
            digest = sha(read(away))
            self.stats["renames"] += 1
            self.note(side, src, "delete", None, digest)
            try:
                os.makedirs(os.path.dirname(fdst), exist_ok=True)
                os.link(away, fdst)
                self.note(side, dst, "write", digest, None)
            except (FileExistsError, FileNotFoundError):
                pass  # the sync put a file there, or pruned the folder: the move became a deletion
            os.remove(away)

    def rename_folder(self, side, existing):
        """Moves a whole folder under a name that no folder of this side has."""
        folders = sorted({os.path.dirname(p) for p in existing if os.path.dirname(p)})
        if not folders:
            return
        src = self.rng.choice(folders)
        dst = os.path.join(os.path.dirname(src), "d%d" % self.rng.randrange(6))
        fsrc, fdst = os.path.join(self.roots[side], src), os.path.join(self.roots[side], dst)
        if os.path.lexists(fdst):
            return
        try:
            os.rename(fsrc, fdst)
        except OSError:
            return
        self.stats["renames"] += 1
        for folder, _, files in os.walk(fdst):
            for name in files:
                if name.startswith(".mossdrop-part-"):
                    continue
                new = os.path.relpath(os.path.join(folder, name), self.roots[side])
                old = os.path.join(src, os.path.relpath(new, dst))
                try:
                    digest = sha(read(os.path.join(folder, name)))
                except FileNotFoundError:
                    continue
                self.note(side, old, "delete", None, digest)
                self.note(side, new, "write", digest, None)

    # --- processes -----------------------------------------------------------

    def ensure_running(self):
        for side in self.sides.values():
            if side.proc is not None and not side.alive() and not getattr(side, "killed", False):
                self.violation("%s ended by itself with status %s; log %s" % (side.name, side.proc.returncode,
                                                                             side.log))
            if not side.alive():
                side.killed = False
                side.start()

    def kill(self, side):
        s = self.sides[side]
        s.killed = True
        s.kill()
        self.stats["kills"] += 1
        self.kill_times.setdefault(side, []).append(time.time())
        self.actions_log.write("%d kill %s\n" % (self.serial, side))

    def inject(self):
        """Faults the checker must report: a file deleted and one overwritten with
        foreign bytes, both behind the log's back."""
        for side in SIDES:
            existing = self.paths(side)
            if len(existing) < 2:
                continue
            victim, garbled = self.rng.sample(existing, 2)
            os.remove(os.path.join(self.roots[side], victim))
            with open(os.path.join(self.roots[side], garbled), "wb") as f:
                f.write(b"never written by the soak")
            print("injected: removed %s/%s, garbled %s/%s" % (side, victim, side, garbled), flush=True)
            return

    # --- checks --------------------------------------------------------------

    def violation(self, text):
        self.stats["violations"] += 1
        self.violations.append(text)
        print("VIOLATION: " + text, flush=True)

    def conflicts(self):
        out = []
        for path in glob.glob(os.path.join(self.roots["target"], STATE, "conflict-*", "*")):
            out.append((path, sha(read(path))))
        return out

    def known(self, full):
        """Whether the file holds content that was written, or a prefix of an in-place write."""
        data = read(full)
        if sha(data) in self.written:
            return True
        if not data:
            return bool(self.in_place)
        m = HEADER.match(data)
        whole = self.in_place.get(int(m.group(2))) if m else None
        return whole is not None and whole.startswith(data)

    def converge(self, timeout):
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            self.ensure_running()
            a, b = tree(self.roots["main"]), tree(self.roots["target"])
            if a == b:
                if last == a:
                    return a, b
                last = a
                time.sleep(8)
                continue
            last = None
            time.sleep(1)
        return tree(self.roots["main"]), tree(self.roots["target"])

    def check(self):
        a, b = self.converge(self.opts.quiet)
        if a != b:
            only_a = sorted(set(a) - set(b))
            only_b = sorted(set(b) - set(a))
            differ = sorted(p for p in set(a) & set(b) if a[p] != b[p])
            self.violation("trees differ after quiet: only main %s, only target %s, different %s"
                           % (only_a[:10], only_b[:10], differ[:10]))
        conflicts = self.conflicts()
        for side, files in (("main", a), ("target", b)):
            for path in files:
                full = os.path.join(self.roots[side], path)
                if os.path.exists(full) and not self.known(full):
                    self.violation("%s/%s holds content that was never written" % (side, path))
        for path, _ in conflicts:
            if not self.known(path):
                self.violation("conflict copy %s holds content that was never written" % path)
        kept = {d for _, d in conflicts}
        for (side, path), events in self.events.items():
            t, kind, digest, _ = events[-1]
            if kind != "write":
                continue
            # The other side may replace or delete this write once it holds it;
            # an action of the other side on a file that is not this write
            # (an older version, its own edit) must leave it standing.
            other = self.events.get((SIDES[1] if side == "main" else SIDES[0], path), [])
            if any(ot > t and replaced in (digest, "?") for ot, _, _, replaced in other):
                continue
            if a.get(path) == digest and b.get(path) == digest:
                continue
            if digest in kept:
                continue
            self.violation("last write of %s to %s (action %d, %s) was lost: main has %s, target has %s"
                           % (side, path, t, digest[:12], a.get(path, "nothing")[:12],
                              b.get(path, "nothing")[:12]))
        for side in SIDES:
            visible, hidden = part_files(self.roots[side])
            left = 0
            for p in visible:
                try:
                    mtime = os.stat(os.path.join(self.roots[side], p)).st_mtime
                except FileNotFoundError:
                    continue
                # A process killed while it wrote a file cannot remove its
                # temporary file; those are counted, any other is a leak.
                if any(0 <= k - mtime < 60 for k in self.kill_times.get(side, [])):
                    left += 1
                else:
                    self.violation("temporary file %s/%s left outside the stage folder" % (side, p))
            self.stats["%s_temp_files_left_by_kills" % side] = left
            self.stats["%s_state_temp_files" % side] = len(hidden)
        self.stats["conflicts"] = len(conflicts)
        self.stats["files"] = len(a)

    # --- run -----------------------------------------------------------------

    def run(self, duration):
        end = time.monotonic() + duration
        self.ensure_running()
        while time.monotonic() < end:
            round_end = min(end, time.monotonic() + self.opts.round)
            next_kill = time.monotonic() + self.rng.uniform(5, 30)
            while time.monotonic() < round_end:
                self.ensure_running()
                self.act()
                if time.monotonic() >= next_kill:
                    self.kill(self.rng.choice(SIDES))
                    time.sleep(self.rng.choice((0, 0.2, 1, 3)))
                    self.ensure_running()
                    next_kill = time.monotonic() + self.rng.uniform(5, 30)
                time.sleep(self.rng.choice((0, 0.02, 0.1, 0.3, 0.6)))
            if self.opts.inject:
                self.inject()
            self.stats["rounds"] += 1
            self.check()
            self.report()
        for side in self.sides.values():
            side.killed = True
            side.kill()
        return not self.violations

    def report(self):
        stats = dict(self.stats, bytes_moved=self.counter.moved(), work=self.work)
        print(json.dumps(stats, sort_keys=True), flush=True)
        self.actions_log.flush()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("duration", type=parse_duration)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--work", help="folder for both trees and the logs (default: a new temporary one)")
    parser.add_argument("--round", type=int, default=180, help="seconds of chaos per round")
    parser.add_argument("--quiet", type=int, default=240, help="longest wait for the folders to agree")
    parser.add_argument("--inject", action="store_true", help="damage files behind the log's back (checks the checker)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder after a clean run")
    opts = parser.parse_args()
    if opts.seed is None:
        opts.seed = random.randrange(1 << 30)
    print("seed %d" % opts.seed, flush=True)
    soak = Soak(opts)
    ok = soak.run(opts.duration)
    soak.report()
    for v in soak.violations:
        print("VIOLATION: " + v)
    if ok and not opts.keep and not opts.work:
        shutil.rmtree(soak.work, ignore_errors=True)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
