#!/usr/bin/env python3
"""The HTTP layer's benchmarks, each run beside a private nginx in the same run
(this machine is shared and noisy, so the ratio is the figure to compare):

  small     4 KiB downloads over 64 keep-alive connections with wrk, request log
            on and standard error in a file; nginx serves the same file with its
            access log on
  download  one large download, read into a 4 MiB buffer and dropped, and with
            curl to /dev/null (which is slower than both servers here)
  upload    a large file as 8 MiB chunk PUTs (Python client) and as a form upload
            (curl -F); nginx stores the same 8 MiB PUTs and one curl -T PUT; each
            client's ceiling is its rate into bench/body_sink.py, which drops bodies
  idle      10,000 idle keep-alive connections: resident memory before, with them
            and after, and the listing's latency while they are open
  listing   the listing's latency (median, p99) while 8 uploads of 200 MiB run at
            once, against idle; both servers' listings are sampled while mossdrop
            takes its uploads and again while nginx takes the same as 8 PUTs, so
            that the other server's figure shows the machine's own share of a delay

Usage: bench/http_bench.py [--quick] [--rounds N] [--via form|chunk] [BENCHMARK ...]
(default: all). MOSSDROP_BIN picks the executable, NGINX_BIN nginx, BENCH_DIR the
folder for the files (default /var/tmp). Upload times end when the last answer
arrives. Before each upload a scratch file of its size is written and removed and
the disk is synced (settle), so that no upload pays for memory that the machine
touches for the first time. nginx runs one worker per core; its memory is that of
the master and the workers together. The ratio column is mossdrop's figure over
nginx's.
"""
import argparse
import http.client
import math
import os
import re
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from benchlib import (MiB, BodySink, LoggedServer, Nginx, chunk_upload, fetch, put_pieces, raise_file_limit,
                      write_random_file)

def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def row(bench, measure, ours, theirs="", ratio=""):
    print("  %-9s %-38s %14s %14s %8s" % (bench, measure, ours, theirs, ratio), flush=True)


def ratio_text(ours, theirs):
    return "%.2f" % (ours / theirs) if theirs else "-"


def ms(seconds):
    return "%.1f" % (seconds * 1000)


def percentile(values, p):
    """The nearest-rank percentile."""
    s = sorted(values)
    return s[max(0, math.ceil(p / 100 * len(s)) - 1)]


def pair(values):
    """'median / p99' in milliseconds."""
    if not values:
        return "-"
    return "%s / %s" % (ms(statistics.median(values)), ms(percentile(values, 99)))


def settle(folder, size):
    """Writes size bytes to a scratch file in folder, removes it and syncs the
    disk, untimed. A new virtual machine pays its host for the first touch of
    each page of memory (here about 2.5 s per GiB, against 0.2 s for a page
    used before), so without this the first upload of a run would measure
    that, and the next one would reuse the pages it freed."""
    scratch = os.path.join(folder, "settle.tmp")
    write_random_file(scratch, size)
    os.remove(scratch)
    os.sync()


def curl(args, timeout=900):
    """Runs curl to /dev/null; returns (status, seconds)."""
    start = time.monotonic()
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", str(timeout),
                          *args], capture_output=True, timeout=timeout + 10, check=True)
    return int(out.stdout), time.monotonic() - start


def warm(path):
    """Reads a file once so that it sits in the page cache."""
    with open(path, "rb") as f:
        while f.read(8 * MiB):
            pass


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.work = tempfile.mkdtemp(prefix="http-bench-", dir=os.environ.get("BENCH_DIR", "/var/tmp"))
        self.share = os.path.join(self.work, "share")
        self.logs = os.path.join(self.work, "logs")
        self.incoming = os.path.join(self.work, "incoming")  # nginx's PUT target, outside the listed folder
        for d in (self.share, self.logs, self.incoming):
            os.makedirs(d)
        with open(os.path.join(self.share, "small.bin"), "wb") as f:
            f.write(os.urandom(4096))
        # A listing of a few dozen rows, as a shared folder in use might have.
        os.makedirs(os.path.join(self.share, "photos"))
        for i in range(40):
            with open(os.path.join(self.share, "note-%02d.txt" % i), "wb") as f:
                f.write(b"x" * (100 * i))
        self.big_size = (256 if self.quick else 1024) * MiB
        self._big = None
        self.runs = 0

    def big(self):
        """The large file, in the shared folder (download source and upload source)."""
        if self._big is None:
            self._big = os.path.join(self.share, "big.bin")
            write_random_file(self._big, self.big_size)
        return self._big

    def servers(self, name):
        """A fresh main computer (log to a file) and a fresh nginx."""
        self.runs += 1
        ours = LoggedServer(self.share, os.path.join(self.logs, "%s-%d.log" % (name, self.runs)))
        try:
            theirs = Nginx(os.path.join(self.work, "nginx-%s-%d" % (name, self.runs)), self.share, self.incoming)
        except BaseException:
            ours.stop()
            raise
        return ours, theirs

    def close(self):
        if not self.args.keep:
            shutil.rmtree(self.work, ignore_errors=True)
        else:
            print("kept %s" % self.work)

    # --- 1. small downloads -----------------------------------------------

    def wrk(self, url, seconds):
        out = subprocess.run(["wrk", "-t2", "-c64", "-d%ds" % seconds, url], capture_output=True, text=True,
                             timeout=seconds + 60, check=True).stdout
        rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
        total = int(re.search(r"(\d+) requests in", out).group(1))
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: (.*)", out)
        if bad or errors:
            print("    wrk %s: %s%s" % (url, bad.group(0) if bad else "", errors.group(0) if errors else ""))
        return rate, total

    def small(self):
        seconds = 3 if self.quick else 10
        ours_rates, theirs_rates, lines = [], [], []
        runs, endings = 0, []
        for _ in range(self.args.rounds):
            ours, theirs = self.servers("small")
            try:
                url_theirs = "http://127.0.0.1:%d/small.bin" % theirs.port

                def against_ours(duration):
                    """wrk against the main computer; a server that ended when
                    wrk closed its connections is noted and started again."""
                    nonlocal ours, runs
                    runs += 1
                    url = "http://127.0.0.1:%d/download?path=small.bin" % ours.port
                    before = ours.log_lines()
                    rate, total = self.wrk(url, duration)
                    per_request = (ours.log_lines() - before) / max(total, 1)
                    time.sleep(0.5)
                    if ours.proc.poll() is not None:
                        code = ours.proc.returncode
                        endings.append(signal.Signals(-code).name if code < 0 else "status %d" % code)
                        print("    mossdrop ended (%s) when wrk closed its connections; starting it again"
                              % endings[-1])
                        ours.stop()
                        ours = LoggedServer(self.share, ours.log_path.replace(".log", "-again.log"))
                    return rate, per_request

                against_ours(1)  # warm-up, not counted
                self.wrk(url_theirs, 1)
                rate, per_request = against_ours(seconds)
                ours_rates.append(rate)
                lines.append(per_request)
                theirs_rates.append(self.wrk(url_theirs, seconds)[0])
                if theirs.proc.poll() is not None:
                    raise RuntimeError("nginx ended with status %d" % theirs.proc.returncode)
            finally:
                ours.stop()
                theirs.stop()
        a, b = statistics.median(ours_rates), statistics.median(theirs_rates)
        row("small", "4 KiB GET, wrk -t2 -c64 -d%ds (req/s)" % seconds, "%.0f" % a, "%.0f" % b, ratio_text(a, b))
        row("small", "log lines per request", "%.1f" % statistics.median(lines))
        row("small", "server ended as wrk closed (of runs)", "%d of %d" % (len(endings), runs), "0 of %d" % runs,
            ",".join(sorted(set(endings))))

    # --- 2. one large download ----------------------------------------------

    def download(self):
        big = self.big()
        warm(big)
        rates = {k: [] for k in ("ours", "theirs", "ours curl", "theirs curl")}
        for _ in range(self.args.rounds):
            ours, theirs = self.servers("download")
            try:
                for key, port, path in (("ours", ours.port, "/download?path=big.bin"),
                                        ("theirs", theirs.port, "/big.bin")):
                    start = time.monotonic()
                    status, got = fetch(port, path)
                    seconds = time.monotonic() - start
                    assert status == 200 and got == self.big_size, (status, got)
                    rates[key].append(self.big_size / 1e6 / seconds)
                    status, seconds = curl(["http://127.0.0.1:%d%s" % (port, path)])
                    assert status == 200, status
                    rates[key + " curl"].append(self.big_size / 1e6 / seconds)
            finally:
                ours.stop()
                theirs.stop()
        m = {k: statistics.median(v) for k, v in rates.items()}
        label = "%d MiB GET" % (self.big_size // MiB)
        row("download", label + ", 4 MiB reads (MB/s)", "%.0f" % m["ours"], "%.0f" % m["theirs"],
            ratio_text(m["ours"], m["theirs"]))
        row("download", label + ", curl (MB/s)", "%.0f" % m["ours curl"], "%.0f" % m["theirs curl"],
            ratio_text(m["ours curl"], m["theirs curl"]))

    # --- 3. large uploads ---------------------------------------------------

    def upload(self):
        big = self.big()
        size = self.big_size
        mb = size / 1e6
        ours, theirs = self.servers("upload")
        try:
            warm(big)
            settle(self.work, size)
            start = time.monotonic()
            chunk_upload(ours.port, big, size, "up-chunk.bin", timeout=300)
            chunk_s = time.monotonic() - start
            assert os.path.getsize(os.path.join(self.share, "up-chunk.bin")) == size
            os.remove(os.path.join(self.share, "up-chunk.bin"))

            settle(self.work, size)
            status, form_s = curl(["-F", "file=@%s;filename=up-form.bin" % big,
                                   "http://127.0.0.1:%d/upload" % ours.port])
            assert status == 204, status
            assert os.path.getsize(os.path.join(self.share, "up-form.bin")) == size
            os.remove(os.path.join(self.share, "up-form.bin"))

            settle(self.work, size)
            start = time.monotonic()
            put_pieces(theirs.port, big, size, "/incoming/piece.bin")
            pieces_s = time.monotonic() - start
            os.remove(os.path.join(self.incoming, "piece.bin"))

            settle(self.work, size)
            status, put_s = curl(["-T", big, "http://127.0.0.1:%d/incoming/up-put.bin" % theirs.port])
            assert status in (201, 204), status
            assert os.path.getsize(os.path.join(self.incoming, "up-put.bin")) == size
            os.remove(os.path.join(self.incoming, "up-put.bin"))
            os.sync()

            # What the two clients can send at most, into bodies that are dropped.
            sink = BodySink()
            try:
                start = time.monotonic()
                put_pieces(sink.port, big, size, "/sink")
                sink_pieces_s = time.monotonic() - start
                status, sink_form_s = curl(["-F", "file=@%s;filename=up-form.bin" % big,
                                            "http://127.0.0.1:%d/sink" % sink.port])
                assert status == 204, status
            finally:
                sink.stop()
        finally:
            ours.stop()
            theirs.stop()
        label = "%d MiB" % (size // MiB)
        rate = lambda s: "%.0f" % (mb / s)  # noqa: E731
        row("upload", label + " in 8 MiB (chunk) PUTs (MB/s)", rate(chunk_s), rate(pieces_s),
            ratio_text(pieces_s, chunk_s))
        row("upload", label + " form curl -F; nginx curl -T", rate(form_s), rate(put_s), ratio_text(put_s, form_s))
        row("upload", "client ceiling: 8 MiB PUTs (MB/s)", rate(sink_pieces_s), "", "(sink)")
        row("upload", "client ceiling: curl -F (MB/s)", rate(sink_form_s), "", "(sink)")

    # --- 4. idle connections ------------------------------------------------

    def hold(self, port, count, target):
        """Opens count connections, makes one request on each and reads its
        answer, and leaves them open. Returns the sockets."""
        request = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (target, port)).encode()
        sel = selectors.DefaultSelector()
        done = []
        state = {}
        deadline = time.monotonic() + 120
        batch = 500
        try:
            for first in range(0, count, batch):
                state = {}
                for _ in range(min(batch, count - first)):
                    s = socket.socket()
                    s.setblocking(False)
                    s.connect_ex(("127.0.0.1", port))
                    state[s] = b""
                    sel.register(s, selectors.EVENT_WRITE)
                waiting = len(state)
                while waiting:
                    if time.monotonic() > deadline:
                        raise RuntimeError("holding %d connections took too long" % count)
                    for key, events in sel.select(timeout=1):
                        s = key.fileobj
                        if events & selectors.EVENT_WRITE:
                            err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                            if err:
                                raise RuntimeError("connect: %s" % os.strerror(err))
                            s.send(request)
                            sel.modify(s, selectors.EVENT_READ)
                            continue
                        data = s.recv(65536)
                        if not data:
                            raise RuntimeError("connection closed before its answer")
                        state[s] += data
                        head, sep, body = state[s].partition(b"\r\n\r\n")
                        if sep:
                            length = int(re.search(rb"(?i)content-length:\s*(\d+)", head).group(1))
                            if len(body) >= length:
                                sel.unregister(s)
                                done.append(s)
                                waiting -= 1
        except BaseException:
            for s in list(state) + done:
                s.close()
            raise
        finally:
            sel.close()
        return done

    @staticmethod
    def still_open(socks):
        """How many of the held connections the server has not closed."""
        sel = selectors.DefaultSelector()
        for s in socks:
            sel.register(s, selectors.EVENT_READ)
        closed = len(sel.select(timeout=0))
        sel.close()
        return len(socks) - closed

    def sample_listing(self, port, count, path="/"):
        """Latencies of count GETs of the listing on one keep-alive connection."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        out = []
        try:
            for _ in range(count):
                start = time.monotonic()
                conn.request("GET", path)
                resp = conn.getresponse()
                resp.read()
                assert resp.status == 200, resp.status
                out.append(time.monotonic() - start)
        finally:
            conn.close()
        return out

    def idle(self):
        count = 2000 if self.quick else 10000
        samples = 30 if self.quick else 100
        limit = raise_file_limit(count + 1000)
        if limit < count + 100:
            raise RuntimeError("the open-file limit (%d) is too low for %d connections" % (limit, count))
        results = {}
        ours, theirs = self.servers("idle")
        try:
            for name, server, target in (("ours", ours, "/download?path=small.bin"), ("theirs", theirs, "/small.bin")):
                self.sample_listing(server.port, 5)  # warm-up
                time.sleep(1)
                r = {"before": server.rss_kib(), "idle": self.sample_listing(server.port, samples)}
                start = time.monotonic()
                socks = self.hold(server.port, count, target)
                r["open_s"] = time.monotonic() - start
                try:
                    time.sleep(2)
                    r["with"] = server.rss_kib()
                    r["loaded"] = self.sample_listing(server.port, samples)
                    r["open"] = self.still_open(socks)
                finally:
                    for s in socks:
                        s.close()
                time.sleep(2)
                r["after"] = server.rss_kib()
                results[name] = r
        finally:
            ours.stop()
            theirs.stop()
        a, b = results["ours"], results["theirs"]
        mib = lambda kib: "%.1f" % (kib / 1024)  # noqa: E731
        row("idle", "RSS before (MiB)", mib(a["before"]), mib(b["before"]))
        row("idle", "RSS with %d idle conns (MiB)" % count, mib(a["with"]), mib(b["with"]),
            ratio_text(a["with"], b["with"]))
        row("idle", "RSS per idle conn (KiB)", "%.1f" % ((a["with"] - a["before"]) / count),
            "%.1f" % ((b["with"] - b["before"]) / count))
        row("idle", "RSS after closing them (MiB)", mib(a["after"]), mib(b["after"]))
        row("idle", "conns still open at the end", "%d" % a["open"], "%d" % b["open"])
        row("idle", "time to open them (s)", "%.1f" % a["open_s"], "%.1f" % b["open_s"])
        row("idle", "listing idle, ms median / p99", pair(a["idle"]), pair(b["idle"]))
        row("idle", "listing with the conns, ms med / p99", pair(a["loaded"]), pair(b["loaded"]))

    # --- 5. listing under uploads -------------------------------------------

    def sampler(self, port, stop, out, interval=0.02):
        """Fetches the listing every interval seconds until stop is set."""
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            while not stop.is_set():
                start = time.monotonic()
                try:
                    conn.request("GET", "/")
                    resp = conn.getresponse()
                    resp.read()
                    ok = resp.status == 200
                except (OSError, http.client.HTTPException):
                    conn.close()
                    ok = False
                out.append(time.monotonic() - start if ok else None)
                stop.wait(interval)
        finally:
            conn.close()

    def under_load(self, ports, uploads):
        """Runs the upload functions at once while sampling each port's
        listing; returns (samples per port, seconds of the uploads)."""
        stop = threading.Event()
        samples = {p: [] for p in ports}
        samplers = [threading.Thread(target=self.sampler, args=(p, stop, samples[p]), daemon=True) for p in ports]
        errors = []

        def guarded(fn):
            try:
                fn()
            except BaseException as e:  # reported below
                errors.append(e)

        workers = [threading.Thread(target=guarded, args=(fn,), daemon=True) for fn in uploads]
        for t in samplers:
            t.start()
        start = time.monotonic()
        for t in workers:
            t.start()
        for t in workers:
            t.join(timeout=900)
        seconds = time.monotonic() - start
        stop.set()
        for t in samplers:
            t.join(timeout=120)
        if errors:
            raise errors[0]
        return samples, seconds

    def listing(self):
        n = 8
        size = (32 if self.quick else 200) * MiB
        idle_samples = 50 if self.quick else 200
        src = os.path.join(self.work, "load.bin")
        if not os.path.exists(src):
            write_random_file(src, size)
        warm(src)
        via = self.args.via
        ours, theirs = self.servers("listing")
        try:
            base_ours = "http://127.0.0.1:%d" % ours.port
            base_theirs = "http://127.0.0.1:%d" % theirs.port

            def form(i):
                def run():
                    status, _ = curl(["-F", "file=@%s;filename=load-%d.bin" % (src, i), base_ours + "/upload"])
                    assert status == 204, status
                return run

            def chunks(i):
                return lambda: chunk_upload(ours.port, src, size, "load-%d.bin" % i, upload_id="%064x" % (i + 1),
                                            timeout=600)

            def put(i):
                def run():
                    status, _ = curl(["-T", src, base_theirs + "/incoming/load-%d.bin" % i])
                    assert status in (201, 204), status
                return run

            self.sample_listing(ours.port, 5)
            self.sample_listing(theirs.port, 5)
            idle_ours = self.sample_listing(ours.port, idle_samples)
            idle_theirs = self.sample_listing(theirs.port, idle_samples)

            os.sync()
            make = chunks if via == "chunk" else form
            both = [ours.port, theirs.port]
            during_ours, ours_s = self.under_load(both, [make(i) for i in range(n)])
            for i in range(n):
                p = os.path.join(self.share, "load-%d.bin" % i)
                assert os.path.getsize(p) == size, p
                os.remove(p)
            os.sync()
            during_theirs, theirs_s = self.under_load(both, [put(i) for i in range(n)])
            for i in range(n):
                os.remove(os.path.join(self.incoming, "load-%d.bin" % i))
            os.sync()
        finally:
            ours.stop()
            theirs.stop()

        def fetched(samples):
            ok = [s for s in samples if s is not None]
            return pair(ok) + ("" if len(ok) == len(samples) else " (%d failed)" % (len(samples) - len(ok)))

        total = n * size / 1e6
        label = "%dx%d MiB" % (n, size // MiB)
        row("listing", "idle, ms median / p99", pair(idle_ours), pair(idle_theirs))
        row("listing", "while mossdrop takes %s %s" % (label, via), fetched(during_ours[ours.port]),
            fetched(during_ours[theirs.port]))
        row("listing", "while nginx takes %s PUTs" % label, fetched(during_theirs[ours.port]),
            fetched(during_theirs[theirs.port]))
        row("listing", "samples per server, both phases", "%d" % (len(during_ours[ours.port]) +
                                                                  len(during_theirs[ours.port])),
            "%d" % (len(during_ours[theirs.port]) + len(during_theirs[theirs.port])))
        row("listing", "the uploads' total rate (MB/s)", "%.0f" % (total / ours_s), "%.0f" % (total / theirs_s),
            ratio_text(theirs_s, ours_s))


BENCHMARKS = ["small", "download", "upload", "idle", "listing"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("benchmarks", nargs="*", metavar="BENCHMARK",
                        help="any of %s (default: all)" % ", ".join(BENCHMARKS))
    parser.add_argument("--quick", action="store_true", help="smaller sizes and shorter runs")
    parser.add_argument("--rounds", type=int, default=1,
                        help="rounds of small and download, alternating the servers; medians are shown")
    parser.add_argument("--via", choices=["form", "chunk"], default="form",
                        help="how the listing benchmark's 8 uploads are sent")
    parser.add_argument("--keep", action="store_true", help="keep the work folder and the logs")
    args = parser.parse_args()
    chosen = args.benchmarks or BENCHMARKS
    unknown = set(chosen) - set(BENCHMARKS)
    if unknown:
        parser.error("unknown benchmark: %s" % ", ".join(sorted(unknown)))
    print("%s, %d cores, %s" % (time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), load()))
    print("  %-9s %-38s %14s %14s %8s" % ("bench", "measure", "mossdrop", "nginx", "ratio"))
    bench = Bench(args)
    try:
        for name in BENCHMARKS:
            if name in chosen:
                getattr(bench, name)()
                print("  %-9s %s" % ("", load()), flush=True)
    finally:
        bench.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
