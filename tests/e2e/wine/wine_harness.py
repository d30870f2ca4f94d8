"""mossdrop.exe under wine, started and watched like the Linux executable.

The program runs through tools/wine-run, which ends in exec, so the pid that
the harness holds is the program's. Folders are handed over as wine sees them
(Z: is the Linux root).
"""
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..", "..")
sys.path.insert(0, os.path.join(HERE, ".."))

import harness  # noqa: E402

WIN_BIN = os.environ.get("MOSSDROP_WIN_BIN", os.path.join(TOP, "build-win", "mossdrop.exe"))
WINE = os.environ.get("MOSSDROP_WINE", os.path.join(TOP, "tools", "wine-run"))
# Wine's first start of a prefix and its helper processes are slow.
START_TIMEOUT = 90


def winpath(path):
    """The Windows path of a Linux path."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_process(args, env=None):
    """mossdrop.exe with args under wine."""
    return harness.Process(args, env=env, prefix=[WINE], binary=WIN_BIN)


class WineServer(harness.Server):
    """The Windows main computer on 127.0.0.1; root is a Linux path."""

    def __init__(self, root=None, args=(), env=None):
        self.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-wine-") if root is None else None
        self.root = root if root is not None else os.path.join(self.tmp.name, "share")
        self.port = harness.free_port()
        self.host = "127.0.0.1"
        harness.Process.__init__(self, ["-dir", winpath(self.root), "-addr", "127.0.0.1:%d" % self.port] + list(args),
                                 env=env, prefix=[WINE], binary=WIN_BIN)
        self.wait_for_line(r"server ready", timeout=START_TIMEOUT)
        harness.wait_listening(self, self.port)
