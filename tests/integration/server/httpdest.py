#!/usr/bin/env python3
"""Test destination for the relay: HTTP on a dual-stack port.
GET /blob/N     N bytes of a fixed pattern (HTTP/1.0, the connection closes after)
POST /sha256    answers the hex SHA-256 of the request body
GET /hello      a short page
Usage: httpdest.py PORT
"""
import hashlib
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 20


BLOCK = hashlib.shake_256(b"vexalo relay test").digest(CHUNK)



class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path == "/hello":
            body = b"<html><body>Hello through the relay.</body></html>\n"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        if self.path.startswith("/blob/"):
            n = int(self.path[6:])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            while n > 0:
                k = min(n, CHUNK)
                self.wfile.write(BLOCK[:k])
                n -= k
            return
        self.send_error(404)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        h = hashlib.sha256()
        while n > 0:
            b = self.rfile.read(min(n, CHUNK))
            if not b:
                break
            h.update(b)
            n -= len(b)
        body = h.hexdigest().encode() + b"\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class DualStack(ThreadingHTTPServer):
    address_family = socket.AF_INET6
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[2] == "--pattern":
        # write N bytes of the served pattern to stdout (for expected hashes)
        n = int(sys.argv[1])
        while n > 0:
            k = min(n, CHUNK)
            sys.stdout.buffer.write(BLOCK[:k])
            n -= k
        sys.exit(0)
    DualStack(("::", int(sys.argv[1])), Handler).serve_forever()
