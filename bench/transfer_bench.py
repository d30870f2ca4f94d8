#!/usr/bin/env python3
"""Downloads and uploads a large file through GET /download and POST /upload on
loopback with curl, and prints the throughput of each and the server's peak
resident memory, which must not grow with the file's size.

Usage: bench/transfer_bench.py [SIZE_MiB]   (default 1024; MOSSDROP_BIN picks the
executable, BENCH_DIR the folder for the files, default /var/tmp)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from benchlib import MiB, Server, status_kib, write_random_file


def curl(args, timeout):
    """Runs curl; returns (HTTP status, seconds)."""
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", *args],
                         capture_output=True, timeout=timeout, check=True)
    return int(out.stdout), time.monotonic() - start


def main():
    size = int(sys.argv[1] if len(sys.argv) > 1 else 1024) * MiB
    work = tempfile.mkdtemp(prefix="transfer-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    root = os.path.join(work, "share")
    os.makedirs(root)
    src = os.path.join(root, "big.bin")
    try:
        write_random_file(src, size)

        s = Server(root=root)
        try:
            base = "http://127.0.0.1:%d" % s.port
            rss_idle = status_kib(s.proc.pid, "VmRSS")
            status, down_s = curl([base + "/download?path=big.bin"], timeout=600)
            assert status == 200, status
            rss_down = status_kib(s.proc.pid, "VmHWM")
            status, up_s = curl(["-F", "file=@%s;filename=uploaded.bin" % src, base + "/upload"], timeout=600)
            assert status == 204, status
            assert os.path.getsize(os.path.join(root, "uploaded.bin")) == size
            peak = status_kib(s.proc.pid, "VmHWM")
        finally:
            s.stop()
        mb = size / 1e6
        print("file size              %d MiB" % (size // MiB))
        print("download (sendfile)    %.0f MB/s  (%.2f s)" % (mb / down_s, down_s))
        print("upload (curl -F)       %.0f MB/s  (%.2f s)" % (mb / up_s, up_s))
        print("server RSS at start    %.1f MiB" % (rss_idle / 1024))
        print("server peak RSS        %.1f MiB after the download, %.1f MiB after the upload"
              % (rss_down / 1024, peak / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
