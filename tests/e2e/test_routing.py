"""What a client can put in the request line and in names, seen on the wire and
on the console: redirects of unclean paths, the "/" fallback of the router,
the page's framing headers and escaped log lines."""
import os
import socket
import unittest

from harness import Server


def raw_request(port, request_line):
    """Sends one request line byte for byte; returns (status, header lines, body)."""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.sendall(request_line + b"\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    return int(lines[0].split()[1]), lines[1:], body


class Routing(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.stop)

    def header(self, lines, name):
        prefix = name.lower().encode() + b":"
        return [l.split(b":", 1)[1].strip() for l in lines if l.lower().startswith(prefix)]

    def test_redirect_cannot_split_the_answer_or_leave_the_host(self):
        cases = [
            (b"/a/../%0d%0aSet-Cookie:%20x=1", b"/%0D%0ASet-Cookie:%20x=1"),
            (b"/%5cevil.com/./", b"/%5Cevil.com/"),
            (b"/./%3Cb%3Ehi%3C/b%3E?q=1", b"/%3Cb%3Ehi%3C/b%3E?q=1"),
        ]
        for target, location in cases:
            status, lines, body = raw_request(self.server.port, b"GET " + target + b" HTTP/1.1")
            self.assertEqual(status, 301, target)
            self.assertEqual(self.header(lines, "Location"), [location], target)
            self.assertEqual(self.header(lines, "Set-Cookie"), [], target)
            self.assertNotIn(b"<b>", body, target)
            self.assertIn(b'href="' + location + b'"', body, target)

    def test_get_of_post_only_paths_gets_the_page(self):
        for target in ["/upload", "/mkdir", "/upload/chunk"]:
            resp, body = self.server.request("GET", target)
            self.assertEqual(resp.status, 200, target)
            self.assertIn(b'id="file-list"', body, target)
        resp, _ = self.server.request("DELETE", "/upload")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "GET, HEAD, POST")

    def test_page_may_not_be_framed(self):
        resp, _ = self.server.request("GET", "/")
        self.assertEqual(resp.getheader("X-Frame-Options"), "DENY")
        self.assertEqual(resp.getheader("Content-Security-Policy"), "frame-ancestors 'none'")

    def test_names_cannot_forge_log_lines(self):
        name = "x\n\x1b[32mOK    START    \x1b[0m forged"
        os.symlink("nowhere", self.server.path(name))
        resp, _ = self.server.request("GET", "/")
        self.assertEqual(resp.status, 200)
        line = self.server.wait_for_line(r"skipping symbolic link")
        self.assertEqual(line, "WARN  LIST      skipping symbolic link /x\\n\\x1b[32mOK    START    \\x1b[0m forged")
        self.assertFalse([l for l in self.server.lines() if "forged" in l and "skipping" not in l])


if __name__ == "__main__":
    unittest.main()
