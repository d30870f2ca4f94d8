"""The file browser over real HTTP: the listing page, downloads, form uploads
and folder creation, against the real executable."""
import email.utils
import html.parser
import os
import re
import socket
import subprocess
import time
import unittest
import urllib.parse

from harness import BIN, Server

CURL_TIMEOUT = 30


class PageParser(html.parser.HTMLParser):
    """Elements with an id (tag, attributes, text) and the rows of the file table."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.ids = {}
        self.rows = []  # per row: list of cells, each {"text", "links": [(attrs, text)]}
        self._open = []  # (id, tag) of elements with an id whose text is being collected
        self._in_list = False
        self._in_cell = False
        self._link = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids[a["id"]] = {"tag": tag, "attrs": a, "text": ""}
            if tag not in ("input", "progress", "polyline", "line"):
                self._open.append((a["id"], tag))
        if a.get("id") == "file-list":
            self._in_list = True
        if self._in_list:
            if tag == "tr":
                self.rows.append([])
            elif tag == "td":
                self.rows[-1].append({"text": "", "links": [], "attrs": a})
                self._in_cell = True
            elif tag == "a":
                self._link = [a, ""]

    def handle_endtag(self, tag):
        if self._open and self._open[-1][1] == tag:
            self._open.pop()
        if tag == "tbody":
            self._in_list = False
        if tag == "td":
            self._in_cell = False
        if tag == "a" and self._link is not None and self.rows:
            self.rows[-1][-1]["links"].append(tuple(self._link))
            self._link = None

    def handle_data(self, data):
        for ident, _ in self._open:
            self.ids[ident]["text"] += data
        if self._in_cell:
            self.rows[-1][-1]["text"] += data
            if self._link is not None:
                self._link[1] += data


def parse_page(body):
    p = PageParser()
    p.feed(body.decode("utf-8"))
    return p


def write(path, data=b"x"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class BrowserCase(unittest.TestCase):
    server_args = ()
    server_env = None

    def setUp(self):
        self.server = Server(args=self.server_args, env=self.server_env)
        self.addCleanup(self.server.stop)

    def get(self, target, headers=None, method="GET"):
        return self.server.request(method, target, headers=headers)

    def page(self, target="/"):
        resp, body = self.get(target)
        self.assertEqual(resp.status, 200, body)
        self.assertEqual(resp.getheader("Content-Type"), "text/html; charset=utf-8")
        return parse_page(body)

    def assert_plain(self, resp, body, status, text):
        self.assertEqual(resp.status, status, body)
        self.assertEqual(body, text.encode() + b"\n")
        self.assertEqual(resp.getheader("Content-Type"), "text/plain; charset=utf-8")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")

    def curl(self, *args):
        """Runs curl against the server; returns (status, body text)."""
        out = subprocess.run(["curl", "-s", "-S", "-o", "-", "-w", "\n%{http_code}", *args],
                             capture_output=True, timeout=CURL_TIMEOUT, check=True)
        text = out.stdout.decode("utf-8", "replace")
        body, _, code = text.rpartition("\n")
        return int(code), body.removesuffix("\n")

    def url(self, target):
        return "http://127.0.0.1:%d%s" % (self.server.port, target)

    def part_files(self, folder):
        return [n for n in os.listdir(folder) if n.startswith(".mossdrop-part-")]


COMMON_IDS = ["sync-heading", "sync-connection", "file-count", "upload-form", "upload-progress", "upload-amount",
              "upload-speed", "upload-eta", "mkdir-form", "file-message", "file-list", "client-download",
              "target-heading", "curl-command", "curl-command-status"]
SYNC_IDS = ["sync-folder", "sync-command", "copy-sync", "sync-command-status", "sync-upload-rate",
            "sync-download-rate", "sync-chart-scale", "sync-chart", "sync-upload-line", "sync-download-line",
            "sync-message", "sync-status"]


class PageWithoutSync(BrowserCase):
    def test_structure_and_texts(self):
        resp, body = self.get("/")
        text = body.decode()
        page = parse_page(body)
        for ident in COMMON_IDS:
            self.assertIn(ident, page.ids)
        for ident in SYNC_IDS:
            self.assertNotIn(ident, page.ids)
        self.assertIn("<title>Mossdrop</title>", text)
        self.assertIn('<html lang="en">', text)
        for phrase in ["Your files, connected", "Local file sharing", "<summary>Download Windows client</summary>",
                       "Disabled. Set <code>MOSSDROP_SYNC_KEY</code> on the main computer to enable sync.",
                       "@media (max-width: 560px)", "#2865d9", "#008575"]:
            self.assertIn(phrase, text)
        self.assertEqual(page.ids["target-heading"]["text"], "Windows download")
        self.assertEqual(page.ids["sync-connection"]["text"], "Connecting")
        self.assertEqual(page.ids["client-download"]["attrs"]["href"], "/client.exe")
        self.assertEqual(page.ids["client-download"]["attrs"]["download"], "mossdrop.exe")
        self.assertEqual(page.ids["upload-form"]["attrs"]["action"], "/upload?path=")
        self.assertEqual(page.ids["upload-form"]["attrs"]["enctype"], "multipart/form-data")
        self.assertEqual(page.ids["upload-amount"]["text"], "Starting...")
        self.assertIn("hidden", page.ids["upload-progress"]["attrs"])

    def test_favicon_gets_the_page_and_delete_download_is_405(self):
        resp, body = self.get("/favicon.ico")
        self.assertEqual(resp.status, 200)
        self.assertIn(b'id="file-list"', body)
        resp, _ = self.get("/download?path=x", method="DELETE")
        self.assertEqual(resp.status, 405)
        self.assertEqual(resp.getheader("Allow"), "GET, HEAD")

    def test_order_hidden_names_and_escaping(self):
        root = self.server.root
        for name in ["b.txt", "C.txt", "a b&\"c<d>.txt", ".mossdrop-part-123", ".MOSSDROP-SYNC"]:
            write(os.path.join(root, name))
        os.makedirs(os.path.join(root, "zeta dir", "inner"))
        os.makedirs(os.path.join(root, ".mossdrop-sync", "transfers"))
        os.symlink(os.path.join(root, "b.txt"), os.path.join(root, "link.txt"))

        resp, body = self.get("/")
        page = parse_page(body)
        rows = page.rows
        self.assertEqual([r[0]["text"] for r in rows], ["zeta dir/", "a b&\"c<d>.txt", "b.txt", "C.txt"])
        self.assertEqual(page.ids["file-count"]["text"], "4 items")
        folder_link = rows[0][0]["links"][0][0]
        self.assertEqual(folder_link["href"], "/?path=zeta+dir")
        self.assertNotIn("download", folder_link)
        file_link = rows[1][0]["links"][0][0]
        self.assertEqual(file_link["href"], "/download?path=a+b%26%22c%3Cd%3E.txt")
        self.assertIn("download", file_link)
        self.assertEqual(rows[2][1]["text"], "1 B")
        self.assertEqual(rows[0][1]["text"], "—")
        self.assertRegex(rows[2][2]["text"], r"^\d{4}-\d\d-\d\d \d\d:\d\d$")
        self.assertIn(b"a b&amp;&#34;c&lt;d&gt;.txt</a>", body)
        self.server.wait_for_line(r"WARN  LIST      skipping symbolic link /link\.txt")
        self.server.wait_for_line(r"DEBUG LIST      showed / with 4 entries to 127\.0\.0\.1:\d+")

        # Inside a folder: the parent row and the current path.
        page = self.page("/?path=zeta+dir")
        self.assertEqual(page.rows[0][0]["links"][0], ({"class": "folder", "href": "/?path="}, "📁 .."))
        self.assertEqual([c["text"] for c in page.rows[0][1:]], ["—", "—"])
        self.assertEqual(page.rows[1][0]["links"][0][0]["href"], "/?path=zeta+dir%2Finner")
        self.assertEqual(page.ids["upload-form"]["attrs"]["action"], "/upload?path=zeta+dir")
        resp, body = self.get("/?path=zeta+dir")
        self.assertIn(b"<code>/zeta dir</code>", body)

    def test_empty_folder_and_refusals(self):
        os.makedirs(os.path.join(self.server.root, "only-internal", ".mossdrop-sync"))
        write(os.path.join(self.server.root, "only-internal", ".mossdrop-part-9"))
        write(os.path.join(self.server.root, "file.txt"))
        page = self.page("/?path=only-internal")
        self.assertEqual(page.ids["file-count"]["text"], "0 items")
        self.assertEqual([[c["text"] for c in r] for r in page.rows[1:]], [["This folder is empty."]])

        page = self.page("/")
        self.assertEqual([r[0]["text"] for r in page.rows], ["only-internal/", "file.txt"])  # no parent row
        resp, body = self.get("/?path=..")
        self.assert_plain(resp, body, 400, "invalid path")
        self.server.wait_for_line(r"WARN  LIST      rejected path from 127\.0\.0\.1:\d+: path is not shared")
        resp, body = self.get("/?path=file.txt")
        self.assert_plain(resp, body, 404, "404 page not found")
        resp, body = self.get("/?path=missing")
        self.assert_plain(resp, body, 404, "404 page not found")
        self.server.wait_for_line(r"WARN  LIST      cannot read /missing: ")


class PageWithSync(BrowserCase):
    server_env = {"MOSSDROP_SYNC_KEY": "a-key"}

    def test_sync_parts_of_the_page(self):
        resp, body = self.get("/")
        page = parse_page(body)
        for ident in COMMON_IDS + SYNC_IDS:
            self.assertIn(ident, page.ids)
        self.assertIn(b"<summary>Connect another computer</summary>", body)
        self.assertEqual(page.ids["target-heading"]["text"], "Set up a sync target")
        self.assertEqual(page.ids["sync-folder"]["attrs"]["placeholder"], "C:\\work\\project copy")
        self.assertIn("disabled", page.ids["copy-sync"]["attrs"])
        self.assertEqual(page.ids["copy-sync"]["attrs"]["data-copy"], "sync-command")
        self.assertEqual(page.ids["sync-chart"]["attrs"]["viewbox"], "0 0 1000 140")
        self.assertEqual(page.ids["sync-chart-scale"]["text"], "0 B/s")
        self.assertEqual(page.ids["sync-message"]["text"], "Checking for connected targets…")
        self.assertEqual(page.ids["sync-upload-rate"]["text"], "0 B/s")
        self.assertNotIn(b"Disabled. Set", body)


class Downloads(BrowserCase):
    def setUp(self):
        super().setUp()
        self.data = os.urandom(4096)
        write(self.server.path("docs", "data.bin"), self.data)
        os.makedirs(self.server.path("docs", "folder"))
        os.symlink(self.server.path("docs", "data.bin"), self.server.path("docs", "link.bin"))

    def test_whole_file_head_and_conditional(self):
        resp, body = self.get("/download?path=docs%2Fdata.bin")
        self.assertEqual(resp.status, 200)
        self.assertEqual(body, self.data)
        self.assertEqual(resp.getheader("Content-Length"), "4096")
        self.assertEqual(resp.getheader("Accept-Ranges"), "bytes")
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        self.assertEqual(resp.getheader("Content-Security-Policy"), "sandbox")
        self.assertEqual(resp.getheader("X-Content-Type-Options"), "nosniff")
        self.assertIsNone(resp.getheader("Content-Disposition"))
        modified = resp.getheader("Last-Modified")
        self.assertEqual(email.utils.parsedate_to_datetime(modified).timestamp(),
                         int(os.stat(self.server.path("docs", "data.bin")).st_mtime))
        self.server.wait_for_line(r"INFO  DOWNLOAD  sending /docs/data\.bin \(4\.0 KiB\) to 127\.0\.0\.1:\d+")

        resp, body = self.get("/download?path=docs%2Fdata.bin", {"If-Modified-Since": modified})
        self.assertEqual((resp.status, body), (304, b""))
        resp, body = self.get("/download?path=docs%2Fdata.bin", method="HEAD")
        self.assertEqual((resp.status, body, resp.getheader("Content-Length")), (200, b"", "4096"))

    def test_ranges(self):
        resp, body = self.get("/download?path=docs/data.bin", {"Range": "bytes=-100"})
        self.assertEqual(resp.status, 206)
        self.assertEqual(body, self.data[-100:])
        self.assertEqual(resp.getheader("Content-Range"), "bytes 3996-4095/4096")

        resp, body = self.get("/download?path=docs/data.bin", {"Range": "bytes=0-9,100-199"})
        self.assertEqual(resp.status, 206)
        self.assertEqual(int(resp.getheader("Content-Length")), len(body))
        boundary = re.fullmatch(r"multipart/byteranges; boundary=(\S+)", resp.getheader("Content-Type")).group(1)
        parts = body.split(b"--" + boundary.encode())
        self.assertEqual(parts[-1], b"--\r\n")
        got = []
        for part in parts[1:-1]:
            head, _, content = part.partition(b"\r\n\r\n")
            got.append((re.search(rb"Content-Range: (\S+ \S+)", head).group(1).decode(), content.removesuffix(b"\r\n")))
        self.assertEqual(got, [("bytes 0-9/4096", self.data[:10]), ("bytes 100-199/4096", self.data[100:200])])

        resp, body = self.get("/download?path=docs/data.bin", {"Range": "bytes=5000-"})
        self.assertEqual(resp.status, 416)
        self.assertEqual(resp.getheader("Content-Range"), "bytes */4096")

    def test_refusals(self):
        for target, status, text in [("/download", 400, "invalid path"),
                                     ("/download?path=docs/../docs/data.bin", 400, "invalid path"),
                                     ("/download?path=docs/link.bin", 400, "invalid path"),
                                     ("/download?path=docs/folder", 404, "404 page not found")]:
            with self.subTest(target=target):
                resp, body = self.get(target)
                self.assert_plain(resp, body, status, text)
        self.server.wait_for_line(r"WARN  DOWNLOAD  rejected invalid path from 127\.0\.0\.1:\d+")
        self.server.wait_for_line(r"WARN  DOWNLOAD  file not found: /docs/folder")

    def test_client_executable(self):
        resp, body = self.get("/client.exe", method="HEAD")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Length"), str(os.path.getsize(BIN)))
        self.assertEqual(resp.getheader("Content-Type"), "application/octet-stream")
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="mossdrop.exe"')


class ChosenClientExecutable(BrowserCase):
    def setUp(self):
        self.exe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "web", "style.css")
        self.server_args = ("-client-exe", self.exe)
        super().setUp()

    def test_sent_under_the_fixed_name(self):
        resp, body = self.get("/client.exe", {"Range": "bytes=0-3"})
        with open(self.exe, "rb") as f:
            self.assertEqual(body, f.read(4))
        self.assertEqual(resp.status, 206)
        self.assertEqual(resp.getheader("Content-Disposition"), 'attachment; filename="mossdrop.exe"')


class Uploads(BrowserCase):
    def test_replace_and_strip_path(self):
        docs = self.server.path("docs")
        write(os.path.join(docs, "report.txt"), b"old")
        src = os.path.join(self.server.tmp.name, "upload.txt")
        write(src, b"new content\r\n--not a boundary\r\n")
        status, body = self.curl("-F", "note=first", "-F", "file=@%s;filename=report.txt" % src,
                                 self.url("/upload?path=docs"))
        self.assertEqual((status, body), (204, ""))
        with open(os.path.join(docs, "report.txt"), "rb") as f:
            self.assertEqual(f.read(), b"new content\r\n--not a boundary\r\n")
        page = self.page("/?path=docs")
        self.assertEqual([r[0]["text"] for r in page.rows[1:]], ["report.txt"])
        self.server.wait_for_line(r"INFO  UPLOAD    receiving /docs/report\.txt from 127\.0\.0\.1:\d+")
        self.server.wait_for_line(r"OK    UPLOAD    saved /docs/report\.txt \(31 B\) in \S+, average \S+ \S+/s")

        status, body = self.curl("-F", "file=@%s;filename=..\\..\\evil.txt" % src, self.url("/upload?path=docs"))
        self.assertEqual(status, 204)
        self.assertTrue(os.path.isfile(os.path.join(docs, "evil.txt")))
        self.assertFalse(os.path.exists(self.server.path("evil.txt")))
        self.assertEqual(self.part_files(docs), [])

    def test_refusals(self):
        src = os.path.join(self.server.tmp.name, "upload.txt")
        write(src, b"data")
        cases = [
            (["-F", "file=@%s;filename=.." % src], "/upload", 400, "invalid file name",
             r'WARN  UPLOAD    rejected filename "\.\." from 127\.0\.0\.1:\d+'),
            (["-F", "file=@%s;filename=.mossdrop-part-1" % src], "/upload", 400, "invalid file name", None),
            (["-F", "file=@%s" % src], "/upload?path=nowhere", 400, "destination folder not found", None),
            (["-F", "file=@%s" % src], "/upload?path=..", 400, "invalid destination",
             r"WARN  UPLOAD    rejected destination from 127\.0\.0\.1:\d+: path is not shared"),
            (["-F", "note=no file here"], "/upload", 400, "select a file to upload",
             r"WARN  UPLOAD    no file received from 127\.0\.0\.1:\d+: EOF"),
            (["-d", "file=x"], "/upload", 400, "invalid upload",
             r"WARN  UPLOAD    invalid request from 127\.0\.0\.1:\d+: "),
        ]
        for args, target, status, text, line in cases:
            with self.subTest(args=args, target=target):
                self.assertEqual(self.curl(*args, self.url(target)), (status, text))
                if line:
                    self.server.wait_for_line(line)
        self.assertEqual(sorted(os.listdir(self.server.root)), [])

    def test_cross_origin_posts_are_refused(self):
        src = os.path.join(self.server.tmp.name, "upload.txt")
        write(src, b"data")
        evil = ["-H", "Origin: http://evil.example"]
        self.assertEqual(self.curl(*evil, "-F", "file=@%s" % src, self.url("/upload")),
                         (403, "cross-origin request refused"))
        self.assertEqual(self.curl(*evil, "-d", "name=x", self.url("/mkdir")), (403, "cross-origin request refused"))
        self.assertEqual(os.listdir(self.server.root), [])
        own = ["-H", "Origin: http://127.0.0.1:%d" % self.server.port]
        self.assertEqual(self.curl(*own, "-F", "file=@%s" % src, self.url("/upload"))[0], 204)
        self.assertEqual(self.curl(*own, "-d", "name=x", self.url("/mkdir"))[0], 303)

    def test_disconnect_half_way_leaves_nothing(self):
        keep = self.server.path("keep.bin")
        write(keep, b"original")
        head = (b"--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n")
        request = (b"POST /upload?path= HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   b"Content-Type: multipart/form-data; boundary=BND\r\nContent-Length: %d\r\n\r\n"
                   % (self.server.port, len(head) + 10 * 1024 * 1024))
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=10) as s:
            s.sendall(request + head)
            s.sendall(b"y" * (1024 * 1024))
            self.server.wait_for_line(r"INFO  UPLOAD    receiving /keep\.bin")
        self.server.wait_for_line(
            r"ERROR UPLOAD    failed /keep\.bin after \S+ \S+: copy=read body: unexpected EOF close=<nil>")
        self.server.wait_for_line(r"HTTP 500 POST /upload\?path=")
        self.assertEqual(self.part_files(self.server.root), [])
        with open(keep, "rb") as f:
            self.assertEqual(f.read(), b"original")

    def test_slow_upload_logs_progress_every_two_seconds(self):
        head = b"--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.bin\"\r\n\r\n"
        tail = b"\r\n--BND--\r\n"
        pieces = 4
        request = (b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                   b"Content-Type: multipart/form-data; boundary=BND\r\nContent-Length: %d\r\n\r\n"
                   % (self.server.port, len(head) + pieces * 1000 + len(tail)))
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=20) as s:
            s.sendall(request + head)
            for _ in range(pieces):
                s.sendall(b"z" * 1000)
                time.sleep(1.1)
            s.sendall(tail)
            answer = s.recv(4096)
        elapsed = time.monotonic() - started
        self.assertTrue(answer.startswith(b"HTTP/1.1 204 "), answer)
        progress = [l for l in self.server.plain_lines() if "received, average" in l]
        self.assertGreaterEqual(len(progress), 1)
        self.assertLessEqual(len(progress), int(elapsed // 2))
        self.assertRegex(progress[0], r"INFO  UPLOAD    /slow\.bin: \S+ \S+ received, average \S+ \S+/s")


class MakeFolder(BrowserCase):
    def test_create_and_refuse(self):
        os.makedirs(self.server.path("docs"))
        resp, body = self.server.request("POST", "/mkdir", body="path=docs&name=new+folder",
                                         headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((resp.status, body), (303, b""))
        self.assertEqual(resp.getheader("Location"), "/?path=docs")
        self.assertTrue(os.path.isdir(self.server.path("docs", "new folder")))
        self.server.wait_for_line(r"OK    MKDIR     created /docs/new folder for 127\.0\.0\.1:\d+")

        for form, text in [("path=docs&name=new+folder", "cannot create folder"),
                           ("path=docs&name=a%2Fb", "invalid folder name"),
                           ("path=docs&name=%zz", "invalid form")]:
            with self.subTest(form=form):
                resp, body = self.server.request("POST", "/mkdir", body=form,
                                                 headers={"Content-Type": "application/x-www-form-urlencoded"})
                self.assert_plain(resp, body, 400, text)
        self.server.wait_for_line(r"ERROR MKDIR     cannot create /docs/new folder: ")
        self.server.wait_for_line(r'WARN  MKDIR     rejected folder name "a/b" from 127\.0\.0\.1:\d+')
        # A folder form sent as multipart is not read.
        self.assertEqual(self.curl("-F", "path=docs", "-F", "name=x", self.url("/mkdir")),
                         (400, "invalid folder name"))


if __name__ == "__main__":
    unittest.main()
