#!/usr/bin/env python3
"""The sync API under load, on loopback, each figure beside a reference taken in
the same run (the machine is shared: compare figures of one run, not of two).

1. The file list (GET /sync/v1/manifest) of 10,000 files of 4 KiB and of 10 files
   of 100 MiB: the first request and a cached one. Reference: sha256sum over the
   same files.
2. 10,000 sequential whole-file PUTs of 4 KiB on one keep-alive connection, in
   files per second, sent by wrk. Reference: the same number of GET
   /sync/v1/status (the HTTP round trip alone).
3. GET /sync/v1/file of 1 GiB. Reference: GET /download of the same file.
4. 20 clients polling the file list of 10,000 files every 3 seconds: the main
   computer's CPU share, and the latency of the listing page meanwhile.
   Reference: the listing page's latency on the idle server.

Usage: bench/sync_api_bench.py [PART ...]   (parts: list put download poll; all by
default. MOSSDROP_BIN picks the executable, BENCH_DIR the folder, default /var/tmp;
POLL_SECONDS how long the polling runs, default 30)
"""
import hashlib
import http.client
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import MiB, Server, write_random_file

KEY = "bench-key"
AUTH = {"Authorization": "Bearer " + KEY}


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User plus system CPU time of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_small_files(root, count=10000, size=4096):
    for i in range(count):
        folder = os.path.join(root, "d%03d" % (i // 100))
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
            f.write(os.urandom(size))


def timed_get(conn, target, headers=None):
    start = time.monotonic()
    conn.request("GET", target, headers=headers or {})
    resp = conn.getresponse()
    body = resp.read()
    assert resp.status == 200, (resp.status, body[:200])
    return time.monotonic() - start, body


def sha256sum_seconds(root):
    start = time.monotonic()
    subprocess.run("find . -type f -not -path './.mossdrop-sync/*' -print0 | xargs -0 sha256sum > /dev/null",
                   shell=True, cwd=root, check=True)
    return time.monotonic() - start


def part_list(work):
    print("== file list (GET /sync/v1/manifest)")
    for name, make in [("10,000 files of 4 KiB", make_small_files),
                       ("10 files of 100 MiB", lambda r: [write_random_file(os.path.join(r, "big%d.bin" % i),
                                                                           100 * MiB) for i in range(10)])]:
        root = os.path.join(work, "list")
        os.makedirs(root)
        make(root)
        os.sync()
        s = Server(root=root, args=["-sync-key", KEY])
        try:
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=600)
            first, body = timed_get(conn, "/sync/v1/manifest", AUTH)
            cached = min(timed_get(conn, "/sync/v1/manifest", AUTH)[0] for _ in range(3))
            conn.close()
        finally:
            s.stop()
        ref = sha256sum_seconds(root)
        print("  %-22s first %7.3f s   cached %7.3f s   (%d bytes)   reference sha256sum %7.3f s   load %s"
              % (name, first, cached, len(body), ref, loadavg()))
        shutil.rmtree(root)


WRK_PUT = """
local count, answered, failed = 0, 0, 0
local body = string.rep("%(byte)s", 4096)
local headers = {["Authorization"] = "Bearer %(key)s", ["X-Sync-Before"] = "", ["X-Sync-After"] = "%(digest)s",
                 ["Content-Type"] = "application/octet-stream"}
request = function()
  local path = string.format("/sync/v1/file?path=d%%03d/f%%05d.bin", math.floor(count / 100), count)
  count = count + 1
  return wrk.format("PUT", path, headers, body)
end
response = function(status)
  if status ~= 204 then failed = failed + 1 end
  answered = answered + 1
  if answered >= %(count)d then wrk.thread:stop() end
end
"""

WRK_GET = """
local answered = 0
response = function(status)
  answered = answered + 1
  if answered >= %(count)d then wrk.thread:stop() end
end
"""


def wrk_rate(url, script, seconds):
    """Requests per second of wrk on one connection, one request at a time, until the script stops
    sending. wrk then idles until its duration ends, so the rate is one over the mean latency (the
    time from writing a request to reading its whole answer)."""
    with tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False) as f:
        f.write(script)
    try:
        out = subprocess.run(["wrk", "-t1", "-c1", "-d%ds" % seconds, "--latency", "-s", f.name, url],
                             capture_output=True, text=True, check=True, timeout=seconds + 60).stdout
    finally:
        os.unlink(f.name)
    units = {"us": 1e-6, "ms": 1e-3, "s": 1.0}
    for line in out.splitlines():
        words = line.split()
        if words and words[0] == "Latency":
            mean = words[1]
            unit = mean.lstrip("0123456789.")
            return 1 / (float(mean[:-len(unit)]) * units[unit]), out
    raise AssertionError(out)


def part_put(work, count=10000):
    print("== %d sequential PUT /sync/v1/file of 4 KiB on one keep-alive connection (wrk)" % count)
    root = os.path.join(work, "put")
    s = Server(root=root, args=["-sync-key", KEY])
    try:
        base = "http://127.0.0.1:%d" % s.port
        digest = hashlib.sha256(b"x" * 4096).hexdigest()
        cpu0 = cpu_seconds(s.proc.pid)
        rate, out = wrk_rate(base + "/sync/v1/file",
                             WRK_PUT % {"byte": "x", "key": KEY, "digest": digest, "count": count}, 30)
        server_cpu = cpu_seconds(s.proc.pid) - cpu0
        # wrk may send one request more than it counts.
        stored = sum(len(files) for folder, _, files in os.walk(root) if ".mossdrop-sync" not in folder)
        assert stored in (count, count + 1), (stored, out)
        ref, _ = wrk_rate(base + "/sync/v1/status", WRK_GET % {"count": count}, 10)
    finally:
        s.stop()
    print("  PUT 4 KiB              %7.0f files/s   (server CPU %.0f us per file)" % (rate, server_cpu / stored * 1e6))
    print("  reference GET status   %7.0f requests/s   load %s" % (ref, loadavg()))
    shutil.rmtree(root)


def curl_seconds(url, headers=()):
    args = ["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}"]
    for h in headers:
        args += ["-H", h]
    start = time.monotonic()
    out = subprocess.run(args + [url], capture_output=True, check=True, timeout=600)
    assert out.stdout == b"200", out.stdout
    return time.monotonic() - start


def part_download(work, size=1024 * MiB):
    print("== GET /sync/v1/file of 1 GiB")
    root = os.path.join(work, "download")
    os.makedirs(root)
    write_random_file(os.path.join(root, "big.bin"), size)
    s = Server(root=root, args=["-sync-key", KEY])
    try:
        base = "http://127.0.0.1:%d" % s.port
        curl_seconds(base + "/download?path=big.bin")  # page cache warm for both
        for _ in range(2):
            sync_s = curl_seconds(base + "/sync/v1/file?path=big.bin", ["Authorization: Bearer " + KEY])
            ref_s = curl_seconds(base + "/download?path=big.bin")
            print("  /sync/v1/file %6.0f MB/s   reference /download %6.0f MB/s   load %s"
                  % (size / 1e6 / sync_s, size / 1e6 / ref_s, loadavg()))
    finally:
        s.stop()
    shutil.rmtree(root)


def page_latencies(port, seconds, period=0.25):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        out.append(timed_get(conn, "/", {"Host": "localhost"})[0])
        time.sleep(period)
    conn.close()
    return out


def describe(latencies):
    latencies = sorted(latencies)
    p95 = latencies[min(len(latencies) - 1, int(len(latencies) * 0.95))]
    return "median %6.1f ms  p95 %6.1f ms  max %6.1f ms  (%d requests)" % (
        statistics.median(latencies) * 1000, p95 * 1000, latencies[-1] * 1000, len(latencies))


def part_poll(work, clients=20, period=3.0):
    seconds = float(os.environ.get("POLL_SECONDS", "30"))
    print("== %d clients polling the file list of 10,000 files every %.0f s, for %.0f s" % (clients, period, seconds))
    root = os.path.join(work, "poll")
    os.makedirs(root)
    make_small_files(root)
    s = Server(root=root, args=["-sync-key", KEY])
    try:
        idle = page_latencies(s.port, 5)
        stop = threading.Event()
        answers = []
        lock = threading.Lock()

        def poller():
            conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=120)
            next_at = time.monotonic() + random.uniform(0, period)
            while not stop.is_set():
                delay = next_at - time.monotonic()
                if delay > 0 and stop.wait(delay):
                    break
                took, _ = timed_get(conn, "/sync/v1/manifest", AUTH)
                with lock:
                    answers.append(took)
                next_at += period
            conn.close()

        threads = [threading.Thread(target=poller) for _ in range(clients)]
        for t in threads:
            t.start()
        time.sleep(period)  # every client has started polling
        cpu0, t0 = cpu_seconds(s.proc.pid), time.monotonic()
        busy = page_latencies(s.port, seconds)
        share = (cpu_seconds(s.proc.pid) - cpu0) / (time.monotonic() - t0)
        stop.set()
        for t in threads:
            t.join(timeout=120)
    finally:
        s.stop()
    print("  server CPU share       %5.1f %% of one core" % (share * 100))
    print("  file list answers      %s" % describe(answers))
    print("  listing page, polled   %s" % describe(busy))
    print("  listing page, idle     %s   load %s" % (describe(idle), loadavg()))
    shutil.rmtree(root)


def main():
    parts = sys.argv[1:] or ["list", "put", "download", "poll"]
    work = tempfile.mkdtemp(prefix="sync-api-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    print("load average at start: %s (%d cores)" % (loadavg(), os.cpu_count()))
    try:
        for part in parts:
            {"list": part_list, "put": part_put, "download": part_download, "poll": part_poll}[part](work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
