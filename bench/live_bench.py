#!/usr/bin/python3
"""The live socket at scale, on loopback, each figure beside a reference taken
in the same run (the machine is shared: compare figures of one run, not of
two). Needs /usr/bin/python3 with the websockets module.

1. 200 open live sockets on one folder of 200 files, for LIVE_SECONDS: the main
   computer's CPU share and resident memory, and the messages the clients
   received per second. References: the same server with no socket open, and
   200 clients that instead poll GET /sync/v1/status five times a second (the
   same number of answers over plain HTTP).
2. The time from a file appearing on disk to the message that lists it on an
   open socket: on one socket, and until the last of 200 sockets has it.
   Reference: the folder poller's period (1 s; a change waits half of it on
   average).

Usage: bench/live_bench.py [PART ...]   (parts: scale latency; both by default.
MOSSDROP_BIN picks the executable, BENCH_DIR the folder, default /var/tmp;
LIVE_SECONDS how long each load is measured, default 20)
"""
import asyncio
import http.client
import json
import os
import random
import shutil
import statistics
import sys
import tempfile
import threading
import time
import urllib.parse

from benchlib import Server, raise_file_limit, status_kib

import websockets

KEY = "bench-key"
SOCKETS = 200
FOLDER = "shared"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def cpu_seconds(pid):
    """User plus system CPU time of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(server, seconds):
    """The server's CPU share (of one core) over seconds, and its resident memory at the end, in MiB."""
    cpu0, t0 = cpu_seconds(server.proc.pid), time.monotonic()
    time.sleep(seconds)
    share = (cpu_seconds(server.proc.pid) - cpu0) / (time.monotonic() - t0)
    return share, status_kib(server.proc.pid, "VmRSS") / 1024


def describe(values):
    values = sorted(values)
    if not values:
        return "none"
    p90 = values[min(len(values) - 1, int(len(values) * 0.9))]
    return "median %6.0f ms  p90 %6.0f ms  max %6.0f ms  (n=%d)" % (
        statistics.median(values) * 1000, p90 * 1000, values[-1] * 1000, len(values))


def live_url(server, path):
    return "ws://127.0.0.1:%d/live?%s" % (server.port, urllib.parse.urlencode({"path": path}))


class LiveClients:
    """SOCKETS live sockets on one folder in a thread of their own, counting
    messages and noting when each socket first saw a given file."""

    def __init__(self, server, count):
        self.server = server
        self.count = count
        self.messages = 0
        self.files = []  # per socket: (arrival time, text) of each message with "files"
        self.lock = threading.Lock()
        self.ready = threading.Event()
        self.loop = asyncio.new_event_loop()
        self.stop_event = None
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        if not self.ready.wait(120):
            raise RuntimeError("the live sockets did not open: %s" % self.error)
        if self.error:
            raise RuntimeError(self.error)

    def _run(self):
        asyncio.set_event_loop(self.loop)
        try:
            self.loop.run_until_complete(self._main())
        except Exception as e:  # reported to the caller
            self.error = repr(e)
            self.ready.set()

    async def _client(self, opened):
        async with websockets.connect(live_url(self.server, FOLDER), max_size=None, compression=None,
                                      open_timeout=60) as ws:
            await ws.recv()  # the snapshot
            files = []
            with self.lock:
                self.files.append(files)
            opened.release()
            while not self.stop_event.is_set():
                try:
                    text = await asyncio.wait_for(ws.recv(), 1)
                except asyncio.TimeoutError:
                    continue
                now = time.monotonic()
                with self.lock:
                    self.messages += 1
                    # Parsed later, outside the measurement: the client's own
                    # cost stays out of the arrival times.
                    if '"files":' in text:
                        files.append((now, text))

    async def _main(self):
        self.stop_event = asyncio.Event()
        opened = asyncio.Semaphore(0)
        tasks = []
        for _ in range(self.count):
            tasks.append(asyncio.ensure_future(self._client(opened)))
            await asyncio.sleep(0.005)
        for _ in range(self.count):
            await asyncio.wait_for(opened.acquire(), 60)
        self.ready.set()
        await asyncio.gather(*tasks)

    def message_count(self):
        with self.lock:
            return self.messages

    def arrivals(self, name):
        """When each socket first received a listing that holds the file name."""
        key = json.dumps({"name": name})[1:-1].replace(" ", "")
        out = []
        with self.lock:
            lists = [list(f) for f in self.files]
        for messages in lists:
            for at, text in messages:
                if key in text:
                    out.append(at)
                    break
        return out

    def forget(self):
        """Drops the listings received so far."""
        with self.lock:
            for messages in self.files:
                messages.clear()

    def close(self):
        if self.stop_event is not None:
            self.loop.call_soon_threadsafe(self.stop_event.set)
        self.thread.join(timeout=30)


def pollers(server, count, period, stop):
    """count threads that GET /sync/v1/status every period seconds until stop is set."""

    def poll():
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
        next_at = time.monotonic() + random.uniform(0, period)
        while not stop.is_set():
            delay = next_at - time.monotonic()
            if delay > 0 and stop.wait(delay):
                break
            conn.request("GET", "/sync/v1/status")
            resp = conn.getresponse()
            resp.read()
            next_at = max(next_at + period, time.monotonic() - period)
        conn.close()

    threads = [threading.Thread(target=poll, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    return threads


def make_folder(root):
    folder = os.path.join(root, FOLDER)
    os.makedirs(folder)
    for i in range(200):
        with open(os.path.join(folder, "file-%03d.txt" % i), "wb") as f:
            f.write(os.urandom(1000 + i))


def part_scale(work, seconds):
    print("== %d open live sockets on one folder of 200 files, %d s each" % (SOCKETS, seconds))
    root = os.path.join(work, "scale")
    make_folder(root)
    s = Server(root=root, args=["-sync-key", KEY])
    try:
        time.sleep(2)
        idle_share, idle_rss = measure(s, seconds)

        clients = LiveClients(s, SOCKETS)
        time.sleep(2)
        m0, t0 = clients.message_count(), time.monotonic()
        live_share, live_rss = measure(s, seconds)
        rate = (clients.message_count() - m0) / (time.monotonic() - t0)
        clients.close()
        time.sleep(2)

        stop = threading.Event()
        threads = pollers(s, SOCKETS, 0.2, stop)
        time.sleep(2)
        poll_share, poll_rss = measure(s, seconds)
        stop.set()
        for t in threads:
            t.join(timeout=60)
    finally:
        s.stop()
    print("  no socket (reference)          CPU %5.1f %% of one core   RSS %6.1f MiB" % (idle_share * 100, idle_rss))
    print("  %d live sockets               CPU %5.1f %% of one core   RSS %6.1f MiB   %.0f messages/s received"
          % (SOCKETS, live_share * 100, live_rss, rate))
    print("  %d pollers of /sync/v1/status CPU %5.1f %% of one core   RSS %6.1f MiB   (reference: 5 answers/s each)"
          % (SOCKETS, poll_share * 100, poll_rss))
    print("  per socket: %.1f KiB resident; CPU live / polling = %.2f   load %s"
          % ((live_rss - idle_rss) * 1024 / SOCKETS, live_share / poll_share if poll_share else float("nan"),
             loadavg()))
    shutil.rmtree(root)


def part_latency(work, rounds=20):
    print("== a file appearing on disk to the message on an open socket (%d files)" % rounds)
    root = os.path.join(work, "latency")
    make_folder(root)
    s = Server(root=root)
    results = {}
    spread = {}
    server_cpu = {}
    try:
        for count in (1, SOCKETS):
            clients = LiveClients(s, count)
            delays = []
            spreads = []
            cpu = []
            try:
                for i in range(rounds):
                    # Spread the files over the poller's cycle.
                    time.sleep(random.uniform(0.3, 1.3))
                    name = "new-%d-%03d.txt" % (count, i)
                    cpu0 = cpu_seconds(s.proc.pid)
                    written = time.monotonic()
                    with open(os.path.join(root, FOLDER, name), "wb") as f:
                        f.write(b"x")
                    deadline = written + 30
                    while len(clients.arrivals(name)) < count and time.monotonic() < deadline:
                        time.sleep(0.005)
                    arrivals = clients.arrivals(name)
                    if len(arrivals) < count:
                        raise RuntimeError("%s reached %d of %d sockets" % (name, len(arrivals), count))
                    delays.append(max(arrivals) - written)
                    spreads.append(max(arrivals) - min(arrivals))
                    cpu.append(cpu_seconds(s.proc.pid) - cpu0)
                    clients.forget()
            finally:
                clients.close()
            results[count] = delays
            spread[count] = spreads
            server_cpu[count] = cpu
    finally:
        s.stop()
    print("  1 socket                       %s" % describe(results[1]))
    print("  last of %d sockets            %s" % (SOCKETS, describe(results[SOCKETS])))
    print("    first to last of them        %s" % describe(spread[SOCKETS]))
    print("    server CPU per file          %s" % describe(server_cpu[SOCKETS]))
    print("    (1 socket: server CPU        %s)" % describe(server_cpu[1]))
    print("  reference: poller period 1000 ms (mean wait 500 ms)   load %s" % loadavg())
    shutil.rmtree(root)


def main():
    parts = sys.argv[1:] or ["scale", "latency"]
    seconds = int(os.environ.get("LIVE_SECONDS", "20"))
    raise_file_limit(4096)
    work = tempfile.mkdtemp(prefix="live-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
    print("load average at start: %s (%d cores)" % (loadavg(), os.cpu_count()))
    try:
        for part in parts:
            if part == "scale":
                part_scale(work, seconds)
            elif part == "latency":
                part_latency(work)
            else:
                raise SystemExit("unknown part %r" % part)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
