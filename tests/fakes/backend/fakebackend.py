#!/usr/bin/env python3
"""Fake backend: a scripted HTTP/1.1 server for tests (standard library only).

Usage:
  fakebackend.py --routes ROUTES.json [--record RECORD.jsonl] [--host 127.0.0.1]
                 [--port 0 | --ports FIRST-LAST] [--tls-cert CERT.pem --tls-key KEY.pem]

--host may be given several times: the server listens on every host and
every port of the range (--ports), each pair with the same routes.
Prints "READY <port>" (the first port) on stdout once every listener is up.
Runs until killed.

ROUTES.json maps a request to its answer, one line per path:
  {
    "POST /api/baseConfig": {"json": {"errorCode": 0, "data": {}}},
    "/api/login":           {"status": 200, "body": "text"},
    "GET /dl/app.zip":      {"file": "/path/to/app.zip"},
    "/api/slow":            {"json": {}, "delay_ms": 300},
    "/api/drop":            {"action": "close"},
    "/api/silent":          {"action": "hang"},
    "*":                    {"status": 404, "body": ""}
  }
Lookup order: the same keys prefixed with the listening address and a blank
("192.0.2.20 POST /api/baseConfig", "192.0.2.20 *"), then "METHOD /path?query",
"METHOD /path", "/path?query", "/path", then "*". An unmatched request gets
404 with an empty body.
Answer fields (all optional):
  status    HTTP status (default 200)
  body      text body (UTF-8); body_hex: raw bytes in hex; json: any JSON
            value, sent compact with Content-Type application/json;
            file: the bytes of a file
  headers   extra response headers, {"Name": "value"}
  delay_ms  wait before answering
  hold_file wait until this file exists before answering (a client that
            closes the connection meanwhile gets nothing)
  no_length true: no Content-Length; the body ends when the connection closes
  chunk_bytes, chunk_delay_ms
            send the body in pieces of that size with that pause between them
  cut_at    send only the first N bytes of the body (Content-Length still
            announces the whole), then "cut_then": "close" (default) or
            "hang" (hold the connection until the client closes it)
  action    "reply" (default), "close" (close the connection without an
            answer), "hang" (never answer; hold the connection until the
            client closes it)
An answer may also choose among answers instead of being one:
  sequence  a list of answers: the n-th request that this route answers gets
            the n-th, the last one repeats (counted afresh when the routes
            file changes)
  by_json   {"key": NAME, "answers": {VALUE: answer, ...}, "default": answer}:
            the answer under the value of the request body's JSON member
            NAME (as text), else "default" (else 404)
The routes file is read again for every request, so a test can change the
script while the server runs (write a new file and rename it over the old).

RECORD.jsonl receives one JSON object per request, written and flushed before
the answer: {"local" ("address:port" it arrived at), "method", "target",
"path", "query", "version",
"headers": [[name, value], ...] (as received, in order), "body" (UTF-8 text,
invalid bytes replaced), "body_hex"}.

Connections are kept alive (HTTP/1.1); request bodies are read by
Content-Length. It refuses to listen anywhere but a loopback or TEST-NET
address.
"""
import argparse
import ipaddress
import json
import os
import select
import selectors
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ALLOWED_NETS = [ipaddress.ip_network(n) for n in (
    "127.0.0.0/8", "::1/128", "192.0.2.0/24", "198.51.100.0/24", "203.0.113.0/24")]


class Backend:
    def __init__(self, routes_path, record_path):
        self.routes_path = routes_path
        self.record_path = record_path
        self.lock = threading.Lock()
        self.served = {}  # route key -> requests answered (for "sequence")
        self.last_routes = None

    def routes(self):
        with open(self.routes_path, "rb") as f:
            text = f.read()
        with self.lock:
            # new routes: every sequence starts again
            if text != self.last_routes:
                self.last_routes = text
                self.served.clear()
        return json.loads(text or b"{}")

    def lookup(self, local_host, method, target, body):
        routes = self.routes()
        path = urlsplit(target).path
        keys = (f"{method} {target}", f"{method} {path}", target, path, "*")
        for key in [f"{local_host} {k}" for k in keys] + list(keys):
            if key in routes:
                return self.choose(key, routes[key], body)
        return {"status": 404, "body": ""}

    def choose(self, key, answer, body):
        if "sequence" in answer:
            answers = answer["sequence"] or [{"status": 404, "body": ""}]
            with self.lock:
                n = self.served.get(key, 0)
                self.served[key] = n + 1
            return self.choose(key, answers[min(n, len(answers) - 1)], body)
        if "by_json" in answer:
            rule = answer["by_json"]
            try:
                value = json.loads(body.decode("utf-8")).get(rule["key"])
            except (ValueError, AttributeError):
                value = None
            chosen = rule.get("answers", {}).get(str(value), rule.get("default"))
            return chosen if chosen is not None else {"status": 404, "body": ""}
        return answer

    def record(self, entry):
        if not self.record_path:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock, open(self.record_path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    backend = None  # set in main

    def log_message(self, fmt, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        parts = urlsplit(self.path)
        local_host, local_port = self.connection.getsockname()[:2]
        self.backend.record({
            "local": f"{local_host}:{local_port}",
            "method": self.command,
            "target": self.path,
            "path": parts.path,
            "query": parts.query,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
            "body_hex": body.hex(),
        })
        answer = self.backend.lookup(local_host, self.command, self.path, body)
        if answer.get("delay_ms"):
            time.sleep(answer["delay_ms"] / 1000.0)
        if answer.get("hold_file") and not self.hold_until_file(answer["hold_file"]):
            self.close_connection = True
            return
        action = answer.get("action", "reply")
        if action == "close":
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if action == "hang":
            self.close_connection = True
            self.hold_until_client_closes()
            return
        self.reply(answer)

    def hold_until_file(self, path):
        """True once the file exists; False when the client has gone first."""
        sock = self.connection
        while not os.path.exists(path):
            readable, _, _ = select.select([sock], [], [], 0.05)
            if readable:
                try:
                    if not sock.recv(4096):
                        return False
                except OSError:
                    return False
        return True

    def hold_until_client_closes(self):
        sock = self.connection
        while True:
            readable, _, _ = select.select([sock], [], [], 1.0)
            if readable:
                try:
                    if not sock.recv(4096):
                        return
                except OSError:
                    return

    def reply(self, answer):
        content_type = "text/plain; charset=utf-8"
        if "json" in answer:
            payload = json.dumps(answer["json"], separators=(",", ":"), ensure_ascii=False).encode()
            content_type = "application/json"
        elif "body_hex" in answer:
            payload = bytes.fromhex(answer["body_hex"])
            content_type = "application/octet-stream"
        elif "file" in answer:
            with open(answer["file"], "rb") as f:
                payload = f.read()
            content_type = "application/octet-stream"
        else:
            payload = answer.get("body", "").encode()
        self.send_response(int(answer.get("status", 200)))
        extra = answer.get("headers", {})
        if "Content-Type" not in extra:
            self.send_header("Content-Type", content_type)
        for name, value in extra.items():
            self.send_header(name, value)
        if answer.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        cut = answer.get("cut_at")
        if cut is not None:
            payload = payload[:int(cut)]
        if self.command != "HEAD":
            step = int(answer.get("chunk_bytes", 0)) or len(payload) or 1
            for offset in range(0, len(payload), step):
                if offset and answer.get("chunk_delay_ms"):
                    time.sleep(answer["chunk_delay_ms"] / 1000.0)
                self.wfile.write(payload[offset:offset + step])
                self.wfile.flush()
        self.wfile.flush()
        if cut is not None:
            self.close_connection = True
            if answer.get("cut_then") == "hang":
                self.hold_until_client_closes()
            else:
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = handle_any


def port_range(text):
    first, _, last = text.partition("-")
    first, last = int(first), int(last or first)
    if not 0 < first <= last < 65536:
        raise argparse.ArgumentTypeError(f"bad port range {text}")
    return list(range(first, last + 1))


def main():
    ap = argparse.ArgumentParser(description="scripted fake backend")
    ap.add_argument("--routes", required=True)
    ap.add_argument("--record")
    ap.add_argument("--host", action="append")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--ports", type=port_range)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    args = ap.parse_args()
    hosts = args.host or ["127.0.0.1"]
    ports = args.ports or [args.port]

    for host in hosts:
        addr = ipaddress.ip_address(host)
        if not any(addr in net for net in ALLOWED_NETS):
            sys.exit(f"fakebackend: refusing to listen on {host}")

    Handler.backend = Backend(args.routes, args.record)
    ctx = None
    if args.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        ctx.load_cert_chain(args.tls_cert, args.tls_key)

    servers = []
    for host in hosts:
        server_class = ThreadingHTTPServer
        if ipaddress.ip_address(host).version == 6:
            class V6(ThreadingHTTPServer):
                address_family = socket.AF_INET6
            server_class = V6
        server_class.daemon_threads = True
        # A client that drops the connection or rejects the certificate is
        # part of many tests; no traceback for it.
        server_class.handle_error = lambda self, request, client_address: None
        for port in ports:
            server = server_class((host, port), Handler)
            if ctx:
                # The handshake runs on the connection's own thread, at its
                # first read, so a client that never completes it blocks
                # nobody else.
                server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
            servers.append(server)
    print(f"READY {servers[0].server_address[1]}", flush=True)

    if len(servers) == 1:
        try:
            servers[0].serve_forever()
        except KeyboardInterrupt:
            pass
        return
    # Many listeners: one loop accepts for all of them; every connection is
    # served on a thread of its own as above.
    sel = selectors.DefaultSelector()
    for server in servers:
        sel.register(server.socket, selectors.EVENT_READ, server)
    try:
        while True:
            for key, _ in sel.select():
                key.data._handle_request_noblock()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
