#!/usr/bin/env python3
"""An HTTP server that reads each request's body into one large buffer, drops
it and answers 204: the rate a client reaches into it is the client's own
ceiling, which the upload benchmarks print beside their figures.

Usage: bench/body_sink.py PORT   (127.0.0.1; one connection at a time)
"""
import re
import socket
import sys


def serve(conn, buf):
    pending = b""
    while True:
        while b"\r\n\r\n" not in pending:
            data = conn.recv(65536)
            if not data:
                return
            pending += data
        head, _, pending = pending.partition(b"\r\n\r\n")
        length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
        left = int(length.group(1)) if length else 0
        taken = min(left, len(pending))
        left -= taken
        pending = pending[taken:]
        while left > 0:
            n = conn.recv_into(buf, min(left, len(buf)))
            if not n:
                return
            left -= n
        conn.sendall(b"HTTP/1.1 204 No Content\r\n\r\n")


def main():
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", int(sys.argv[1])))
    listener.listen(16)
    buf = bytearray(4 * 1024 * 1024)
    while True:
        conn, _ = listener.accept()
        with conn:
            serve(conn, buf)


if __name__ == "__main__":
    main()
