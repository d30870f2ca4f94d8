"""mossdrop.exe under wine as a main computer: start-up, the page, downloads,
uploads and folder creation, in a shared folder with a non-ASCII name."""
import os
import unittest
import urllib.parse

from wine_harness import WineServer, winpath

NAME = "Überblick €.txt"
BIG = bytes(range(256)) * (3 * 4096)  # 3 MiB, sent by the kernel in one go


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def multipart(field, filename, data):
    boundary = "mossdrop-wine-boundary"
    body = (("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
             "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, filename)).encode()
            + data + ("\r\n--%s--\r\n" % boundary).encode())
    return body, {"Content-Type": "multipart/form-data; boundary=" + boundary}


class WineMainComputer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-wine-")
        cls.root = os.path.join(cls.tmp.name, "Geteilt 共有")
        write(os.path.join(cls.root, NAME), "grüße\n".encode())
        write(os.path.join(cls.root, "docs", "big.bin"), BIG)
        os.makedirs(os.path.join(cls.root, ".mossdrop-sync"))
        write(os.path.join(cls.root, ".mossdrop-sync", "host-id"), b"secret")
        cls.server = WineServer(root=cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    def get(self, target, headers=None, method="GET"):
        return self.server.request(method, target, headers=headers)

    def test_startup_log_is_utf8_lines(self):
        # The folder arrives through the wide command line and is logged as
        # UTF-8; lines end in a bare line feed.
        line = self.server.wait_for_line(r"INFO  START     upload directory")
        self.assertIn(winpath(self.root), line)
        self.assertTrue(all(not l.endswith("\r") for l in self.server.lines()), self.server.lines())

    def test_page_lists_the_folder(self):
        resp, body = self.get("/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
        page = body.decode()
        self.assertIn(NAME, page)
        self.assertIn("docs", page)
        self.assertNotIn(".mossdrop-sync", page)
        # The running program is offered as the client.
        self.assertIn('href="/client.exe"', page)

    def test_downloads(self):
        resp, body = self.get("/download?path=" + urllib.parse.quote(NAME))
        self.assertEqual((resp.status, body), (200, "grüße\n".encode()))
        resp, body = self.get("/download?path=docs/big.bin")
        self.assertEqual((resp.status, len(body), body == BIG), (200, len(BIG), True))
        resp, body = self.get("/download?path=docs/big.bin", {"Range": "bytes=1000000-1000099"})
        self.assertEqual((resp.status, body), (206, BIG[1000000:1000100]))
        resp, body = self.get("/client.exe", method="HEAD")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="mossdrop.exe"')

    def test_state_folder_is_refused_under_every_name(self):
        # Stream suffixes, case and trailing dots reach the same folder on
        # Windows; none of them may.
        for name in [".mossdrop-sync", ".MOSSDROP-SYNC.", ".mossdrop-sync::$INDEX_ALLOCATION",
                     ".mossdrop-sync:$I30:$INDEX_ALLOCATION"]:
            with self.subTest(name=name):
                resp, body = self.get("/download?path=" + urllib.parse.quote(name + "/host-id"))
                self.assertNotEqual(resp.status, 200)
                self.assertNotIn(b"secret", body)
        resp, body = self.get("/download?path=" + urllib.parse.quote(NAME + ":stream"))
        self.assertNotEqual(resp.status, 200)

    def test_upload_and_make_folder(self):
        data = "ünïcödé upload\r\n".encode() * 1000
        body, headers = multipart("file", "Neu ä.txt", data)
        resp, answer = self.server.request("POST", "/upload?path=docs", body=body, headers=headers)
        self.assertEqual((resp.status, answer), (204, b""))
        with open(os.path.join(self.root, "docs", "Neu ä.txt"), "rb") as f:
            self.assertEqual(f.read(), data)
        # Replacing an existing file goes through the same rename.
        body, headers = multipart("file", "Neu ä.txt", b"second")
        resp, answer = self.server.request("POST", "/upload?path=docs", body=body, headers=headers)
        self.assertEqual(resp.status, 204)
        with open(os.path.join(self.root, "docs", "Neu ä.txt"), "rb") as f:
            self.assertEqual(f.read(), b"second")
        self.assertEqual([n for n in os.listdir(os.path.join(self.root, "docs")) if n.startswith(".mossdrop-part-")],
                         [])

        form = "path=docs&name=" + urllib.parse.quote_plus("Ordner ö")
        resp, answer = self.server.request("POST", "/mkdir", body=form,
                                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(resp.status, 303)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "docs", "Ordner ö")))
        resp, answer = self.server.request("POST", "/mkdir", body=form,
                                           headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((resp.status, answer), (400, b"cannot create folder\n"))


if __name__ == "__main__":
    unittest.main()
