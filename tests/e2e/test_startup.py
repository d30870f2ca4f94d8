import os
import socket
import tempfile
import time
import unittest

from harness import BIN, Process, Server, free_port


def run_to_end(args, env=None, cwd=None):
    p = Process(args, env=env, cwd=cwd)
    try:
        status = p.wait(timeout=15)
        return status, p.plain_lines()
    finally:
        p.stop()


class StartupFailures(unittest.TestCase):
    def test_exit_statuses_and_messages(self):
        tmp = tempfile.mkdtemp()
        a_file = os.path.join(tmp, "file")
        open(a_file, "w").close()
        cases = [
            ([], 1, 'ERROR START     missing upload directory; use -dir PATH'),
            (["-dir", '""'], 1, 'ERROR START     missing upload directory; use -dir PATH'),
            (["-dir", "   "], 1, 'ERROR START     missing upload directory; use -dir PATH'),
            (["-host", "-addr", "localhost", "-dir", tmp], 1,
             "ERROR START     invalid listen address: address localhost: missing port in address"),
            (["-host", "-addr", "localhost", "-sync", "http://x", "-dir", tmp], 1,
             "ERROR START     invalid listen address: address localhost: missing port in address"),
            (["-dir", os.path.join(a_file, "sub")], 1, "ERROR START     cannot create upload directory: "),
            (["-dir", tmp, "-client-exe", tmp], 1, 'ERROR START     cannot open client executable "%s"' % tmp),
            (["-dir", tmp, "-client-exe", os.path.join(tmp, "missing.exe")], 1,
             "ERROR START     cannot open client executable"),
            (["-dir", tmp, "-addr", "127.0.0.1:%d" % free_port(), "-nope"], 2,
             "flag provided but not defined: -nope"),
            (["-dir"], 2, "flag needs an argument: -dir"),
        ]
        for args, status, line in cases:
            with self.subTest(args=args):
                got, lines = run_to_end(args)
                self.assertEqual(got, status, lines)
                self.assertTrue(any(l.startswith(line) for l in lines), lines)

    def test_usage(self):
        status, lines = run_to_end(["-h"])
        self.assertEqual(status, 0)
        self.assertEqual(lines[0], "Usage of %s:" % BIN)
        text = "\n".join(lines)
        self.assertIn('  -addr string\n    \tlocal address to listen on (default "127.0.0.1:8080")', text)
        self.assertIn("  -host\n    \tlisten on all network interfaces", text)
        status, lines = run_to_end(["-bogus"], env={"MOSSDROP_SYNC_KEY": "very-secret"})
        self.assertEqual(status, 2)
        self.assertEqual(lines[0], "flag provided but not defined: -bogus")
        self.assertNotIn("very-secret", "\n".join(lines))  # the key never shows

    def test_target_role_setup_errors(self):
        tmp = tempfile.mkdtemp()
        target = os.path.join(tmp, "new", "nested")
        cases = [
            (["-sync", "ftp://127.0.0.1:9"], "ERROR SYNC      use an HTTP or HTTPS URL for -sync"),
            (["-sync", "http://127.0.0.1:9"], "ERROR SYNC      set MOSSDROP_SYNC_KEY or use -sync-key"),
        ]
        for args, want in cases:
            with self.subTest(args=args):
                # The client executable is not tested in the target role.
                status, lines = run_to_end(args + ["-dir", target, "-client-exe", os.path.join(tmp, "missing.exe")])
                self.assertEqual(status, 1, lines)
                self.assertIn(want, lines)
                self.assertTrue(os.path.isdir(target))  # created in either role

    def test_listen_failure(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            tmp = tempfile.mkdtemp()
            status, lines = run_to_end(["-dir", tmp, "-addr", "127.0.0.1:%d" % port])
        self.assertEqual(status, 1)
        self.assertTrue(any(l.startswith("ERROR STOP      server failed: ") for l in lines), lines)


class StartupLines(unittest.TestCase):
    def test_lines_and_folder_created_with_parents(self):
        tmp = tempfile.TemporaryDirectory()
        root = os.path.join(tmp.name, "a", "b", "share")
        s = Server(root=root, args=["-sync-key", ""], env={"MOSSDROP_SYNC_KEY": "k"})
        try:
            lines = [l for l in s.plain_lines() if l.startswith("INFO")]
            self.assertEqual(lines, [
                "INFO  START     upload directory  %s" % root,
                "INFO  START     listening on      127.0.0.1:%d" % s.port,
                "INFO  START     local URL         http://127.0.0.1:%d" % s.port,
                "INFO  SYNC      disabled (set MOSSDROP_SYNC_KEY or pass -sync-key to enable)",
                "INFO  START     server ready; press Ctrl+C to stop",
            ])
            self.assertTrue(os.path.isdir(root))
        finally:
            s.stop()
            tmp.cleanup()

    def test_host_rewrite_and_sync_enabled(self):
        tmp = tempfile.TemporaryDirectory()
        port = free_port()
        p = Process(["-host", "-addr", "192.168.1.5:%d" % port, "-dir", tmp.name],
                    env={"MOSSDROP_SYNC_KEY": "k"})
        try:
            p.wait_for_line("server ready")
            self.assertIn("INFO  START     listening on      0.0.0.0:%d" % port, p.plain_lines())
            self.assertIn("INFO  START     local URL         http://localhost:%d" % port, p.plain_lines())
            self.assertIn("INFO  SYNC      enabled (sync key configured)", p.plain_lines())
        finally:
            p.stop()
            tmp.cleanup()

    def test_symlinked_root_is_resolved(self):
        tmp = tempfile.TemporaryDirectory()
        real = os.path.join(tmp.name, "real")
        os.mkdir(real)
        link = os.path.join(tmp.name, "link")
        os.symlink(real, link)
        s = Server(root=link)
        try:
            self.assertIn("INFO  START     upload directory  %s" % os.path.realpath(real), s.plain_lines())
        finally:
            s.stop()
            tmp.cleanup()


class Routing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Server()

    @classmethod
    def tearDownClass(cls):
        cls.s.stop()

    def test_redirects_methods_and_head(self):
        s = self.s
        conn = s.connection()
        for target, location in [("/a/../download?path=x", "/download?path=x"), ("//download", "/download"),
                                 ("/./", "/")]:
            conn.putrequest("GET", target, skip_accept_encoding=True)
            conn.endheaders()
            resp = conn.getresponse()
            resp.read()
            self.assertEqual((resp.status, resp.getheader("Location")), (301, location), target)
        conn.close()
        resp, body = s.request("DELETE", "/download")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "GET, HEAD")
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertEqual(body, b"Method Not Allowed\n")
        resp, body = s.request("HEAD", "/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, b"")
        self.assertGreater(int(resp.getheader("Content-Length")), 0)

    def test_request_log_lines(self):
        s = self.s
        resp, _ = s.request("GET", "/?path=does-not-exist")
        self.assertEqual(resp.status, 404)
        line = s.wait_for_line(r"HTTP 404 GET  /\?path=does-not-exist")
        self.assertRegex(line, r"^HTTP 404 GET  /\?path=does-not-exist {8}from 127\.0\.0\.1:\d+ *in \d")
        raw = [l for l in s.lines() if "HTTP 404" in l and "does-not-exist" in l][0]
        self.assertIn("\x1b[33mHTTP 404\x1b[0m", raw)
        # A successful chunk request is not logged; a failed one is.
        resp, _ = s.request("HEAD", "/upload/chunk?id=%s&name=a.txt&size=3" % ("ab" * 32))
        self.assertEqual(resp.status, 204)
        resp, _ = s.request("HEAD", "/upload/chunk?id=bad&name=a.txt&size=3")
        self.assertEqual(resp.status, 400)
        s.wait_for_line(r"HTTP 400 HEAD /upload/chunk\?id=bad")
        self.assertFalse([l for l in s.plain_lines() if "HTTP 204" in l])

    def test_header_timeout_closes_connection(self):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=20) as c:
            c.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n")
            start = time.monotonic()
            data = c.recv(1024)  # blocks until the server closes
            self.assertEqual(data, b"")
            self.assertGreater(time.monotonic() - start, 5)

    def test_bad_request_line(self):
        with socket.create_connection(("127.0.0.1", self.s.port), timeout=10) as c:
            c.sendall(b"NOT A REQUEST\r\n\r\n")
            self.assertTrue(c.recv(1024).startswith(b"HTTP/1.1 400"))


class HostGuard(unittest.TestCase):
    def test_foreign_host_refused_on_loopback_only(self):
        s = Server()
        try:
            resp, body = s.request("GET", "/", headers={"Host": "attacker.example:%d" % s.port})
            self.assertEqual((resp.status, body), (403, b"invalid host\n"))
            resp, _ = s.request("GET", "/", headers={"Host": "localhost:%d" % s.port})
            self.assertEqual(resp.status, 200)
        finally:
            s.stop()
        s = Server(host="0.0.0.0")
        try:
            resp, _ = s.request("GET", "/", headers={"Host": "attacker.example:%d" % s.port})
            self.assertEqual(resp.status, 200)
        finally:
            s.stop()


class IdleConnections(unittest.TestCase):
    def test_thousands_of_idle_keepalive_connections(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
        s = Server()
        socks = []
        try:
            request = b"GET /?path= HTTP/1.1\r\nHost: localhost\r\n\r\n"
            for _ in range(2000):
                c = socket.create_connection(("127.0.0.1", s.port), timeout=30)
                c.sendall(request)
                socks.append(c)
            for c in socks:
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = c.recv(65536)
                    self.assertTrue(chunk)
                    head += chunk
                self.assertTrue(head.startswith(b"HTTP/1.1 200"))
            # Other clients are still served while all of them stay open.
            for _ in range(20):
                resp, _ = s.request("GET", "/", timeout=10)
                self.assertEqual(resp.status, 200)
            # The idle connections are still usable.
            for c in socks[::400]:
                c.sendall(b"HEAD / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertTrue(c.recv(65536).startswith(b"HTTP/1.1 200"))
        finally:
            for c in socks:
                c.close()
            s.stop()


if __name__ == "__main__":
    unittest.main()
