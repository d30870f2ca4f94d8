"""The sync API of the main computer under /sync/v1, against the real executable."""
import hashlib
import json
import os
import signal
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from harness import Process, Server

MiB = 1024 * 1024
KEY = "e2e sync key"
AUTH = {"Authorization": "Bearer " + KEY}
NO_STORE = "no-store"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def route(name, path=None, **params):
    if path is not None:
        params["path"] = path
    return "/sync/v1/" + name + ("?" + urllib.parse.urlencode(params) if params else "")


def digests(before=None, after=None):
    h = dict(AUTH)
    if before is not None:
        h["X-Sync-Before"] = before
    if after is not None:
        h["X-Sync-After"] = after
    return h


def temp_files(folder):
    return [n for n in os.listdir(folder) if n.startswith(".mossdrop-part-")]


def sync_server(root=None):
    return Server(root=root, args=["-sync-key", KEY])


class SyncTestCase(unittest.TestCase):
    def setUp(self):
        self.s = sync_server()
        self.addCleanup(self.s.stop)

    def write(self, rel, data):
        full = self.s.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        return sha(data)

    def read(self, rel):
        with open(self.s.path(rel), "rb") as f:
            return f.read()


class KeyCheck(SyncTestCase):
    def test_wrong_keys_touch_nothing(self):
        d = self.write("a.txt", b"hello")
        variants = [None, "Bearer another key", "bearer " + KEY, "Bearer  " + KEY]
        requests = [
            ("GET", route("manifest"), None, {}),
            ("GET", route("file", "a.txt"), None, {}),
            ("PUT", route("file", "a.txt"), b"new", {"X-Sync-Before": d, "X-Sync-After": sha(b"new")}),
            ("PUT", route("file", "b.txt"), b"new", {"X-Sync-Before": "", "X-Sync-After": sha(b"new")}),
            ("DELETE", route("file", "a.txt"), None, {"X-Sync-Before": d}),
            ("HEAD", route("chunks", "c.bin", size=3 * MiB), None, {"X-Sync-After": d}),
            ("POST", route("status"), b"{}", {"X-Sync-Target": "a" * 64}),
        ]
        for auth in variants:
            for method, target, body, headers in requests:
                with self.subTest(auth=auth, method=method, target=target):
                    h = dict(headers)
                    if auth is not None:
                        h["Authorization"] = auth
                    resp, data = self.s.request(method, target, body=body, headers=h)
                    self.assertEqual(resp.status, 401)
                    self.assertEqual(resp.getheader("Cache-Control"), NO_STORE)
                    if method != "HEAD":
                        self.assertEqual(data, b"invalid sync key\n")
        self.assertEqual(sorted(os.listdir(self.s.root)), [".mossdrop-sync", "a.txt"])
        self.assertEqual(self.read("a.txt"), b"hello")
        self.assertFalse(os.path.exists(self.s.path(".mossdrop-sync", "transfers")))
        self.assertEqual(json.loads(self.s.request("GET", route("status"))[1]), [])
        self.assertNotIn(KEY, "\n".join(self.s.lines()))

    def test_no_routes_without_a_key(self):
        s = Server()
        try:
            for method, target in [("GET", route("manifest")), ("GET", route("status")),
                                   ("PUT", route("file", "a.txt")), ("POST", route("status"))]:
                with self.subTest(method=method, target=target):
                    resp, _ = s.request(method, target, body=b"" if method != "GET" else None, headers=AUTH)
                    if method == "GET":  # the listing page answers every other GET
                        self.assertTrue(resp.getheader("Content-Type").startswith("text/html"))
                    else:
                        self.assertGreaterEqual(resp.status, 400)
            self.assertFalse(os.path.exists(s.path(".mossdrop-sync")))
        finally:
            s.stop()


class Manifest(SyncTestCase):
    def host_id(self):
        with open(self.s.path(".mossdrop-sync", "host-id")) as f:
            return f.read()

    def test_empty_folder(self):
        resp, data = self.s.request("GET", route("manifest"), headers=AUTH)
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertEqual(resp.getheader("Cache-Control"), NO_STORE)
        self.assertEqual(data, b'{"id":"%s","files":{},"ignore":{},"chunks":true}\n' % self.host_id().encode())

    def test_listing(self):
        big = os.urandom(2 * MiB)
        self.write(".gitignore", b"*.log\nbuild/\n")
        self.write("docs/a <b> & c.txt", b"a")
        self.write("x.log", b"ignored")
        self.write("build/out.txt", b"ignored folder")
        self.write("big.bin", big)
        os.symlink("big.bin", self.s.path("link"))
        resp, data = self.s.request("GET", route("manifest"), headers=AUTH)
        self.assertEqual(resp.status, 200)
        self.assertIn(rb'"docs/a \u003cb\u003e \u0026 c.txt"', data)
        self.assertTrue(data.endswith(b"}\n"))
        m = json.loads(data)
        self.assertEqual(list(m), ["id", "files", "ignore", "skip", "large", "chunks"])
        self.assertEqual(m["id"], self.host_id())
        self.assertEqual(m["files"], {".gitignore": sha(b"*.log\nbuild/\n"), "big.bin": sha(big),
                                      "docs/a <b> & c.txt": sha(b"a")})
        self.assertEqual(list(m["files"]), sorted(m["files"]))
        self.assertEqual(m["ignore"], {".": "*.log\nbuild/\n"})
        self.assertEqual(m["skip"], ["build", "link"])
        self.assertEqual(m["large"], {"big.bin": 2 * MiB})
        self.assertIs(m["chunks"], True)


class FileRoutes(SyncTestCase):
    def setUp(self):
        super().setUp()
        self.d = self.write("a.txt", b"hello")
        os.makedirs(self.s.path("folder"))
        os.symlink("a.txt", self.s.path("link.txt"))

    def test_refusals(self):
        d, new = self.d, sha(b"new")
        upper = d.upper()
        cases = [
            # method, path, headers (besides the key), body, status, text
            ("GET", "", {}, None, 403, "path is excluded from sync"),
            ("GET", None, {}, None, 403, "path is excluded from sync"),
            ("GET", ".", {}, None, 403, "path is excluded from sync"),
            ("GET", "folder", {}, None, 403, "path is excluded from sync"),
            ("GET", ".mossdrop-sync/host-id", {}, None, 403, "path is excluded from sync"),
            ("GET", "missing.txt", {}, None, 409, "file changed during sync"),
            ("GET", "link.txt", {}, None, 500, "sync file operation failed"),
            ("PUT", "b.txt", {"X-Sync-Before": ""}, b"new", 400, "invalid file digest"),
            ("PUT", "b.txt", {"X-Sync-Before": "xyz", "X-Sync-After": new}, b"new", 400, "invalid file digest"),
            ("PUT", "", {"X-Sync-After": new}, b"new", 403, "path is excluded from sync"),
            ("PUT", ".", {"X-Sync-After": new}, b"new", 403, "path is excluded from sync"),
            ("PUT", "folder", {"X-Sync-After": new}, b"new", 403, "path is excluded from sync"),
            ("PUT", "a.txt", {"X-Sync-Before": "", "X-Sync-After": new}, b"new", 409, "file changed during sync"),
            ("PUT", "a.txt", {"X-Sync-Before": upper, "X-Sync-After": new}, b"new", 409, "file changed during sync"),
            ("PUT", "a.txt", {"X-Sync-Before": d, "X-Sync-After": new.upper()}, b"new", 409,
             "file changed during sync"),
            ("PUT", "a.txt", {"X-Sync-Before": d, "X-Sync-After": new}, b"other", 409, "file changed during sync"),
            ("PUT", "link.txt", {"X-Sync-After": new}, b"new", 500, "sync file operation failed"),
            ("DELETE", "a.txt", {"X-Sync-Before": ""}, None, 400, "invalid file digest"),
            ("DELETE", "a.txt", {}, None, 400, "invalid file digest"),
            ("DELETE", "a.txt", {"X-Sync-Before": upper}, None, 409, "file changed during sync"),
            ("DELETE", "missing.txt", {"X-Sync-Before": d}, None, 409, "file changed during sync"),
            ("DELETE", ".", {"X-Sync-Before": d}, None, 403, "path is excluded from sync"),
        ]
        for method, path, headers, body, status, text in cases:
            with self.subTest(method=method, path=path, headers=headers):
                h = dict(AUTH, **headers)
                resp, data = self.s.request(method, route("file", path), body=body, headers=h)
                self.assertEqual(resp.status, status)
                self.assertEqual(data, text.encode() + b"\n")
                self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
                self.assertEqual(resp.getheader("Cache-Control"), NO_STORE)
        self.assertEqual(self.read("a.txt"), b"hello")
        self.assertEqual(temp_files(self.s.root), [])
        self.assertEqual(os.listdir(self.s.path("folder")), [])
        warnings = [l for l in self.s.plain_lines() if l.startswith("WARN  SYNC") and "symbolic links" in l]
        self.assertEqual(len(warnings), 2, self.s.plain_lines())
        # Failures are in the request log, successes are not.
        self.assertTrue(any("HTTP 409" in l and "/sync/v1/file" in l for l in self.s.plain_lines()))

    def test_put_get_delete(self):
        new = b"new content"
        resp, _ = self.s.request("PUT", route("file", "docs/sub/new.txt"), body=new,
                                 headers=digests(before="", after=sha(new)))
        self.assertEqual(resp.status, 204)
        self.assertEqual(self.read("docs/sub/new.txt"), new)
        self.s.wait_for_line(r'^OK +SYNC +received "docs/sub/new.txt"$')

        for method in ("GET", "HEAD"):
            resp, data = self.s.request(method, route("file", "docs/sub/new.txt"),
                                        headers=dict(AUTH, **{"Accept-Encoding": "gzip"}))
            self.assertEqual(resp.status, 200)
            self.assertEqual(data, new if method == "GET" else b"")
            self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
            self.assertEqual(resp.getheader("X-Sync-Size"), str(len(new)))
            self.assertEqual(resp.getheader("Content-Length"), str(len(new)))
            self.assertEqual(resp.getheader("Accept-Ranges"), "bytes")
            self.assertIsNone(resp.getheader("Content-Encoding"))
            self.assertIsNotNone(resp.getheader("Last-Modified"))

        replaced = b"replaced"
        resp, _ = self.s.request("PUT", route("file", "docs/sub/new.txt"), body=replaced,
                                 headers=digests(before=sha(new), after=sha(replaced)))
        self.assertEqual(resp.status, 204)
        self.assertEqual(self.read("docs/sub/new.txt"), replaced)

        resp, _ = self.s.request("DELETE", route("file", "docs/sub/new.txt"), headers=digests(before=sha(replaced)))
        self.assertEqual(resp.status, 204)
        self.assertFalse(os.path.exists(self.s.path("docs")))  # emptied folders go too
        self.s.wait_for_line(r'^OK +SYNC +removed "docs/sub/new.txt"$')
        resp, data = self.s.request("DELETE", route("file", "docs/sub/new.txt"),
                                    headers=digests(before=sha(replaced)))
        self.assertEqual((resp.status, data), (409, b"file changed during sync\n"))
        self.assertFalse(any("HTTP 204" in l for l in self.s.plain_lines()))

    def test_ranges_and_conditions(self):
        data = os.urandom(5000000)
        self.write("five.bin", data)
        resp, body = self.s.request("GET", route("file", "five.bin"), headers=dict(AUTH, Range="bytes=0-1048575"))
        self.assertEqual(resp.status, 206)
        self.assertEqual(resp.getheader("Content-Range"), "bytes 0-1048575/5000000")
        self.assertEqual(resp.getheader("X-Sync-Size"), "5000000")
        self.assertEqual(resp.getheader("Content-Length"), str(MiB))
        self.assertEqual(body, data[:MiB])

        modified = resp.getheader("Last-Modified")
        cases = [
            ({"Range": "bytes=4999999-"}, 206, data[-1:]),
            ({"Range": "bytes=5000000-"}, 416, b"requested range not satisfiable\n"),
            ({"If-Modified-Since": modified}, 304, b""),
            ({"If-Unmodified-Since": "Mon, 01 Jan 2001 00:00:00 GMT"}, 412, b""),
            ({"Range": "bytes=0-9", "If-Range": "Mon, 01 Jan 2001 00:00:00 GMT"}, 200, data),
        ]
        for headers, status, want in cases:
            with self.subTest(headers=headers):
                resp, body = self.s.request("GET", route("file", "five.bin"), headers=dict(AUTH, **headers))
                self.assertEqual(resp.status, status)
                self.assertEqual(body, want)
                self.assertEqual(resp.getheader("X-Sync-Size"), "5000000")
                if status == 416:
                    self.assertEqual(resp.getheader("Content-Range"), "bytes */5000000")


class Status(SyncTestCase):
    def post(self, target, report):
        body = report if isinstance(report, bytes) else json.dumps(report).encode()
        h = dict(AUTH, **{"Content-Type": "application/json"})
        if target is not None:
            h["X-Sync-Target"] = target
        resp, data = self.s.request("POST", route("status"), body=body, headers=h)
        return resp.status, data

    def test_reports_listed_and_refused(self):
        resp, data = self.s.request("GET", route("status"))
        self.assertEqual((resp.status, data), (200, b"[]\n"))
        self.assertEqual(resp.getheader("Cache-Control"), NO_STORE)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")

        busy = {"phase": "syncing", "uploadQueued": 1, "downloadQueued": 1, "deleteQueued": 0, "completed": 2,
                "failed": 0, "active": "upload", "bytes": 1024, "size": -1, "uploadRate": 2 * MiB,
                "downloadRate": 0}
        self.assertEqual(self.post("b" * 64, busy), (204, b""))
        self.assertEqual(self.post("a" * 64, {"phase": "idle"}), (204, b""))
        refused = [
            (None, {}),
            ("a" * 63, {}),
            ("a" * 64, {"size": -2}),
            ("a" * 64, {"bytes": -1}),
            ("a" * 64, [busy]),
            ("a" * 64, b"not json"),
            ("a" * 64, b'{"phase":"' + b"x" * 2100 + b'"}'),
        ]
        for target, report in refused:
            with self.subTest(target=target, report=report):
                self.assertEqual(self.post(target, report), (400, b"invalid sync status\n"))

        resp, data = self.s.request("GET", route("status"))
        listed = json.loads(data)
        self.assertEqual([t["id"] for t in listed], ["a" * 64, "b" * 64])
        self.assertEqual(list(listed[1]), list(busy) + ["id", "ageMillis"])
        self.assertEqual({k: listed[1][k] for k in busy}, busy)
        self.assertEqual(listed[0]["phase"], "idle")
        self.assertEqual(listed[0]["size"], 0)
        self.assertGreaterEqual(listed[0]["ageMillis"], 0)
        # The main computer sends what the target downloads: up and down swap.
        self.s.wait_for_line(r"^INFO +SYNC +2 queued, 2 completed, 0 failed \| up 0 B/s \| down 2.0 MiB/s "
                             r"\| current file 1.0 KiB$")


class Races(SyncTestCase):
    def run_together(self, *calls):
        """Runs the calls at once on their own connections; returns their (status, body) in order."""
        barrier = threading.Barrier(len(calls))
        results = [None] * len(calls)

        def one(i, call):
            conn = self.s.connection()
            try:
                method, target, body, headers = call
                conn.putrequest(method, target)
                for k, v in headers.items():
                    conn.putheader(k, v)
                conn.putheader("Content-Length", str(len(body or b"")))
                conn.endheaders()
                barrier.wait(timeout=30)
                if body:
                    conn.send(body)
                resp = conn.getresponse()
                results[i] = (resp.status, resp.read())
            finally:
                conn.close()

        threads = [threading.Thread(target=one, args=(i, c)) for i, c in enumerate(calls)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertTrue(all(r is not None for r in results), results)
        return results

    def test_two_puts_with_the_same_before(self):
        for round_ in range(5):
            with self.subTest(round=round_):
                before = self.write("race.bin", b"start %d" % round_)
                bodies = [os.urandom(MiB), os.urandom(MiB)]
                calls = [("PUT", route("file", "race.bin"), b, digests(before=before, after=sha(b))) for b in bodies]
                results = self.run_together(*calls)
                self.assertEqual(sorted(r[0] for r in results), [204, 409], results)
                winner = bodies[[r[0] for r in results].index(204)]
                self.assertEqual(self.read("race.bin"), winner)
                self.assertEqual(temp_files(self.s.root), [])

    def test_delete_races_put(self):
        for round_ in range(5):
            with self.subTest(round=round_):
                before = self.write("race.bin", b"start %d" % round_)
                new = os.urandom(256 * 1024)
                results = self.run_together(
                    ("DELETE", route("file", "race.bin"), None, digests(before=before)),
                    ("PUT", route("file", "race.bin"), new, digests(before=before, after=sha(new))))
                statuses = [r[0] for r in results]
                self.assertIn(statuses, ([204, 409], [409, 204]), results)
                if statuses[1] == 204:
                    self.assertEqual(self.read("race.bin"), new)
                else:
                    self.assertFalse(os.path.exists(self.s.path("race.bin")))
                self.assertEqual(temp_files(self.s.root), [])

    def test_file_replaced_around_a_download(self):
        versions = [os.urandom(3 * MiB), os.urandom(3 * MiB + 1)]
        known = {sha(v) for v in versions}
        self.write("moving.bin", versions[0])
        resp, data = self.s.request("GET", route("manifest"), headers=AUTH)
        self.assertEqual(json.loads(data)["files"]["moving.bin"], sha(versions[0]))

        stop = threading.Event()

        def replace():
            # Replaced the way every writer of a synchronised folder does it:
            # a complete file renamed over the old one.
            i = 0
            while not stop.is_set():
                i += 1
                tmp = self.s.path(".replace.tmp")
                with open(tmp, "wb") as f:
                    f.write(versions[i % 2])
                os.replace(tmp, self.s.path("moving.bin"))

        writer = threading.Thread(target=replace)
        writer.start()
        try:
            for _ in range(20):
                resp, body = self.s.request("GET", route("file", "moving.bin"), headers=AUTH)
                if resp.status == 409:
                    continue
                self.assertEqual(resp.status, 200)
                self.assertEqual(len(body), int(resp.getheader("X-Sync-Size")))
                self.assertIn(sha(body), known)
        finally:
            stop.set()
            writer.join(timeout=30)


def curl(*args):
    """Runs curl; returns (status, headers as a dict with lower-case names)."""
    out = subprocess.run(["curl", "-s", "-S", "-o", "/dev/null", "-D", "-", "--max-time", "60", *args],
                         capture_output=True, check=True, timeout=90).stdout.decode()
    # The last header block: curl prints a "100 Continue" block first for large bodies.
    block = [b for b in out.split("\r\n\r\n") if b.strip()][-1]
    lines = [l for l in block.split("\r\n") if l]
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return status, headers


class ChunkUpload(unittest.TestCase):
    def test_twenty_mib_with_curl_resumed_after_sigkill(self):
        size = 20 * MiB
        data = os.urandom(size)
        work = tempfile.TemporaryDirectory(prefix="mossdrop-e2e-chunks-")
        self.addCleanup(work.cleanup)
        chunk_size = 4 * MiB
        chunk_files = []
        for i in range(0, size, chunk_size):
            path = os.path.join(work.name, "chunk%d" % i)
            with open(path, "wb") as f:
                f.write(data[i:i + chunk_size])
            chunk_files.append(path)

        s = sync_server()
        root = s.root
        self.addCleanup(s.stop)
        headers = ["-H", "Authorization: Bearer " + KEY, "-H", "X-Sync-Before;", "-H", "X-Sync-After: " + sha(data)]

        def url(server, **extra):
            return "http://127.0.0.1:%d%s" % (server.port, route("chunks", "media/big.bin", size=size, **extra))

        def send_from(server, offset):
            while offset < size:
                status, h = curl("-X", "PUT", *headers, "--data-binary", "@" + chunk_files[offset // chunk_size],
                                 url(server, offset=offset))
                self.assertEqual(status, 204)
                offset = int(h["x-transfer-offset"])
            return offset

        status, h = curl("-I", *headers, url(s))
        self.assertEqual((status, h["x-transfer-offset"], h["cache-control"]), (204, "0", NO_STORE))
        status, h = curl("-X", "PUT", *headers, "--data-binary", "@" + chunk_files[0], url(s, offset=0))
        self.assertEqual((status, h["x-transfer-offset"]), (204, str(chunk_size)))
        status, h = curl("-X", "PUT", *headers, "--data-binary", "@" + chunk_files[1], url(s, offset=chunk_size))
        self.assertEqual((status, h["x-transfer-offset"]), (204, str(2 * chunk_size)))
        os.kill(s.proc.pid, signal.SIGKILL)
        s.proc.wait(timeout=10)

        s2 = sync_server(root=root)
        self.addCleanup(s2.stop)
        status, h = curl("-I", *headers, url(s2))
        self.assertEqual((status, h["x-transfer-offset"]), (204, str(2 * chunk_size)))
        self.assertEqual(send_from(s2, 2 * chunk_size), size)
        self.assertFalse(os.path.exists(os.path.join(root, "media", "big.bin")))
        status, h = curl("-X", "POST", *headers, url(s2))
        self.assertEqual((status, h["x-transfer-offset"]), (204, str(size)))
        with open(os.path.join(root, "media", "big.bin"), "rb") as f:
            self.assertEqual(sha(f.read()), sha(data))
        self.assertEqual(os.listdir(os.path.join(root, ".mossdrop-sync", "transfers")), [])
        # The upload is in place: the same POST again still succeeds.
        self.assertEqual(curl("-X", "POST", *headers, url(s2))[0], 204)


class HostID(unittest.TestCase):
    def test_created_reused_and_checked(self):
        tmp = tempfile.TemporaryDirectory(prefix="mossdrop-e2e-")
        self.addCleanup(tmp.cleanup)
        root = os.path.join(tmp.name, "share")
        id_file = os.path.join(root, ".mossdrop-sync", "host-id")

        def manifest_id():
            s = sync_server(root=root)
            try:
                return json.loads(s.request("GET", route("manifest"), headers=AUTH)[1])["id"]
            finally:
                s.stop()

        first = manifest_id()
        with open(id_file) as f:
            self.assertEqual(f.read(), first)
        self.assertEqual(manifest_id(), first)
        open(id_file, "w").close()  # emptied: a new identity
        second = manifest_id()
        self.assertNotEqual(second, first)
        self.assertRegex(second, "^[0-9a-f]{64}$")

        with open(id_file, "w") as f:
            f.write(second + "\n")
        p = Process(["-dir", root, "-addr", "127.0.0.1:0", "-sync-key", KEY])
        try:
            self.assertEqual(p.wait(timeout=15), 1)
            self.assertIn("ERROR SYNC      invalid sync host ID", p.plain_lines())
        finally:
            p.stop()


if __name__ == "__main__":
    unittest.main()
