"""Nothing a client does ends the server: load, downloads abandoned midway,
oversized headers and line breaks smuggled into answer headers each affect
one connection at most, and the process keeps answering."""
import os
import shutil
import socket
import subprocess
import threading
import unittest

from harness import Server

SMALL = 4096
BIG = 32 << 20


def read_to_close(sock, limit=1 << 20):
    data = b""
    while len(data) < limit:
        piece = sock.recv(65536)
        if not piece:
            break
        data += piece
    return data


def abandon_downloads(port, rounds, errors):
    """Starts downloads of big.bin and drops each after its first bytes.

    Every other client half-closes first: the reset that follows its close
    then makes the server's next send fail with a broken pipe.
    """
    try:
        for i in range(rounds):
            sock = socket.socket()
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                sock.settimeout(10)
                sock.connect(("127.0.0.1", port))
                sock.sendall(b"GET /download?path=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                if i % 2 == 0:
                    sock.shutdown(socket.SHUT_WR)
                if not sock.recv(65536):
                    errors.append("download %d: no answer" % i)
            finally:
                sock.close()  # unread data: the connection is reset
    except OSError as e:
        errors.append("download: %s" % e)


class Robustness(unittest.TestCase):
    def setUp(self):
        self.s = Server()
        self.addCleanup(self.s.stop)
        with open(self.s.path("small.bin"), "wb") as f:
            f.write(os.urandom(SMALL))
        with open(self.s.path("big.bin"), "wb") as f:
            f.truncate(BIG)
        os.makedirs(self.s.path("docs"), exist_ok=True)

    def assert_serving(self):
        self.assertIsNone(self.s.proc.poll(), "server ended:\n" + "\n".join(self.s.lines()))
        resp, body = self.s.request("GET", "/download?path=small.bin")
        self.assertEqual((resp.status, len(body)), (200, SMALL))

    def raw(self, request):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as sock:
            sock.sendall(request)
            return read_to_close(sock)

    def test_load_and_abandoned_downloads(self):
        wrk = shutil.which("wrk")
        self.assertIsNotNone(wrk, "wrk is not installed; tools/setup --tests installs it")
        base = "http://127.0.0.1:%d" % self.s.port
        targets = ["/download?path=small.bin", "/?path=docs", "/download?path=../outside"]
        runs = [subprocess.Popen([wrk, "-t1", "-c32", "-d2s", base + t], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for t in targets]
        errors = []
        clients = [threading.Thread(target=abandon_downloads, args=(self.s.port, 6, errors)) for _ in range(4)]
        try:
            for c in clients:
                c.start()
            for c in clients:
                c.join(timeout=60)
        finally:
            for run in runs:
                try:
                    out, err = run.communicate(timeout=30)
                except subprocess.TimeoutExpired:
                    run.kill()
                    out, err = run.communicate(timeout=10)
                with self.subTest(wrk=run.args[-1]):
                    self.assertEqual(run.returncode, 0, err.decode(errors="replace"))
                    self.assertIn(b"requests in", out)
        self.assertFalse(any(c.is_alive() for c in clients))
        self.assertEqual(errors, [])
        self.assert_serving()

    def test_oversized_header(self):
        answer = self.raw(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: " + b"a" * 70000 + b"\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.1 431 "), answer[:200])
        self.assert_serving()

    def test_line_breaks_never_reach_answer_headers(self):
        # The redirect to the cleaned path carries the decoded path.
        answer = self.raw(b"GET /x/../%0d%0aSet-Cookie:%20injected=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Connection: close\r\n\r\n")
        head = answer.split(b"\r\n\r\n", 1)[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 "), answer[:200])
        for line in head.split(b"\r\n")[1:]:
            self.assertFalse(line.lower().startswith(b"set-cookie"), head)
            self.assertNotIn(b"\r", line)
            self.assertNotIn(b"\n", line)
        self.assert_serving()


if __name__ == "__main__":
    unittest.main()
