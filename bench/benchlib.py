"""What the benchmarks share: the e2e harness, big test files, process memory."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import Server  # noqa: E402,F401

MiB = 1024 * 1024


def write_random_file(path, size):
    """Writes size bytes (whole MiB) of random data and flushes them to disk."""
    with open(path, "wb") as f:
        block = os.urandom(MiB)
        for _ in range(size // MiB):
            f.write(block)
    os.sync()


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0
