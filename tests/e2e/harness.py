"""Starts the real executable on a free port and talks to it over HTTP.

Every process a test starts is stopped by its pid; every wait is bounded.
"""
import http.client
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.environ.get("MOSSDROP_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "mossdrop"))
ANSI = re.compile(r"\x1b\[[0-9;]*m")
PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(process, port, timeout=10):
    """Waits until process accepts connections on 127.0.0.1:port. The server
    logs "server ready" just before it listens, so the line alone is not
    enough."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.proc.poll() is not None:
            raise AssertionError("server ended: %s" % "\n".join(process.lines()))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise AssertionError("server did not listen")


def plain(line):
    """A log line without its date prefix and colours."""
    return ANSI.sub("", PREFIX.sub("", line))


class Process:
    """One run of the executable with its standard error collected."""

    def __init__(self, args, env=None, cwd=None, prefix=(), binary=None):
        """prefix: a command that runs the executable in the end by exec (so the pid stays the server's);
        binary: another executable than BIN."""
        full_env = dict(os.environ)
        full_env.pop("MOSSDROP_SYNC_KEY", None)
        full_env.update(env or {})
        self.proc = subprocess.Popen(list(prefix) + [binary or BIN] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=full_env, cwd=cwd)
        self._lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self._lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def lines(self, quiet=0.1, limit=2.0):
        """The lines so far, taken once no new line has come for `quiet` seconds (waiting at most `limit`):
        the program writes its log in batches, a moment after the events."""
        deadline = time.monotonic() + limit
        with self._cond:
            while True:
                count = len(self._lines)
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not self._reader.is_alive():
                    return list(self._lines)
                self._cond.wait(min(quiet, left))
                if len(self._lines) == count:
                    return list(self._lines)

    def plain_lines(self):
        return [plain(l) for l in self.lines()]

    def wait_for_line(self, pattern, timeout=10):
        """The first plain line matching the regular expression, waiting up to timeout seconds."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self._lines:
                    if rx.search(plain(line)):
                        return plain(line)
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError("no log line matching %r; got:\n%s" % (pattern, "\n".join(self._lines)))
                self._cond.wait(min(left, 0.2))

    def wait(self, timeout=10):
        """The exit status, waiting up to timeout seconds."""
        status = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=timeout)
        return status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        self._reader.join(timeout=5)
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


class Server(Process):
    """The main computer on 127.0.0.1 with a fresh shared folder."""

    def __init__(self, root=None, args=(), env=None, host="127.0.0.1", prefix=()):
        self.tmp = tempfile.TemporaryDirectory(prefix="mossdrop-e2e-") if root is None else None
        self.root = root if root is not None else os.path.join(self.tmp.name, "share")
        self.port = free_port()
        self.host = host
        super().__init__(["-dir", self.root, "-addr", "%s:%d" % (host, self.port)] + list(args), env=env,
                         prefix=prefix)
        self.wait_for_line(r"server ready")
        wait_listening(self, self.port)

    def connection(self, timeout=30):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)

    def request(self, method, target, body=None, headers=None, timeout=30):
        """Sends one request on a new connection; returns (response, body bytes)."""
        conn = self.connection(timeout)
        try:
            conn.request(method, target, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp, data
        finally:
            conn.close()

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def stop(self):
        super().stop()
        if self.tmp is not None:
            self.tmp.cleanup()


class Forwarder:
    """A TCP forwarder to 127.0.0.1:target_port that counts the bytes of each
    direction (sent: from the upstream server, received: to it) and can limit
    what the server sends to rate bytes per second."""

    def __init__(self, target_port, rate=0):
        self.target_port = target_port
        self.rate = rate
        self.sent = 0
        self.received = 0
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(64)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port), timeout=5)
                upstream.settimeout(None)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pipe, args=(client, upstream, False), daemon=True).start()
            threading.Thread(target=self._pipe, args=(upstream, client, True), daemon=True).start()

    def _pipe(self, src, dst, from_server):
        try:
            while True:
                data = src.recv(262144)
                if not data:
                    break
                with self.lock:
                    if from_server:
                        self.sent += len(data)
                    else:
                        self.received += len(data)
                if self.rate and from_server:
                    time.sleep(len(data) / self.rate)
                dst.sendall(data)
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def moved(self):
        with self.lock:
            return self.sent + self.received

    def close(self):
        self.server.close()
