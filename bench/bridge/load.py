#!/usr/bin/env python3
"""Load generator for the bridge benchmark: throughput, connection rate, DNS
query rate and idle flows, either straight to the target (the routes decide
the path) or through a SOCKS5 server (RFC 1928, written here for the
benchmark)."""
import argparse
import ipaddress
import os
import socket
import struct
import sys
import threading
import time


def socks_connect(sock, socks, host, port):
    sock.connect(socks)
    sock.sendall(b"\x05\x01\x00")
    if recv_exact(sock, 2) != b"\x05\x00":
        raise OSError("socks method refused")
    sock.sendall(b"\x05\x01\x00\x01" + socket.inet_aton(host) + struct.pack("!H", port))
    head = recv_exact(sock, 4)
    if head[1] != 0:
        raise OSError("socks refused: %d" % head[1])
    recv_exact(sock, 6 if head[3] == 1 else 18)


def recv_exact(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise OSError("closed early")
        out += chunk
    return out


def open_to(args):
    host, port = args.target
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if args.socks:
        socks_connect(s, args.socks, host, port)
    else:
        s.connect((host, port))
    return s


def hostport(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def throughput(args):
    results = [0] * args.flows
    buf = bytearray(1 << 18)

    def one(i):
        s = open_to(args)
        if args.dir == "down":
            s.sendall(b"D %d\n" % args.bytes)
            view = memoryview(bytearray(1 << 18))
            got = 0
            while True:
                n = s.recv_into(view)
                if n == 0:
                    break
                got += n
            results[i] = got
        else:
            s.sendall(b"U %d\n" % args.bytes)
            left = args.bytes
            while left > 0:
                n = s.send(memoryview(buf)[: min(left, len(buf))])
                left -= n
            recv_exact(s, 1)
            results[i] = args.bytes
        s.close()

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.flows)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - start
    if sum(results) != args.bytes * args.flows:
        sys.exit("short transfer: %d of %d" % (sum(results), args.bytes * args.flows))
    print("%.1f" % (sum(results) / took / 1e6))   # MB/s


def connrate(args):
    done = [0] * args.workers
    stop = time.monotonic() + args.seconds

    def one(i):
        while time.monotonic() < stop:
            s = open_to(args)
            s.sendall(b"E\n")
            recv_exact(s, 1)
            s.close()
            done[i] += 1

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%.0f" % (sum(done) / (time.monotonic() - start)))


def dns_query(qid, name):
    q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    for label in name.split("."):
        q += bytes([len(label)]) + label.encode()
    return q + b"\0" + struct.pack("!HH", 1, 1)


def dnsrate(args):
    host, port = args.target
    done = [0] * args.workers
    stop = time.monotonic() + args.seconds

    def one(i):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.settimeout(2)
        relay = None
        if args.socks:
            ctl = socket.create_connection(args.socks)
            ctl.sendall(b"\x05\x01\x00")
            recv_exact(ctl, 2)
            udp.bind(("127.0.0.1", 0))
            a, p = udp.getsockname()
            ctl.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(a) + struct.pack("!H", p))
            head = recv_exact(ctl, 4)
            tail = recv_exact(ctl, 6)
            relay = (socket.inet_ntoa(tail[:4]), struct.unpack("!H", tail[4:])[0])
        n = 0
        while time.monotonic() < stop:
            qid = (i * 7919 + n) & 0xFFFF
            q = dns_query(qid, "q%d-%d.bench.test" % (i, n))
            if relay:
                udp.sendto(b"\0\0\0\x01" + socket.inet_aton(host) + struct.pack("!H", port) + q, relay)
            else:
                udp.sendto(q, (host, port))
            try:
                while True:
                    data = udp.recv(4096)
                    body = data[10:] if relay else data
                    if len(body) >= 2 and struct.unpack("!H", body[:2])[0] == qid:
                        break
            except socket.timeout:
                pass
            else:
                done[i] += 1
            n += 1

    start = time.monotonic()
    threads = [threading.Thread(target=one, args=(i,)) for i in range(args.workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%.0f" % (sum(done) / (time.monotonic() - start)))


def idle(args):
    conns = []
    for _ in range(args.count):
        s = open_to(args)
        s.sendall(b"H\n")
        conns.append(s)
    for s in conns:
        recv_exact(s, 1)
    print("ready", flush=True)
    sys.stdin.readline()
    for s in conns:
        s.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("mode", choices=["throughput", "connrate", "dnsrate", "idle"])
    p.add_argument("--target", type=hostport, required=True)
    p.add_argument("--socks", type=hostport)
    p.add_argument("--dir", choices=["down", "up"], default="down")
    p.add_argument("--flows", type=int, default=1)
    p.add_argument("--bytes", type=int, default=64 << 20)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--seconds", type=float, default=3)
    p.add_argument("--count", type=int, default=1000)
    args = p.parse_args()
    {"throughput": throughput, "connrate": connrate, "dnsrate": dnsrate, "idle": idle}[args.mode](args)


main()
