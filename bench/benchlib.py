"""What the benchmarks share: the e2e harness, big test files, process memory,
the main computer and a private nginx started side by side, and the chunk
protocol's client."""
import http.client
import os
import pwd
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "e2e"))
from harness import BIN, Server, free_port  # noqa: E402,F401

MiB = 1024 * 1024


def write_random_file(path, size):
    """Writes size bytes (whole MiB) of random data and flushes them to disk."""
    with open(path, "wb") as f:
        block = os.urandom(MiB)
        for _ in range(size // MiB):
            f.write(block)
    os.sync()


def status_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB (VmRSS, VmHWM, ...)."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


# --- Servers that the HTTP benchmarks run side by side ---------------------

NGINX = os.environ.get("NGINX_BIN", "/usr/sbin/nginx")


def wait_listening(port, proc, what, timeout=10):
    """Waits until 127.0.0.1:port accepts connections; fails if proc ended."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("%s ended with status %d" % (what, proc.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("%s did not listen on port %d" % (what, port))


def stop_pid(proc, sig=signal.SIGKILL, timeout=10):
    """Ends one process that we started, by its pid."""
    if proc.poll() is None:
        try:
            os.kill(proc.pid, sig)
            proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(timeout=timeout)
        except ProcessLookupError:
            pass


def child_pids(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def tree_rss_kib(pid):
    """Resident memory of a process and its children, in KiB."""
    total = 0
    for p in [pid] + child_pids(pid):
        try:
            total += status_kib(p, "VmRSS")
        except OSError:
            pass
    return total


class LoggedServer:
    """The main computer with its standard error going to a file, as in
    production, rather than into a pipe that the benchmark has to drain."""

    def __init__(self, root, log_path, args=()):
        self.root = root
        self.log_path = log_path
        self.port = free_port()
        env = dict(os.environ)
        env.pop("MOSSDROP_SYNC_KEY", None)
        self._log = open(log_path, "wb")
        self.proc = subprocess.Popen([BIN, "-dir", root, "-addr", "127.0.0.1:%d" % self.port, *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._log,
                                     env=env)
        try:
            deadline = time.monotonic() + 10
            while b"server ready" not in self.log_bytes():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("mossdrop did not start:\n" + self.log_bytes().decode("utf-8", "replace"))
                time.sleep(0.05)
            wait_listening(self.port, self.proc, "mossdrop")
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def rss_kib(self):
        return status_kib(self.proc.pid, "VmRSS")

    def log_bytes(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def log_lines(self):
        with open(self.log_path, "rb") as f:
            return sum(1 for _ in f)

    def stop(self):
        stop_pid(self.proc)
        self._log.close()


class Nginx:
    """A private nginx on a free port: its own prefix, configuration, logs and
    temporary folders. It serves root (with folder listings), takes PUTs under
    /incoming/ into put_dir, and writes an access log, so that it does per
    request what the main computer does."""

    def __init__(self, prefix, root, put_dir, workers=None):
        self.prefix = prefix
        self.port = free_port()
        os.makedirs(prefix, exist_ok=True)
        os.makedirs(put_dir, exist_ok=True)
        for d in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(prefix, d), exist_ok=True)
        self.access_log = os.path.join(prefix, "access.log")
        user = pwd.getpwuid(os.geteuid()).pw_name
        conf = """
daemon off;
master_process on;
user {user};
worker_processes {workers};
worker_rlimit_nofile {nofile};
pid {p}/nginx.pid;
error_log {p}/error.log warn;
events {{ worker_connections {conns}; }}
http {{
    types {{ text/html html; }}
    default_type application/octet-stream;
    access_log {p}/access.log;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 600s;
    keepalive_requests 100000000;
    client_body_temp_path {p}/body;
    proxy_temp_path {p}/proxy;
    fastcgi_temp_path {p}/fastcgi;
    uwsgi_temp_path {p}/uwsgi;
    scgi_temp_path {p}/scgi;
    server {{
        listen 127.0.0.1:{port} backlog=4096;
        root {root};
        location / {{ autoindex on; }}
        location /incoming/ {{
            alias {put}/;
            dav_methods PUT;
            client_max_body_size 0;
        }}
    }}
}}
""".format(user=user, workers=workers or os.cpu_count(), nofile=resource.getrlimit(resource.RLIMIT_NOFILE)[1],
           conns=16384, p=prefix, port=self.port, root=root, put=put_dir)
        self.conf = os.path.join(prefix, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self._err = open(os.path.join(prefix, "stderr.log"), "wb")
        self.proc = subprocess.Popen([NGINX, "-p", prefix, "-c", self.conf, "-e", os.path.join(prefix, "error.log")],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=self._err)
        try:
            wait_listening(self.port, self.proc, "nginx")
        except BaseException:
            self.stop()
            raise

    @property
    def pid(self):
        return self.proc.pid

    def rss_kib(self):
        """Master and workers together."""
        return tree_rss_kib(self.proc.pid)

    def stop(self):
        workers = child_pids(self.proc.pid)
        stop_pid(self.proc, signal.SIGTERM)  # the master ends its workers
        for pid in workers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self._err.close()


class BodySink:
    """body_sink.py on a free port: reads request bodies and drops them."""

    def __init__(self):
        self.port = free_port()
        self.proc = subprocess.Popen([sys.executable, os.path.join(os.path.dirname(__file__), "body_sink.py"),
                                      str(self.port)], stdin=subprocess.DEVNULL)
        try:
            wait_listening(self.port, self.proc, "body_sink.py")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        stop_pid(self.proc)


def raise_file_limit(want):
    """Raises this process's soft limit of open files to want (at most the hard limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def put_piece(conn, method, target, f, offset, length):
    """Sends one request whose body is length bytes of the open file f from
    offset, straight from the page cache (sendfile), so that the client costs
    little beside the server; returns the response, read."""
    conn.putrequest(method, target, skip_accept_encoding=True)
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    sent = 0
    while sent < length:
        n = conn.sock.sendfile(f, offset + sent, length - sent)
        if n == 0:
            raise RuntimeError("%s ended at %d of %d bytes" % (f.name, offset + sent, offset + length))
        sent += n
    resp = conn.getresponse()
    resp.read()
    return resp


def keep_alive_connection(port, timeout):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.connect()
    # Headers and body leave in separate writes: without this, Nagle's
    # algorithm holds each body back for the server's delayed ACK.
    conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return conn


def chunk_upload(port, src, size, name, chunk=8 * MiB, upload_id="ab" * 32, folder="", timeout=120):
    """Uploads the file src through the chunk protocol: PUTs of chunk bytes on
    one keep-alive connection, then the committing POST."""
    params = {"path": folder, "id": upload_id, "name": name, "size": str(size)}
    conn = keep_alive_connection(port, timeout)
    try:
        offset = 0
        with open(src, "rb") as f:
            while offset < size:
                target = "/upload/chunk?" + urllib.parse.urlencode({**params, "offset": offset})
                resp = put_piece(conn, "PUT", target, f, offset, min(chunk, size - offset))
                if resp.status != 204:
                    raise RuntimeError("chunk PUT at %d: status %d" % (offset, resp.status))
                offset = int(resp.getheader("X-Transfer-Offset"))
        conn.request("POST", "/upload/chunk?" + urllib.parse.urlencode(params))
        resp = conn.getresponse()
        resp.read()
        if resp.status != 204:
            raise RuntimeError("chunk POST: status %d" % resp.status)
    finally:
        conn.close()


def fetch(port, target, timeout=300):
    """GETs target into one 4 MiB buffer, over and over, and drops it: a
    client that costs little beside the server. Returns (status, body bytes)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as sock:
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % (target, port)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            data = sock.recv(65536)
            if not data:
                raise RuntimeError("GET %s: connection closed in the header" % target)
            head += data
        head, _, body = head.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        left = (int(length.group(1)) if length else 1 << 62) - len(body)
        got = len(body)
        buf = bytearray(4 * MiB)
        while left > 0:
            n = sock.recv_into(buf, min(left, len(buf)))
            if n == 0:
                break
            got += n
            left -= n
        return status, got


def put_pieces(port, src, size, target, chunk=8 * MiB, timeout=300):
    """Sends src as PUTs of chunk bytes, all to one target, on one keep-alive
    connection: the chunk client's traffic for a server without the protocol."""
    conn = keep_alive_connection(port, timeout)
    try:
        with open(src, "rb") as f:
            for offset in range(0, size, chunk):
                resp = put_piece(conn, "PUT", target, f, offset, min(chunk, size - offset))
                if resp.status not in (201, 204):
                    raise RuntimeError("PUT %s: status %d" % (target, resp.status))
    finally:
        conn.close()
