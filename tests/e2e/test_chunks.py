import hashlib
import os
import signal
import socket
import threading
import time
import unittest
import urllib.parse

from harness import Server

MiB = 1024 * 1024


def upload_id(n):
    return ("%064x" % (0xABC0000 + n))


class Upload:
    """The chunk protocol as a client speaks it."""

    def __init__(self, server, name, size, folder="", uid=None):
        self.s = server
        self.params = {"path": folder, "id": uid or upload_id(id(self) % 100000), "name": name, "size": str(size)}

    def url(self, **extra):
        return "/upload/chunk?" + urllib.parse.urlencode({**self.params, **extra})

    def head(self):
        resp, _ = self.s.request("HEAD", self.url())
        return resp.status, resp.getheader("X-Transfer-Offset")

    def put(self, offset, data, headers=None):
        resp, body = self.s.request("PUT", self.url(offset=offset), body=data, headers=headers)
        return resp.status, resp.getheader("X-Transfer-Offset"), body

    def post(self):
        resp, body = self.s.request("POST", self.url())
        return resp.status, resp.getheader("X-Transfer-Offset"), body


def vm_rss(pid):
    """The resident memory of a process in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def stage_files(root):
    d = os.path.join(root, ".mossdrop-sync", "transfers")
    return sorted(os.listdir(d)) if os.path.isdir(d) else []


class ChunkProtocol(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        os.makedirs(self.s.path("docs"))

    def tearDown(self):
        self.s.stop()

    def test_zero_length_upload(self):
        u = Upload(self.s, "empty.txt", 0, folder="docs")
        self.assertEqual(u.head(), (204, "0"))
        self.assertEqual(u.post()[:2], (204, "0"))
        with open(self.s.path("docs", "empty.txt"), "rb") as f:
            self.assertEqual(f.read(), b"")
        self.assertTrue(any(n.endswith(".part.done") for n in stage_files(self.s.root)))

    def test_whole_exchange_and_replay(self):
        data = os.urandom(300000)
        with open(self.s.path("docs", "a.bin"), "wb") as f:
            f.write(b"old content")
        u = Upload(self.s, "a.bin", len(data), folder="docs")
        self.assertEqual(u.put(0, data[:100000])[:2], (204, "100000"))
        # A repeated chunk is acknowledged with the staged length and not written again.
        self.assertEqual(u.put(0, data[:100000])[:2], (204, "100000"))
        self.assertEqual(u.put(50000, data[50000:150000])[:2], (204, "100000"))
        # A gap is refused with the staged length.
        status, offset, body = u.put(200000, data[200000:])
        self.assertEqual((status, offset, body), (409, "100000", b"file changed during sync\n"))
        # Finishing a short stage is refused.
        status, offset, _ = u.post()
        self.assertEqual((status, offset), (409, str(len(data))))
        self.assertEqual(u.put(100000, data[100000:])[:2], (204, str(len(data))))
        self.assertEqual(u.post()[:2], (204, str(len(data))))
        with open(self.s.path("docs", "a.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # After success, HEAD and a repeated POST still answer the size.
        self.assertEqual(u.head(), (204, str(len(data))))
        self.assertEqual(u.post()[:2], (204, str(len(data))))
        self.s.wait_for_line(r"OK    UPLOAD    saved /docs/a.bin \(293.0 KiB\)")
        # Successful chunk requests are not logged; the refused ones are, in yellow.
        logged = [l for l in self.s.plain_lines() if "/upload/chunk" in l]
        self.assertEqual(sorted(l.split()[1] for l in logged), ["409", "409"])

    def test_validation(self):
        u = Upload(self.s, "v.txt", 10, folder="docs")
        cases = [
            ("PUT", u.url(offset=10), b"x", 400, "invalid upload"),  # offset equal to size
            ("PUT", u.url(offset=11), b"x", 400, "invalid upload"),
            ("PUT", u.url(offset=0), b"x" * 11, 400, "invalid upload"),  # longer than the rest
            ("HEAD", "/upload/chunk?" + urllib.parse.urlencode({**u.params, "size": "-1"}), None, 400, ""),
            ("HEAD", "/upload/chunk?" + urllib.parse.urlencode({**u.params, "id": "xyz"}), None, 400, ""),
            ("POST", "/upload/chunk?" + urllib.parse.urlencode({**u.params, "path": "../x"}), None, 400,
             "invalid upload folder"),
            ("POST", "/upload/chunk?" + urllib.parse.urlencode({**u.params, "path": "nowhere"}), None, 400,
             "upload folder not found"),
            ("DELETE", u.url(), None, 405, "Method Not Allowed"),  # GET gets the listing
        ]
        for name in ["a.", "a ", "a:b", "CON", "..", ".", ".mossdrop-part-1", "a/b", "a\\b", ""]:
            cases.append(("HEAD", "/upload/chunk?" + urllib.parse.urlencode({**u.params, "name": name}), None,
                          400, ""))
        for method, target, body, status, text in cases:
            with self.subTest(method=method, target=target):
                resp, got = self.s.request(method, target, body=body)
                self.assertEqual(resp.status, status)
                self.assertIsNone(resp.getheader("X-Transfer-Offset"))
                if text and method != "HEAD":
                    self.assertEqual(got, (text + "\n").encode())

    def test_put_limits_on_the_wire(self):
        u = Upload(self.s, "big.bin", 20 * MiB, folder="docs")
        status, offset, body = u.put(0, b"x" * (8 * MiB + 1))
        self.assertEqual((status, offset, body), (400, None, b"invalid upload\n"))
        # Exactly 8 MiB is accepted.
        self.assertEqual(u.put(0, b"x" * (8 * MiB))[:2], (204, str(8 * MiB)))
        # Without a declared length (chunked body) the request is refused.
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
            c.sendall(("PUT %s HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "3\r\nabc\r\n0\r\n\r\n" % u.url(offset=8 * MiB)).encode())
            self.assertTrue(c.recv(4096).startswith(b"HTTP/1.1 400"))

    def test_stage_identity(self):
        a = Upload(self.s, "same.txt", 10, folder="docs", uid=upload_id(1))
        self.assertEqual(a.put(0, b"12345")[:2], (204, "5"))
        again = Upload(self.s, "same.txt", 10, folder="docs", uid=upload_id(1))
        self.assertEqual(again.head(), (204, "5"))
        for other in [Upload(self.s, "same.txt", 10, folder="", uid=upload_id(1)),
                      Upload(self.s, "same.txt", 11, folder="docs", uid=upload_id(1)),
                      Upload(self.s, "same.txt", 10, folder="docs", uid=upload_id(2))]:
            self.assertEqual(other.head(), (204, "0"))

    def test_cross_origin_refused(self):
        u = Upload(self.s, "x.txt", 1, folder="docs")
        resp, body = self.s.request("PUT", u.url(offset=0), body=b"x",
                                    headers={"Origin": "http://evil.example"})
        self.assertEqual((resp.status, body), (403, b"cross-origin request refused\n"))
        resp, _ = self.s.request("PUT", u.url(offset=0), body=b"x",
                                 headers={"Origin": "http://LOCALHOST:%d" % self.s.port,
                                          "Host": "localhost:%d" % self.s.port})
        self.assertEqual(resp.status, 204)

    def test_same_chunk_at_once_is_written_once(self):
        data = os.urandom(4 * MiB)
        u = Upload(self.s, "race.bin", len(data), folder="docs")
        results = []

        def send():
            results.append(u.put(0, data)[:2])

        threads = [threading.Thread(target=send) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        self.assertEqual(results, [(204, str(len(data)))] * 4)
        parts = [n for n in stage_files(self.s.root) if n.endswith(".part")]
        self.assertEqual(len(parts), 1)
        self.assertEqual(os.path.getsize(os.path.join(self.s.root, ".mossdrop-sync", "transfers", parts[0])),
                         len(data))

    def test_dropped_connection_then_resume(self):
        data = os.urandom(3 * MiB)
        u = Upload(self.s, "drop.bin", len(data), folder="docs")
        self.assertEqual(u.put(0, data[:MiB])[:2], (204, str(MiB)))
        # Half a chunk, then the connection is gone.
        c = socket.create_connection(("127.0.0.1", self.s.port), timeout=10)
        c.sendall(("PUT %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                   % (u.url(offset=MiB), MiB)).encode() + data[MiB:MiB + MiB // 2])
        c.shutdown(socket.SHUT_WR)
        answer = c.recv(4096)
        c.close()
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 408"), answer)
        self.assertEqual(u.head(), (204, str(MiB)))
        offset = MiB
        while offset < len(data):
            status, ack, _ = u.put(offset, data[offset:offset + MiB])
            self.assertEqual(status, 204)
            offset = int(ack)
        self.assertEqual(u.post()[0], 204)
        with open(self.s.path("docs", "drop.bin"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).digest(), hashlib.sha256(data).digest())

    def test_idle_puts_hold_no_memory_for_their_declared_length(self):
        # Each PUT declares 8 MiB and sends nothing. "Expect: 100-continue"
        # makes the server tell when a handler starts reading its body, so
        # every request is known to be that far before memory is measured.
        socks = []
        try:
            for i in range(200):
                u = Upload(self.s, "idle%d.bin" % i, 8 * MiB, folder="docs", uid=upload_id(1000 + i))
                c = socket.create_connection(("127.0.0.1", self.s.port), timeout=30)
                socks.append(c)
                c.sendall(("PUT %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n"
                           "Expect: 100-continue\r\n\r\n" % (u.url(offset=0), 8 * MiB)).encode())
            for c in socks:
                got = b""
                while b"\r\n\r\n" not in got:
                    data = c.recv(4096)
                    if not data:
                        break
                    got += data
                self.assertTrue(got.startswith(b"HTTP/1.1 100 Continue"), got)
            # Holding the declared bodies would take 1.6 GiB. A sanitizer's
            # shadow memory and quarantine add tens of MiB of their own,
            # which grow with the number of threads.
            limit = 512 * MiB if os.environ.get("MOSSDROP_SANITIZE") else 64 * MiB
            rss = vm_rss(self.s.proc.pid)
            self.assertLess(rss, limit, "resident %.1f MiB" % (rss / MiB))
        finally:
            for c in socks:
                c.close()
        # The abandoned bodies leave nothing on disk, and the server goes on.
        self.assertEqual(stage_files(self.s.root), [])
        u = Upload(self.s, "after.txt", 3, folder="docs")
        self.assertEqual(u.put(0, b"abc")[:2], (204, "3"))


class Restart(unittest.TestCase):
    def test_upload_survives_sigkill(self):
        data = os.urandom(6 * MiB + 123)
        s = Server()
        root = s.root
        uid = upload_id(77)
        try:
            u = Upload(s, "kill.bin", len(data), uid=uid)
            self.assertEqual(u.put(0, data[:2 * MiB])[:2], (204, str(2 * MiB)))
            # Killed in the middle of the next chunk's body.
            c = socket.create_connection(("127.0.0.1", s.port), timeout=10)
            c.sendall(("PUT %s HTTP/1.1\r\nHost: localhost\r\nContent-Length: %d\r\n\r\n"
                       % (u.url(offset=2 * MiB), 2 * MiB)).encode() + data[2 * MiB:3 * MiB])
            os.kill(s.proc.pid, signal.SIGKILL)
            s.proc.wait(timeout=10)
            c.close()
            s2 = Server(root=root)
            try:
                u2 = Upload(s2, "kill.bin", len(data), uid=uid)
                status, offset = u2.head()
                self.assertEqual(status, 204)
                offset = int(offset)
                # The stage holds the first chunk and as much of the cut one as reached the disk.
                self.assertGreaterEqual(offset, 2 * MiB)
                self.assertLessEqual(offset, 3 * MiB)
                while offset < len(data):
                    status, ack, _ = u2.put(offset, data[offset:offset + 2 * MiB])
                    self.assertEqual(status, 204)
                    offset = int(ack)
                self.assertEqual(u2.post()[0], 204)
                with open(os.path.join(root, "kill.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)
            finally:
                s2.stop()
        finally:
            s.stop()


if __name__ == "__main__":
    unittest.main()
