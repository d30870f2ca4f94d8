#!/usr/bin/env python3
"""Uploads a large file through the chunk protocol in 8 MiB PUTs on loopback and
prints the rate beside a plain copy of the same file on the same disk.

Usage: bench/chunk_bench.py [SIZE_MiB]   (default 1024; MOSSDROP_BIN picks the executable)
"""
import os
import shutil
import sys
import tempfile
import time

from benchlib import MiB, Server, chunk_upload, status_kib, write_random_file


def main():
    size = int(sys.argv[1] if len(sys.argv) > 1 else 1024) * MiB
    work = tempfile.mkdtemp(prefix="chunk-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    src = os.path.join(work, "source.bin")
    try:
        write_random_file(src, size)

        start = time.monotonic()
        shutil.copyfile(src, os.path.join(work, "copy.bin"))
        os.sync()
        copy_s = time.monotonic() - start
        os.remove(os.path.join(work, "copy.bin"))

        s = Server(root=os.path.join(work, "share"))
        try:
            start = time.monotonic()
            chunk_upload(s.port, src, size, "big.bin")
            os.sync()
            upload_s = time.monotonic() - start
            rss = status_kib(s.proc.pid, "VmHWM")
        finally:
            s.stop()
        mb = size / 1e6
        print("file size            %d MiB" % (size // MiB))
        print("plain copy           %.0f MB/s" % (mb / copy_s))
        print("chunk upload (8 MiB) %.0f MB/s  (%.0f%% of the copy)" % (mb / upload_s, 100 * copy_s / upload_s))
        print("server peak RSS      %.1f MiB" % (rss / 1024))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
