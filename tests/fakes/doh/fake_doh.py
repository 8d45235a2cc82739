#!/usr/bin/python3
"""Fake DNS-over-HTTPS resolver for tests: JSON answers over HTTPS.

    fake_doh.py --cert CERT --key KEY --answers ANSWERS.json
                [--record RECORD.jsonl] [--host 127.0.0.1] [--port 0]

Answers "GET <any path>?name=NAME&type=A" in the JSON form of public
resolvers: {"Status": 0, "Question": [...], "Answer": [{"name", "type",
"TTL", "data"}, ...]}. ANSWERS.json says what each name gets, read again
for every query:
  {
    "api.test":    {"records": [["CNAME", "edge.test."], ["A", "192.0.2.21"]]},
    "empty.test":  {"records": []},
    "slow.test":   {"action": "hang"},
    "broken.test": {"status": 500, "body": "<html>oops</html>"}
  }
A name that is not listed gets Status 3 (no such name) and no "Answer".
Names match without a trailing dot and in any letter case.

RECORD.jsonl receives {"name", "type", "path"} for every query, before the
answer. Prints "READY <port>" once it listens. It refuses to listen anywhere
but a loopback address. Standard library only; nothing here shares code with
the client.
"""
import argparse
import ipaddress
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

TYPES = {"A": 1, "CNAME": 5, "AAAA": 28, "TXT": 16}
record_lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    answers_path = None
    record_path = None

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        query = parse_qs(parts.query)
        name = query.get("name", [""])[0]
        qtype = query.get("type", [""])[0]
        if self.record_path:
            with record_lock, open(self.record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"name": name, "type": qtype, "path": parts.path}) + "\n")
                f.flush()
        with open(self.answers_path, "rb") as f:
            answers = json.loads(f.read() or b"{}")
        key = name.rstrip(".").lower()
        spec = next((v for k, v in answers.items() if k.rstrip(".").lower() == key), None)

        if spec is not None and spec.get("action") == "hang":
            self.close_connection = True
            while True:
                try:
                    if not self.connection.recv(1024):
                        return
                except OSError:
                    return
                time.sleep(0.05)
        if spec is not None and "status" in spec:
            self.send(int(spec["status"]), spec.get("body", "").encode(), "text/html")
            return

        fqdn = key + "."
        message = {"Status": 0, "TC": False, "RD": True, "RA": True, "AD": False, "CD": False,
                   "Question": [{"name": fqdn, "type": TYPES.get(qtype, 1)}]}
        if spec is None:
            message["Status"] = 3
        else:
            owner = fqdn
            entries = []
            for rtype, data in spec.get("records", []):
                entries.append({"name": owner, "type": TYPES[rtype], "TTL": 300, "data": data})
                if rtype == "CNAME":
                    owner = data
            if entries:
                message["Answer"] = entries
        self.send(200, json.dumps(message).encode(), "application/dns-json")

    def send(self, status, payload, content_type):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--answers", required=True)
    ap.add_argument("--record")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    if not ipaddress.ip_address(args.host).is_loopback:
        sys.exit("fake_doh: refusing non-loopback address %s" % args.host)

    Handler.answers_path = args.answers
    Handler.record_path = args.record
    ThreadingHTTPServer.daemon_threads = True
    ThreadingHTTPServer.handle_error = lambda self, request, client_address: None
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print("READY %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
