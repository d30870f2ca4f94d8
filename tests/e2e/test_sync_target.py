"""Two real processes on loopback: a main computer with a key and a target
with -sync, each on its own folder, converging in two-way sync."""
import glob
import hashlib
import http.client
import json
import os
import re
import tempfile
import time
import unittest

from harness import Forwarder, Process, free_port, wait_listening

KEY = "e2e target key"
MiB = 1024 * 1024
STATE = ".mossdrop-sync"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def tree(root):
    """Path -> digest of every regular file outside the state folder and of no temporary file."""
    out = {}
    for folder, dirs, files in os.walk(root):
        rel = os.path.relpath(folder, root)
        if rel == STATE or rel.startswith(STATE + os.sep):
            continue
        for name in files:
            path = os.path.join(folder, name)
            # Temporary files are no content (part_files looks at them).
            if os.path.islink(path) or name.startswith(".mossdrop-part-"):
                continue
            try:
                with open(path, "rb") as f:
                    out[os.path.relpath(path, root).replace(os.sep, "/")] = sha(f.read())
            except FileNotFoundError:
                continue  # removed or renamed by a cycle since the walk saw it
    return out


def part_files(root):
    """Temporary files outside the stage folder. (A process killed while it
    received a chunk leaves its temporary chunk file beside the stages, where
    the stage sweep removes it a day later.)"""
    stages = os.path.join(root, STATE, "transfers")
    found = []
    for folder, _, files in os.walk(root):
        if folder != stages:
            found += [os.path.join(folder, n) for n in files if n.startswith(".mossdrop-part-")]
    return found


def conflict_copies(root):
    """Contents of every conflict copy of the target's state folder."""
    out = []
    for path in sorted(glob.glob(os.path.join(root, STATE, "conflict-*", "*"))):
        with open(path, "rb") as f:
            out.append((os.path.basename(path), f.read()))
    return out


class Pair(unittest.TestCase):
    """A main computer on folder a and a target on folder b."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-sync-")
        self.addCleanup(self.tmp.cleanup)
        self.a = os.path.join(self.tmp.name, "a")
        self.b = os.path.join(self.tmp.name, "b")
        os.makedirs(self.a)
        os.makedirs(self.b)
        self.port = free_port()
        self.main = None
        self.target = None

    def start_main(self):
        self.main = Process(["-dir", self.a, "-addr", "127.0.0.1:%d" % self.port, "-sync-key", KEY])
        self.addCleanup(self.main.stop)
        self.main.wait_for_line(r"server ready")
        wait_listening(self.main, self.port)
        return self.main

    def start_target(self, port=None):
        url = "http://127.0.0.1:%d" % (port or self.port)
        self.target = Process(["-sync", url, "-dir", self.b, "-sync-key", KEY])
        self.addCleanup(self.target.stop)
        self.target.wait_for_line(r"press Ctrl\+C to stop")
        return self.target

    def write(self, root, rel, data):
        full = os.path.join(root, rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)

    def read(self, root, rel):
        with open(os.path.join(root, rel), "rb") as f:
            return f.read()

    def converge(self, timeout=40):
        """Waits until both trees are equal and stay so over a cycle; returns the tree."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            ta, tb = tree(self.a), tree(self.b)
            if ta == tb:
                if last == ta:
                    self.assertEqual(part_files(self.a) + part_files(self.b), [])
                    return ta
                last = ta
                time.sleep(3.5)
                continue
            last = None
            time.sleep(0.3)
        self.fail("trees differ:\nmain   %s\ntarget %s" % (tree(self.a), tree(self.b)))

    def idle_cycles(self, count=2):
        """Lets the target run about count more cycles."""
        time.sleep(3.5 * count)


class FirstSync(Pair):
    def test_both_ways_with_a_conflict_copy(self):
        self.write(self.a, "only-main.txt", b"main")
        self.write(self.a, "docs/report.txt", b"main version")
        self.write(self.a, "same.txt", b"same")
        self.write(self.b, "only-target.txt", b"target")
        self.write(self.b, "deep/er/t.txt", b"nested")
        self.write(self.b, "docs/report.txt", b"target version")
        self.write(self.b, "same.txt", b"same")
        # Left by a fetch that a crash cut short two days ago: the target's
        # sweep removes it (converge checks that no part file remains).
        self.write(self.b, "docs/.mossdrop-part-123", b"half a file")
        two_days_ago = time.time() - 2 * 86400
        os.utime(os.path.join(self.b, "docs/.mossdrop-part-123"), (two_days_ago, two_days_ago))
        self.start_main()
        self.start_target()
        files = self.converge()
        self.assertEqual(set(files), {"only-main.txt", "docs/report.txt", "same.txt", "only-target.txt",
                                      "deep/er/t.txt"})
        self.assertEqual(self.read(self.b, "docs/report.txt"), b"main version")
        self.assertEqual(conflict_copies(self.b), [("report.txt", b"target version")])
        line = self.target.wait_for_line(r"both computers changed \"docs/report.txt\"; saved the target copy to ")
        self.assertIn(os.path.join(self.b, STATE, "conflict-"), line)
        # The baseline holds every synced file under the main computer's ID.
        with open(os.path.join(self.a, STATE, "host-id")) as f:
            host_id = f.read()
        with open(os.path.join(self.b, STATE, host_id + ".json")) as f:
            text = f.read()
        self.assertNotIn(" ", text)
        self.assertEqual(json.loads(text), files)


class Changes(Pair):
    def setUp(self):
        super().setUp()
        for i in range(4):
            self.write(self.a, "m%d.txt" % i, b"main %d" % i)
            self.write(self.b, "t%d.txt" % i, b"target %d" % i)
        self.write(self.a, "shared/both.txt", b"base")
        self.start_main()
        self.start_target()
        self.converge()

    def test_edits_creations_deletions_and_renames_on_each_side(self):
        self.write(self.a, "m0.txt", b"main edit")
        self.write(self.b, "t0.txt", b"target edit")
        self.write(self.a, "new/main.txt", b"new on main")
        self.write(self.b, "new/target.txt", b"new on target")
        os.remove(os.path.join(self.a, "m1.txt"))
        os.remove(os.path.join(self.b, "t1.txt"))
        os.makedirs(os.path.join(self.a, "renamed"))
        os.rename(os.path.join(self.a, "m2.txt"), os.path.join(self.a, "renamed/m2.txt"))
        os.rename(os.path.join(self.b, "t2.txt"), os.path.join(self.b, "t2-renamed.txt"))
        files = self.converge()
        self.assertNotIn("m1.txt", files)
        self.assertNotIn("t1.txt", files)
        self.assertNotIn("m2.txt", files)
        self.assertIn("renamed/m2.txt", files)
        self.assertIn("t2-renamed.txt", files)
        self.assertEqual(self.read(self.b, "m0.txt"), b"main edit")
        self.assertEqual(self.read(self.a, "t0.txt"), b"target edit")
        self.assertEqual(self.read(self.a, "new/target.txt"), b"new on target")
        self.assertEqual(conflict_copies(self.b), [])

    def test_changed_on_both_sides_keeps_the_target_version_as_a_copy(self):
        # Stop the target so that both edits happen within one gap.
        self.target.stop()
        self.write(self.a, "shared/both.txt", b"main wins")
        self.write(self.b, "shared/both.txt", b"target kept")
        self.start_target()
        self.converge()
        self.assertEqual(self.read(self.b, "shared/both.txt"), b"main wins")
        self.assertEqual(conflict_copies(self.b), [("both.txt", b"target kept")])

    def test_a_change_survives_a_deletion_on_the_other_side(self):
        self.target.stop()
        os.remove(os.path.join(self.a, "m3.txt"))
        self.write(self.b, "m3.txt", b"changed on target")
        os.remove(os.path.join(self.b, "t3.txt"))
        self.write(self.a, "t3.txt", b"changed on main")
        self.start_target()
        self.converge()
        self.assertEqual(self.read(self.a, "m3.txt"), b"changed on target")
        self.assertEqual(self.read(self.b, "t3.txt"), b"changed on main")


class Exclusions(Pair):
    def test_ignore_files_on_either_side_and_a_skip_entry(self):
        self.write(self.a, ".gitignore", b"*.log\n")
        self.write(self.a, "main.log", b"main log")
        self.write(self.b, "target.log", b"target log")
        self.write(self.b, "build/.gitignore", b"out/\n")
        self.write(self.b, "build/out/x.bin", b"target build output")
        self.write(self.a, "build/out/y.bin", b"main build output")
        os.symlink("/etc/hostname", os.path.join(self.a, "link"))
        self.write(self.b, "link", b"a file where the main computer has a link")
        self.write(self.a, "kept.txt", b"kept")
        self.start_main()
        self.start_target()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and "kept.txt" not in tree(self.b):
            time.sleep(0.3)
        self.idle_cycles()
        a, b = tree(self.a), tree(self.b)
        self.assertEqual(self.read(self.b, ".gitignore"), b"*.log\n")
        self.assertEqual(self.read(self.a, "build/.gitignore"), b"out/\n")
        self.assertNotIn("target.log", a)
        self.assertNotIn("main.log", b)
        self.assertNotIn("build/out/x.bin", a)
        self.assertNotIn("build/out/y.bin", b)
        self.assertEqual(self.read(self.b, "link"), b"a file where the main computer has a link")
        self.assertTrue(os.path.islink(os.path.join(self.a, "link")))
        self.assertEqual(part_files(self.a) + part_files(self.b), [])


class LargeFiles(Pair):
    SIZE = 100 * MiB

    def big(self, root, rel, seed):
        block = hashlib.sha256(seed).digest() * (MiB // 32)
        with open(os.path.join(root, rel), "wb") as f:
            for i in range(self.SIZE // MiB):
                f.write(bytes([i & 255]) + block[1:])

    def stage_bytes(self, root):
        return sum(os.path.getsize(p) for p in glob.glob(os.path.join(root, STATE, "transfers", "*.part")))

    def wait_stage(self, root, at_least, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.stage_bytes(root) >= at_least:
                return
            time.sleep(0.05)
        self.fail("stage did not reach %d bytes" % at_least)

    def test_download_resumes_after_the_target_is_killed(self):
        self.big(self.a, "big.bin", b"down")
        self.start_main()
        forwarder = Forwarder(self.port, 40 * MiB)
        self.addCleanup(forwarder.close)
        self.start_target(forwarder.port)
        self.wait_stage(self.b, 30 * MiB)
        self.target.stop()  # SIGKILL
        staged = self.stage_bytes(self.b)
        with forwarder.lock:
            forwarder.sent = 0
        self.start_target(forwarder.port)
        line = self.target.wait_for_line(r"resuming download of \"big.bin\" at ", timeout=30)
        self.assertNotIn(" at 0 B", line)
        self.converge(timeout=90)
        # Only the missing ranges (plus headers and file lists) came again.
        self.assertLess(forwarder.sent, self.SIZE - staged + 2 * MiB)

    def test_reports_reach_the_main_computer_about_five_times_a_second(self):
        self.big(self.a, "big.bin", b"report")
        self.start_main()
        forwarder = Forwarder(self.port, 10 * MiB)
        self.addCleanup(forwarder.close)
        self.start_target(forwarder.port)
        self.wait_stage(self.b, 2 * MiB)
        ages, reports = [], []
        start = time.monotonic()
        while time.monotonic() - start < 3:
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            conn.request("GET", "/sync/v1/status")
            listed = json.loads(conn.getresponse().read())
            conn.close()
            self.assertEqual(len(listed), 1)
            ages.append(listed[0]["ageMillis"])
            reports.append(listed[0])
            time.sleep(0.04)
        activity = [l for l in self.main.plain_lines() if "queued," in l and "current file" in l]
        self.assertLess(max(ages), 1000)
        # A new report shows as a drop of the age.
        arrivals = sum(1 for x, y in zip(ages, ages[1:]) if y < x)
        self.assertGreaterEqual(arrivals, 8, ages)
        self.assertTrue(all(r["active"] == "download" and r["size"] == self.SIZE for r in reports))
        self.assertLessEqual(len(activity), 3, activity)  # about 3.5 s of activity: at most one line per 2 s
        self.assertIn("| up", activity[0])

    def test_upload_resumes_after_the_main_computer_is_killed(self):
        self.big(self.b, "up.bin", b"up")
        self.start_main()
        self.start_target()
        self.wait_stage(self.a, 30 * MiB)
        self.main.stop()  # SIGKILL
        self.start_main()
        self.target.wait_for_line(r"resuming upload of \"up.bin\" at ", timeout=60)
        self.converge(timeout=90)


class Failures(Pair):
    def test_a_broken_state_file_is_reported_once(self):
        self.start_main()
        with open(os.path.join(self.a, STATE, "host-id")) as f:
            host_id = f.read()
        os.makedirs(os.path.join(self.b, STATE))
        state = os.path.join(self.b, STATE, host_id + ".json")
        for content in (b"null", b"[]", b""):
            with self.subTest(content=content):
                with open(state, "wb") as f:
                    f.write(content)
                self.start_target()
                self.target.wait_for_line(r"WARN +SYNC +invalid sync state in %s; retrying" % re.escape(state))
                self.idle_cycles(2)
                self.assertEqual(sum("invalid sync state" in l for l in self.target.lines()), 1)
                self.target.stop()

    def test_main_computer_down_then_back(self):
        self.write(self.b, "t.txt", b"t")
        self.start_main()
        self.start_target()
        self.converge()
        self.main.stop()
        self.target.wait_for_line(r"WARN +SYNC .*; retrying", timeout=15)
        self.idle_cycles(2)
        self.write(self.b, "while-down.txt", b"later")
        self.start_main()
        self.target.wait_for_line(r"OK +SYNC +sync resumed", timeout=15)
        self.converge()
        lines = self.target.plain_lines()
        self.assertEqual(sum("; retrying" in l for l in lines), 1, "\n".join(lines))
        self.assertEqual(sum("sync resumed" in l for l in lines), 1)


if __name__ == "__main__":
    unittest.main()
