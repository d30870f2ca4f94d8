"""A Windows target under wine and a Linux main computer converge: the set-up
command from the page run as written, non-ASCII names, a 20 MiB file in
chunks, deletions and changes both ways, and a conflict."""
import glob
import hashlib
import os
import signal
import tempfile
import time
import unittest
import urllib.request

from wine_harness import START_TIMEOUT, WIN_BIN, WINE, harness, winpath

KEY = "wine target key"
STATE = ".mossdrop-sync"
BIG = os.urandom(20 * 1024 * 1024)
NAMES = {
    "Überall/naïve café.txt": "grüße aus Linux".encode(),
    "big.bin": BIG,
    "docs/report.txt": b"main version",
    "to-delete.txt": b"same on both",
}
TARGET_NAMES = {
    "日本語 メモ.txt": "ターゲット".encode(),
    "docs/report.txt": b"target version",
    "to-delete.txt": b"same on both",
}


def tree(root):
    """Path -> digest of every regular file outside the state folder."""
    out = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not (folder == root and d == STATE)]
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root).replace(os.sep, "/")] = hashlib.sha256(f.read()).hexdigest()
    return out


def write(root, rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def started_with(marker):
    """The pids whose command line holds marker. Wine starts a program that
    CMD runs as a process of its own (not a Linux child of CMD's), which is
    found by the unique folder on its command line."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) != os.getpid():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if marker.encode() in f.read():
                        found.append(int(entry))
            except OSError:
                continue
    return found


class WineTarget(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-wine-sync-")
        self.addCleanup(self.tmp.cleanup)
        self.a = os.path.join(self.tmp.name, "main")
        # An ASCII folder: CMD reads batch files in the ANSI code page. (The
        # Windows main computer's tests start in a non-ASCII folder.)
        self.b = os.path.join(self.tmp.name, "target folder")
        self.setup_dir = os.path.join(self.tmp.name, "Downloads")
        for folder in (self.a, self.b, self.setup_dir):
            os.makedirs(folder)
        for rel, data in NAMES.items():
            write(self.a, rel, data)
        for rel, data in TARGET_NAMES.items():
            write(self.b, rel, data)
        self.port = harness.free_port()
        self.main = harness.Process(["-dir", self.a, "-addr", "127.0.0.1:%d" % self.port, "-sync-key", KEY,
                                     "-client-exe", WIN_BIN])
        self.addCleanup(self.main.stop)
        self.main.wait_for_line(r"server ready")
        harness.wait_listening(self.main, self.port)

    def start_target_as_the_page_says(self):
        # The download of the page's first command, then its sync command as
        # written, in CMD, from the folder that holds mossdrop.exe.
        url = "http://127.0.0.1:%d" % self.port
        with urllib.request.urlopen(url + "/client.exe", timeout=60) as resp:
            exe = resp.read()
        with open(WIN_BIN, "rb") as f:
            self.assertEqual(exe, f.read())
        with open(os.path.join(self.setup_dir, "mossdrop.exe"), "wb") as f:
            f.write(exe)
        command = '.\\mossdrop.exe -sync "%s" -dir "%s"' % (url, winpath(self.b))
        # CMD reads the command from a batch file, exactly as typed (wine
        # would quote it again as an argument).
        with open(os.path.join(self.setup_dir, "setup.cmd"), "w", encoding="utf-8") as f:
            f.write(command + "\r\n")
        target = harness.Process(["/c", "setup.cmd"], env={"MOSSDROP_SYNC_KEY": KEY}, cwd=self.setup_dir,
                                 prefix=[WINE], binary="cmd")
        self.addCleanup(target.stop)
        self.addCleanup(self.stop_started, os.path.basename(self.tmp.name))
        target.wait_for_line(r"press Ctrl\+C to stop", timeout=START_TIMEOUT)
        self.target = target
        return target

    def stop_started(self, marker):
        for pid in started_with(marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def converge(self, timeout=240):
        """Waits until both trees are equal and stay so over a cycle."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            ta, tb = tree(self.a), tree(self.b)
            if ta == tb:
                if last == ta:
                    return ta
                last = ta
                time.sleep(3.5)
                continue
            last = None
            time.sleep(0.5)
        self.fail("trees differ:\nmain   %s\ntarget %s\ntarget log:\n%s" % (
            sorted(tree(self.a)), sorted(tree(self.b)), "\n".join(self.target.plain_lines()[-30:])))

    def read(self, root, rel):
        with open(os.path.join(root, rel), "rb") as f:
            return f.read()

    def test_set_up_from_the_page_and_sync_both_ways(self):
        target = self.start_target_as_the_page_says()
        files = self.converge()
        self.assertEqual(set(files), set(NAMES) | set(TARGET_NAMES))
        self.assertEqual(self.read(self.b, "big.bin"), BIG)
        self.assertEqual(self.read(self.a, "日本語 メモ.txt"), "ターゲット".encode())
        # Both had docs/report.txt: the main computer's wins, the target's
        # is kept as a conflict copy.
        self.assertEqual(self.read(self.b, "docs/report.txt"), b"main version")
        copies = glob.glob(os.path.join(self.b, STATE, "conflict-*", "report.txt"))
        self.assertEqual([self.read(self.b, os.path.relpath(c, self.b)) for c in copies], [b"target version"])
        target.wait_for_line(r"both computers changed \"docs/report.txt\"")

        # Later changes: a deletion and a new file on the target, a change on
        # the main computer.
        os.remove(os.path.join(self.b, "to-delete.txt"))
        write(self.b, "Überall/neu ä.txt", "vom Ziel".encode())
        write(self.a, "Überall/naïve café.txt", b"changed on main")
        files = self.converge()
        self.assertNotIn("to-delete.txt", files)
        self.assertEqual(self.read(self.a, "Überall/neu ä.txt"), "vom Ziel".encode())
        self.assertEqual(self.read(self.b, "Überall/naïve café.txt"), b"changed on main")
        self.assertTrue(all(not l.endswith("\r") for l in target.lines()))


if __name__ == "__main__":
    unittest.main()
