"""The live socket GET /live against the real executable, with a real
WebSocket client (the websockets module of /usr/bin/python3)."""
import asyncio
import json
import os
import shutil
import socket
import struct
import time
import unittest
import urllib.parse

import websockets  # Debian's python3-websockets, which tools/setup installs

from harness import Server

KEY = "e2e live key"
TIMEOUT = 60  # bound of every test's conversation, in seconds


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, TIMEOUT))


class LiveTestCase(unittest.TestCase):
    server_args = ()

    def setUp(self):
        self.s = Server(args=self.server_args)
        self.addCleanup(self.s.stop)

    def url(self, path=""):
        return "ws://127.0.0.1:%d/live?%s" % (self.s.port, urllib.parse.urlencode({"path": path}))

    def connect(self, path=""):
        return websockets.connect(self.url(path), max_size=None, compression=None)

    @staticmethod
    async def next_message(ws, timeout=10):
        text = await asyncio.wait_for(ws.recv(), timeout)
        assert isinstance(text, str), "a binary message: %r" % text
        assert text.endswith("\n"), text
        return json.loads(text)

    async def until(self, ws, check, what, timeout=15):
        """The first message for which check(message) holds, within timeout seconds."""
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                self.fail("no message with " + what)
            message = await self.next_message(ws, left)
            if check(message):
                return message

    def write(self, rel, data=b""):
        full = self.s.path(rel)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def names(files):
    return [e["name"] for e in files["entries"]]


class Messages(LiveTestCase):
    def test_snapshot_then_updates(self):
        self.write("docs/<b>&.txt", b"12345")
        os.makedirs(self.s.path("docs", "sub"))

        async def talk():
            async with self.connect("docs") as ws:
                self.assertEqual(ws.extensions, [])  # never compressed
                raw = await asyncio.wait_for(ws.recv(), 10)
                snapshot = json.loads(raw)
                self.assertEqual(list(snapshot), ["type", "now", "targets", "history", "files"])
                self.assertEqual(snapshot["type"], "snapshot")
                self.assertEqual(snapshot["targets"], [])
                self.assertGreaterEqual(len(snapshot["history"]), 1)
                for s in snapshot["history"]:
                    self.assertEqual(list(s), ["time", "upload", "download"])
                    self.assertEqual((s["upload"], s["download"]), (0, 0))
                    self.assertLessEqual(s["time"], snapshot["now"])
                files = snapshot["files"]
                self.assertEqual(list(files), ["path", "parentURL", "entries"])
                self.assertEqual((files["path"], files["parentURL"]), ("docs", "/?path="))
                self.assertEqual(names(files), ["sub", "<b>&.txt"])
                self.assertEqual(list(files["entries"][1]),
                                 ["name", "url", "size", "modified", "isDir", "modTime", "bytes"])
                self.assertEqual(files["entries"][1]["bytes"], 5)
                # Markup characters travel escaped.
                self.assertIn(r"\u003cb\u003e\u0026.txt", raw)
                self.assertNotIn("<", raw)

                last = snapshot["now"]
                for _ in range(5):
                    update = await self.next_message(ws)
                    self.assertEqual(list(update), ["type", "now", "targets", "sample"])
                    self.assertEqual(update["type"], "update")
                    self.assertEqual(update["targets"], [])
                    self.assertGreaterEqual(update["now"], last)
                    last = update["now"]

        run(talk())

    def test_files_only_after_a_change(self):
        self.write("a.txt", b"a")

        async def talk():
            async with self.connect() as ws:
                snapshot = await self.next_message(ws)
                self.assertEqual(names(snapshot["files"]), ["a.txt"])
                for _ in range(3):
                    self.assertNotIn("files", await self.next_message(ws))
                self.write("b.txt", b"b")
                changed = await self.until(ws, lambda m: "files" in m, "the new file")
                self.assertEqual(names(changed["files"]), ["a.txt", "b.txt"])
                # Sent once: the next ones carry no files until the next change.
                for _ in range(8):
                    self.assertNotIn("files", await self.next_message(ws))
                with open(self.s.path("a.txt"), "ab") as f:
                    f.write(b"more")
                grown = await self.until(ws, lambda m: "files" in m, "the grown file")
                self.assertEqual(grown["files"]["entries"][0]["bytes"], 5)

        run(talk())

    def test_folder_deleted_and_created_again(self):
        unavailable = "This folder is unavailable. It may have been moved or deleted."
        self.write("d/x.txt", b"x")

        async def talk():
            async with self.connect("d") as ws:
                self.assertEqual(names((await self.next_message(ws))["files"]), ["x.txt"])
                shutil.rmtree(self.s.path("d"))
                gone = await self.until(ws, lambda m: "files" in m, "the deleted folder")
                self.assertEqual(gone["files"], {"path": "d", "parentURL": "/?path=", "entries": [],
                                                 "error": unavailable})
                self.write("d/y.txt", b"y")
                back = await self.until(ws, lambda m: "files" in m, "the folder made again")
                self.assertNotIn("error", back["files"])
                self.assertEqual(names(back["files"]), ["y.txt"])
            # A folder that does not exist yet still gets a socket.
            async with self.connect("later/deep") as ws:
                snapshot = await self.next_message(ws)
                self.assertEqual(snapshot["files"]["error"], unavailable)
                self.assertEqual(snapshot["files"]["parentURL"], "/?path=later")
                os.makedirs(self.s.path("later", "deep"))
                made = await self.until(ws, lambda m: "files" in m, "the new folder")
                self.assertEqual(made["files"]["entries"], [])
                self.assertNotIn("error", made["files"])

        run(talk())

    def test_two_pages_on_one_folder_share_it(self):
        os.makedirs(self.s.path("shared"))
        os.makedirs(self.s.path("other"))

        async def talk():
            async with self.connect("shared") as a, self.connect("shared") as b, self.connect("other") as c:
                for ws in (a, b, c):
                    await self.next_message(ws)
                # The first page leaves; the folder stays watched for the second.
                await a.close()
                await asyncio.sleep(0.3)
                self.write("shared/new.txt")
                changed = await self.until(b, lambda m: "files" in m, "the new file on the page that stayed")
                self.assertEqual(names(changed["files"]), ["new.txt"])
                # Another folder's change wakes the third page, without files.
                for _ in range(10):
                    self.assertNotIn("files", await self.next_message(c))

        run(talk())


class Refusals(LiveTestCase):
    HANDSHAKE = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
                 "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}

    def test_refused_handshakes(self):
        host = "127.0.0.1:%d" % self.s.port
        cases = [
            # path, extra headers, status, body
            ("../..", {}, 400, b"invalid folder\n"),
            ("a/../../b", {}, 400, b"invalid folder\n"),
            ("", {"Origin": "http://elsewhere.example"}, 403, None),
            ("", {"Origin": "http://127.0.0.1:1"}, 403, None),
            ("", {"Origin": "http://" + host.upper()}, 101, None),
            ("", {"Origin": "http://" + host}, 101, None),
            ("", {}, 101, None),
        ]
        for path, extra, status, body in cases:
            with self.subTest(path=path, headers=extra):
                conn = self.s.connection(timeout=10)
                try:
                    headers = dict(self.HANDSHAKE, Host=host, **extra)
                    conn.request("GET", "/live?" + urllib.parse.urlencode({"path": path}), headers=headers)
                    resp = conn.getresponse()
                    self.assertEqual(resp.status, status)
                    if body is not None:
                        self.assertEqual(resp.read(), body)
                finally:
                    conn.close()

    def test_data_from_the_page_closes_with_1008(self):
        for message in ["hello", b"\x00\x01"]:
            with self.subTest(message=message):
                async def talk():
                    async with self.connect() as ws:
                        await self.next_message(ws)
                        await ws.send(message)
                        with self.assertRaises(websockets.ConnectionClosed):
                            for _ in range(100):
                                await asyncio.wait_for(ws.recv(), 10)
                        self.assertEqual((ws.close_code, ws.close_reason), (1008, "unexpected data message"))

                run(talk())
        # The server serves on.
        resp, _ = self.s.request("GET", "/")
        self.assertEqual(resp.status, 200)


class Pings(LiveTestCase):
    def test_a_page_that_never_answers_a_ping_is_dropped(self):
        """A client of its own that reads every frame but answers nothing."""
        sock = socket.create_connection(("127.0.0.1", self.s.port), timeout=30)
        self.addCleanup(sock.close)
        sock.sendall(("GET /live?path= HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n" % self.s.port).encode())
        buf = b""
        while b"\r\n\r\n" not in buf:
            data = sock.recv(65536)
            self.assertTrue(data, "closed during the handshake")
            buf += data
        head, _, buf = buf.partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)

        def frame():
            """(opcode, payload) of the next frame; None once the connection has ended."""
            nonlocal buf

            def need(n):
                nonlocal buf
                while len(buf) < n:
                    data = sock.recv(65536)
                    if not data:
                        return False
                    buf += data
                return True

            if not need(2):
                return None
            opcode, length = buf[0] & 0x0F, buf[1] & 0x7F
            start = 2
            if length == 126:
                if not need(4):
                    return None
                length, start = struct.unpack(">H", buf[2:4])[0], 4
            elif length == 127:
                if not need(10):
                    return None
                length, start = struct.unpack(">Q", buf[2:10])[0], 10
            if not need(start + length):
                return None
            payload, buf = buf[start:start + length], buf[start + length:]
            return opcode, payload

        deadline = time.monotonic() + 40
        kinds = []
        while True:
            self.assertLess(time.monotonic(), deadline, "still open; frames: %s" % kinds[-5:])
            try:
                got = frame()
            except (ConnectionResetError, socket.timeout) as e:
                self.fail("%r after frames %s" % (e, kinds[-5:]))
            if got is None:
                break
            kinds.append(got[0])
        # Updates until the ping (15 seconds of them), then nothing while the
        # answer is awaited, then the end without a closing handshake.
        self.assertIn(0x9, kinds)
        pinged = kinds.index(0x9)
        self.assertGreater(pinged, 20)
        self.assertEqual(set(kinds[:pinged]), {0x1})
        self.assertEqual(kinds[pinged + 1:], [])


class Targets(LiveTestCase):
    server_args = ("-sync-key", KEY)

    def post(self, target, report):
        headers = {"Authorization": "Bearer " + KEY, "Content-Type": "application/json", "X-Sync-Target": target}
        resp, _ = self.s.request("POST", "/sync/v1/status", body=json.dumps(report).encode(), headers=headers)
        self.assertEqual(resp.status, 204)

    def test_targets_appear_go_stale_and_disappear(self):
        busy = {"phase": "syncing", "uploadQueued": 0, "downloadQueued": 2, "deleteQueued": 0, "completed": 1,
                "failed": 0, "active": "download", "bytes": 1024, "size": 4096, "uploadRate": 300,
                "downloadRate": 5000}

        async def talk():
            async with self.connect() as ws:
                await self.next_message(ws)
                self.post("b" * 64, busy)
                self.post("a" * 64, {"phase": "idle", "uploadRate": 7})
                both = await self.until(ws, lambda m: len(m["targets"]) == 2, "two targets")
                self.assertEqual([t["id"] for t in both["targets"]], ["a" * 64, "b" * 64])
                listed = both["targets"][1]
                self.assertEqual(list(listed), list(busy) + ["id", "ageMillis"])
                self.assertEqual({k: listed[k] for k in busy}, busy)
                # The sample sums the rates from the main computer's side.
                self.assertEqual(both["sample"]["upload"], 5000)
                self.assertEqual(both["sample"]["download"], 307)

                # Silent for more than 3 seconds: listed, counting nothing.
                stale = await self.until(ws, lambda m: all(t["ageMillis"] > 3000 for t in m["targets"]),
                                         "stale targets")
                self.assertEqual(len(stale["targets"]), 2)
                self.assertEqual((stale["sample"]["upload"], stale["sample"]["download"]), (0, 0))
                # Gone after 10 seconds.
                await self.until(ws, lambda m: m["targets"] == [], "no targets")

            # A page that connects later sees the whole history in its snapshot.
            async with self.connect() as ws:
                snapshot = await self.next_message(ws)
                self.assertIn(5000, [s["upload"] for s in snapshot["history"]])

        run(talk())


if __name__ == "__main__":
    unittest.main()
