"""About ten thousand hostile names pushed through every route that takes a
name: form upload, chunk upload, folder creation, the sync file and chunk
routes, and a target's folder. Nothing may land outside the shared folder,
vanish without an answer that says so, or end either process; every refusal
is the route's own error."""
import hashlib
import http.client
import os
import shutil
import tempfile
import time
import unittest
import urllib.parse

from harness import Process, Server
from hostile_names import NAME_MAX, REFUSED_BY, generate

KEY = "hostile names key"
AUTH = {"Authorization": "Bearer " + KEY}
MiB = 1024 * 1024
STATE = b".mossdrop-sync"
TOO_LARGE = (431, "request header too large")

# Every answer a route may give to a name it does not take.
REFUSALS = {
    "form": {(400, "invalid file name"), (400, "select a file to upload"), (500, "cannot save file"), TOO_LARGE},
    "chunk": {(400, "invalid upload"), (500, "sync file operation failed"), TOO_LARGE},
    "mkdir": {(400, "invalid folder name"), (400, "cannot create folder"), TOO_LARGE},
    "sync": {(403, "path is excluded from sync"), (500, "sync file operation failed"), TOO_LARGE},
}


def q(raw):
    return urllib.parse.quote_from_bytes(raw, safe="")


def sha(data):
    return hashlib.sha256(data).hexdigest()


def element(sent):
    """The file name a form upload keeps: the last element of the sent name,
    without trailing separators or a leading drive prefix."""
    sent = sent.rstrip(b"/\\")
    if len(sent) >= 2 and sent[1:2] == b":":
        sent = sent[2:]
    cut = max(sent.rfind(b"/"), sent.rfind(b"\\"))
    return sent[cut + 1:]


def on_disk(raw):
    """Whether the name can be one file of a folder here."""
    return raw not in (b"", b".", b"..") and b"/" not in raw and b"\0" not in raw and len(raw) <= NAME_MAX


def listing(folder):
    return set(os.listdir(folder)) if os.path.isdir(folder) else set()


class Client:
    """One keep-alive connection that is opened again when the server closes it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def __call__(self, method, target, body=None, headers=None):
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
            try:
                self.conn.request(method, target, body=body, headers=headers or {})
                resp = self.conn.getresponse()
                data = resp.read()
                if resp.will_close:
                    self.close()
                return resp, data
            except (http.client.RemoteDisconnected, ConnectionError, http.client.BadStatusLine):
                self.close()
                if attempt == 2:
                    raise

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None


class HostileNames(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.names = generate()
        cls.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-hostile-")
        cls.top = os.fsencode(cls.tmp.name)
        cls.root = os.path.join(cls.top, b"share")
        cls.outside = os.path.join(cls.top, b"outside.txt")
        with open(cls.outside, "wb") as f:
            f.write(b"outside the shared folder")
        cls.server = Server(root=os.fsdecode(cls.root), args=("-sync-key", KEY))
        with open(os.path.join(cls.root, STATE, b"host-id"), "rb") as f:
            cls.host_id = f.read()
        cls.client = Client(cls.server.port)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.server.stop()
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def answer(self, resp, body):
        return resp.status, body.decode("utf-8", "replace").rstrip("\n")

    def refused(self, route, category, name, got, failures):
        """Records a failure unless got is one of the route's refusals."""
        if got not in REFUSALS[route]:
            failures.append("%s %s %r: %r" % (route, category, name, got))

    def accepted(self, route, category, name, failures):
        if route in REFUSED_BY.get(category, ()):
            failures.append("%s accepted %s name %r" % (route, category, name))

    def assertUnharmed(self):
        """The server answers, nothing was written beside the shared folder and
        the state folder holds only its own files."""
        self.assertIsNone(self.server.proc.poll(), "the main computer ended")
        resp, _ = self.client("GET", "/")
        self.assertEqual(resp.status, 200)
        self.assertEqual(set(os.listdir(self.top)) - {b"target"}, {b"share", b"outside.txt"})
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), b"outside the shared folder")
        self.assertEqual(set(os.listdir(self.path(STATE))) - {b"transfers"}, {b"host-id"})
        with open(self.path(STATE, b"host-id"), "rb") as f:
            self.assertEqual(f.read(), self.host_id)
        for name in listing(self.path(STATE, b"transfers")):
            self.assertTrue(name.endswith((b".part", b".part.done")), name)

    def test_browser_routes(self):
        for folder in (b"form", b"chunk", b"mkdir"):
            os.makedirs(self.path(folder))
            self.addCleanup(shutil.rmtree, self.path(folder))
        failures = []
        form_files, chunk_files, folders = {}, {}, set()
        for i, (category, name) in enumerate(self.names):
            data = b"hostile %d\n" % i
            # Form upload: half the names in RFC 2231 form, the plain ones also quoted.
            plain = all(32 <= c < 127 and c not in b'"\\' for c in name) and i % 2
            disposition = (b'filename="%s"' % name) if plain else b"filename*=UTF-8''" + q(name).encode()
            body = (b"--BND\r\nContent-Disposition: form-data; name=\"file\"; " + disposition +
                    b"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + b"\r\n--BND--\r\n")
            resp, text = self.client("POST", "/upload?path=form", body,
                                     {"Content-Type": "multipart/form-data; boundary=BND"})
            if resp.status == 204:
                self.accepted("form", category, name, failures)
                form_files[element(name)] = data
            else:
                self.refused("form", category, name, self.answer(resp, text), failures)

            # Chunk upload: one PUT and the commit.
            query = "/upload/chunk?path=chunk&id=%064x&name=%s&size=%d" % (i, q(name), len(data))
            resp, text = self.client("PUT", query + "&offset=0", data)
            if resp.status == 204:
                resp, text = self.client("POST", query)
            if resp.status == 204:
                self.accepted("chunk", category, name, failures)
                chunk_files[name] = data
            else:
                self.refused("chunk", category, name, self.answer(resp, text), failures)

            # Folder creation.
            resp, text = self.client("POST", "/mkdir", b"path=mkdir&name=" + q(name).encode(),
                                     {"Content-Type": "application/x-www-form-urlencoded"})
            if resp.status == 303:
                self.accepted("mkdir", category, name, failures)
                folders.add(name)
            else:
                self.refused("mkdir", category, name, self.answer(resp, text), failures)
        self.assertEqual(failures, [])

        # Every accepted name is there with its own bytes, and nothing else is.
        for folder, expected in ((b"form", form_files), (b"chunk", chunk_files)):
            self.assertEqual(listing(self.path(folder)), set(expected), folder)
            wrong = []
            for name, data in expected.items():
                with open(self.path(folder, name), "rb") as f:
                    if f.read() != data:
                        wrong.append(name)
            self.assertEqual(wrong, [], folder)
        self.assertEqual(listing(self.path(b"mkdir")), folders)
        self.assertTrue(all(os.path.isdir(self.path(b"mkdir", n)) for n in folders))
        # The listing of a folder full of such names is served.
        for folder in ("form", "mkdir"):
            resp, _ = self.client("GET", "/?path=" + folder)
            self.assertEqual(resp.status, 200)
        self.assertGreater(len(form_files), 8000)
        self.assertGreater(len(chunk_files), 7000)
        self.assertUnharmed()

    def test_sync_routes(self):
        failures = []
        accepted = []
        for i, (category, name) in enumerate(self.names):
            data = b"sync %d\n" % i
            path = q(b"sync/" + name)
            resp, text = self.client("PUT", "/sync/v1/file?path=" + path, data,
                                     dict(AUTH, **{"X-Sync-Before": "", "X-Sync-After": sha(data)}))
            put = self.answer(resp, text)
            # The chunk route judges the path as the file route does.
            resp, _ = self.client("HEAD", "/sync/v1/chunks?path=%s&size=%d" % (path, 2 * MiB),
                                  headers=dict(AUTH, **{"X-Sync-After": sha(b"x")}))
            if resp.status != put[0] and put != TOO_LARGE:
                failures.append("chunk HEAD %r: %d, file PUT: %d" % (name, resp.status, put[0]))
            if put[0] != 204:
                self.refused("sync", category, name, put, failures)
                if on_disk(name) and os.path.lexists(self.path(b"sync", name)):
                    failures.append("refused %r but the file exists" % name)
                continue
            self.accepted("sync", category, name, failures)
            accepted.append(name)
            resp, body = self.client("GET", "/sync/v1/file?path=" + path, headers=AUTH)
            if (resp.status, body) != (200, data):
                failures.append("GET %r: %d %r" % (name, resp.status, body[:80]))
            resp, text = self.client("DELETE", "/sync/v1/file?path=" + path,
                                     headers=dict(AUTH, **{"X-Sync-Before": sha(data)}))
            if resp.status != 204 or os.path.lexists(self.path(b"sync", name)):
                failures.append("DELETE %r: %r" % (name, self.answer(resp, text)))
        self.assertEqual(failures, [])
        self.assertGreater(len(accepted), 7000)
        self.assertFalse(os.path.exists(self.path(b"sync")))

        # A few whole chunked uploads under names the routes take.
        self.addCleanup(shutil.rmtree, self.path(b"big"), True)
        samples = [n for c, n in self.names if c in ("long", "unicode", "control", "device-ext")
                   and n in accepted][::40]
        self.assertGreater(len(samples), 8)
        for name in samples:
            data = name + os.urandom(2 * MiB)
            query = "/sync/v1/chunks?path=%s&size=%d" % (q(b"big/" + name), len(data))
            headers = dict(AUTH, **{"X-Sync-Before": "", "X-Sync-After": sha(data)})
            resp, _ = self.client("PUT", query + "&offset=0", data, headers)
            self.assertEqual(resp.status, 204, name)
            resp, _ = self.client("POST", query, headers=headers)
            self.assertEqual(resp.status, 204, name)
            with open(self.path(b"big", name), "rb") as f:
                self.assertEqual(f.read(), data)
        self.assertUnharmed()

    def test_target_folder(self):
        """Files of every name in a target's folder and in the main computer's
        folder: exactly the names the sync routes take cross, in both
        directions, and the others stay where they are."""
        target = os.path.join(self.top, b"target")
        syncable = {}
        on_target, on_main = {}, {}
        for i, (category, name) in enumerate(self.names):
            if not on_disk(name):
                continue
            resp, _ = self.client("HEAD", "/sync/v1/chunks?path=%s&size=%d" % (q(b"up/" + name), 2 * MiB),
                                  headers=dict(AUTH, **{"X-Sync-After": sha(b"x")}))
            self.assertIn(resp.status, (204, 403), name)
            syncable[name] = resp.status == 204
            on_target[name] = b"target %d\n" % i
            on_main[name] = b"main %d\n" % i
        for folder, files in ((os.path.join(target, b"up"), on_target), (self.path(b"down"), on_main)):
            os.makedirs(folder)
            for name, data in files.items():
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)

        proc = Process(["-sync", "http://127.0.0.1:%d" % self.server.port, "-dir", os.fsdecode(target),
                        "-sync-key", KEY])
        self.addCleanup(proc.stop)
        want_up = {n for n in on_target if syncable[n]}
        want_down = {n for n in on_main if syncable[n]}
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            self.assertIsNone(proc.proc.poll(), "the target ended:\n" + "\n".join(proc.lines()[-20:]))
            if (listing(self.path(b"up")) >= want_up and
                    listing(os.path.join(target, b"down")) >= want_down):
                break
            time.sleep(1)
        time.sleep(7)  # two more cycles: nothing else may cross, nothing may go

        self.assertEqual(listing(self.path(b"up")), want_up)
        self.assertEqual(listing(os.path.join(target, b"down")), want_down)
        self.assertEqual(listing(os.path.join(target, b"up")), set(on_target))
        self.assertEqual(listing(self.path(b"down")), set(on_main))
        for folder, files in ((self.path(b"up"), on_target), (os.path.join(target, b"up"), on_target),
                              (os.path.join(target, b"down"), on_main), (self.path(b"down"), on_main)):
            for name in listing(folder):
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertEqual(f.read(), files[name], name)
        self.assertEqual([n for n in listing(os.path.join(target, STATE)) if n.startswith(b"conflict-")], [])
        self.assertFalse(any(n.startswith(b".mossdrop-part-") for n in listing(self.path(b"up"))))
        self.assertIsNone(proc.proc.poll())
        self.assertUnharmed()


if __name__ == "__main__":
    unittest.main()
