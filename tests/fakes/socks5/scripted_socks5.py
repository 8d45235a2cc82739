#!/usr/bin/env python3
"""Scripted SOCKS5 server for the bridge's tests.

Written from RFC 1928 / RFC 1929 alone; it shares no code with the product.
Every accepted connection follows the same script, chosen on the command line.
It prints "READY <port>" once listening, then one JSON object per line for
each event, so a test can check what reached the server.

After a successful CONNECT the connection runs one of the data modes:
  sink        read everything, log its length and SHA-256 when the peer closes
  echo        send back what arrives
  source:N    send N pattern bytes (byte i = i % 251), then close
  request:N   read until the peer closes or goes quiet (or, with
              --request-bytes, until that many bytes are in), log it, answer
              N bytes
  hold        do nothing until the peer closes
UDP ASSOCIATE opens a UDP socket next to the listener and answers port-53
datagrams as a DNS server would (id echoed, QR set), or echoes, or stays mute.
With --udp-reply-marker every answer is followed by a plain datagram "end"
from the relay endpoint, so that a test can tell an answer that was dropped
from one that has not arrived yet.
Destinations are never contacted: the fake only answers by itself.
"""
import argparse
import asyncio
import hashlib
import ipaddress
import json
import os
import socket
import struct
import sys


def log(**kv):
    sys.stdout.write(json.dumps(kv, sort_keys=True) + "\n")
    sys.stdout.flush()


def pattern(n, start=0):
    return bytes((start + i) % 251 for i in range(n))


def addr_bytes(text):
    ip = ipaddress.ip_address(text)
    return (1, ip.packed) if ip.version == 4 else (4, ip.packed)


class Script:
    def __init__(self, a):
        self.a = a

    async def write(self, writer, data):
        """Write a reply, byte by byte when asked to."""
        if self.a.dribble_ms > 0:
            for b in data:
                writer.write(bytes([b]))
                await writer.drain()
                await asyncio.sleep(self.a.dribble_ms / 1000.0)
        else:
            writer.write(data)
            await writer.drain()


async def read_exact(reader, n):
    return await reader.readexactly(n)


async def handle(reader, writer, a, script, server_ip):
    peer = writer.get_extra_info("peername")
    local = writer.get_extra_info("sockname")
    log(event="accepted", peer=peer[0], port=peer[1])
    udp = None
    try:
        if a.close_at == "accept":
            return
        ver, n = await read_exact(reader, 2)
        methods = list(await read_exact(reader, n))
        log(event="greeting", version=ver, methods=methods)
        if a.close_at == "greeting":
            return
        if a.hold == "greeting":
            await reader.read()
            return
        choice = bytes.fromhex(a.method)
        await script.write(writer, choice)
        if len(choice) == 2 and choice[0] == 5 and choice[1] == 2:
            sub_ver = (await read_exact(reader, 1))[0]
            ulen = (await read_exact(reader, 1))[0]
            user = (await read_exact(reader, ulen)).decode("latin-1")
            plen = (await read_exact(reader, 1))[0]
            password = (await read_exact(reader, plen)).decode("latin-1")
            ok = a.auth is not None and a.auth == "%s:%s" % (user, password)
            log(event="auth", version=sub_ver, user=user, ok=ok)
            await script.write(writer, b"\x01\x00" if ok else b"\x01\x01")
            if not ok:
                return
        elif not (len(choice) == 2 and choice == b"\x05\x00"):
            # Anything else is a deliberate protocol fault: wait for the
            # client to give up.
            await reader.read()
            return
        head = await read_exact(reader, 4)
        ver, cmd, _, atyp = head
        if atyp == 1:
            dst = str(ipaddress.IPv4Address(await read_exact(reader, 4)))
        elif atyp == 4:
            dst = str(ipaddress.IPv6Address(await read_exact(reader, 16)))
        elif atyp == 3:
            ln = (await read_exact(reader, 1))[0]
            dst = (await read_exact(reader, ln)).decode("latin-1")
        else:
            log(event="bad_request", atyp=atyp)
            return
        (port,) = struct.unpack("!H", await read_exact(reader, 2))
        log(event="request", version=ver, cmd=cmd, atyp=atyp, addr=dst, port=port)
        if a.close_at == "request":
            return
        if a.hold == "request":
            await reader.read()
            return
        if a.delay_ms > 0:
            await asyncio.sleep(a.delay_ms / 1000.0)
        if a.reply_when:
            # the test says when: the file appears once it has seen what it
            # needs to see before the reply
            while not os.path.exists(a.reply_when):
                await asyncio.sleep(0.01)

        if cmd == 3:
            udp = await open_udp(a, server_ip, dst, port)
            bnd_ip, bnd_port = udp.bound()
        else:
            bnd_ip, bnd_port = local[0], local[1]
        if a.bnd:
            host, _, p = a.bnd.rpartition(":")
            bnd_ip, bnd_port = host.strip("[]"), int(p)
        if a.reply_atyp == 3:
            name = b"bound.example"
            a_type, tail = 3, bytes([len(name)]) + name
        else:
            a_type, tail = addr_bytes(bnd_ip)
            if a.reply_atyp is not None and a.reply_atyp != a_type:
                # Deliberately mismatched: claim the other family.
                a_type = a.reply_atyp
                tail = (tail * 4)[: 4 if a_type == 1 else 16]
        reply = bytes([a.reply_version, a.reply_code, 0, a_type]) + tail + struct.pack("!H", bnd_port)
        await script.write(writer, reply)
        log(event="replied", code=a.reply_code)
        if a.reply_code != 0:
            return
        if cmd == 3:
            await reader.read()  # the association lives as long as this connection
            return
        await data_mode(reader, writer, a)
    except (asyncio.IncompleteReadError, ConnectionError) as e:
        log(event="peer_gone", error=type(e).__name__)
    finally:
        if udp is not None:
            udp.close()
            log(event="association_closed")
        try:
            writer.close()
        except Exception:
            pass
        log(event="closed", peer=peer[0], port=peer[1])


async def data_mode(reader, writer, a):
    mode = a.mode
    if mode == "sink":
        h = hashlib.sha256()
        total = 0
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            if a.read_delay_ms:
                await asyncio.sleep(a.read_delay_ms / 1000.0)
            h.update(chunk)
            total += len(chunk)
        log(event="data", bytes=total, sha256=h.hexdigest())
    elif mode == "echo":
        total = 0
        while True:
            chunk = await reader.read(65536)
            if not chunk:
                break
            total += len(chunk)
            writer.write(chunk)
            await writer.drain()
        log(event="data", bytes=total)
    elif mode.startswith("source:"):
        n = int(mode.split(":", 1)[1])
        sent = 0
        while sent < n:
            k = min(65536, n - sent)
            writer.write(pattern(k, sent))
            await writer.drain()
            sent += k
        log(event="sent", bytes=sent)
        if a.half_close:
            writer.write_eof()
            rest = await reader.read()
            log(event="data", bytes=len(rest))
    elif mode.startswith("request:"):
        n = int(mode.split(":", 1)[1])
        got = b""
        while a.request_bytes is None or len(got) < a.request_bytes:
            try:
                quiet = None if a.request_bytes is not None else a.quiet_ms / 1000.0
                chunk = await asyncio.wait_for(reader.read(65536), quiet)
            except asyncio.TimeoutError:
                break
            if not chunk:
                break
            got += chunk
        log(event="data", bytes=len(got), sha256=hashlib.sha256(got).hexdigest())
        writer.write(pattern(n))
        try:
            await writer.drain()
            log(event="sent", bytes=n)
        except ConnectionError:
            log(event="send_failed")
        await reader.read()
    else:  # hold
        await reader.read()


class UdpEndpoint(asyncio.DatagramProtocol):
    def __init__(self, a, expected):
        self.a = a
        self.expected = expected  # (addr, port) the client said it sends from
        self.transport = None
        self.wrong = None

    def connection_made(self, transport):
        self.transport = transport

    def bound(self):
        s = self.transport.get_extra_info("sockname")
        return s[0], s[1]

    def close(self):
        self.transport.close()
        if self.wrong is not None:
            self.wrong.close()

    def datagram_received(self, data, sender):
        if len(data) < 4:
            log(event="udp_bad", length=len(data))
            return
        atyp = data[3]
        if atyp == 1 and len(data) >= 10:
            dst = str(ipaddress.IPv4Address(data[4:8]))
            off = 8
        elif atyp == 4 and len(data) >= 22:
            dst = str(ipaddress.IPv6Address(data[4:20]))
            off = 20
        else:
            log(event="udp_bad", atyp=atyp)
            return
        (dport,) = struct.unpack("!H", data[off:off + 2])
        payload = data[off + 2:]
        exp_ip, exp_port = self.expected
        log(event="udp", rsv=data[0] * 256 + data[1], frag=data[2], sender=sender[0],
            sender_port=sender[1], matches_request=(sender[0] == exp_ip and sender[1] == exp_port),
            dst=dst, dport=dport, length=len(payload),
            id=(payload[0] * 256 + payload[1]) if len(payload) >= 2 else -1)
        self.answer(dst, dport, payload, sender)

    def answer(self, dst, dport, payload, sender):
        a = self.a
        if a.udp_mode == "mute":
            return
        if a.udp_mode == "dns" and dport != 53:
            return
        if a.udp_mode == "dns":
            body = bytearray(payload)
            if len(body) >= 3:
                body[2] |= 0x80
        else:
            body = bytearray(payload)
        if a.udp_reply_size is not None:
            body = (bytes(body) + b"\0" * a.udp_reply_size)[: a.udp_reply_size]
        src_ip = a.udp_reply_remote or dst
        t, packed = addr_bytes(src_ip)
        head = b"\0\0\0" + bytes([t]) + packed + struct.pack("!H", dport)
        out = head + bytes(body)
        for _ in range(a.udp_reply_count):
            if a.udp_reply_from == "wrong":
                if self.wrong is None:
                    fam = socket.AF_INET6 if ":" in self.bound()[0] else socket.AF_INET
                    self.wrong = socket.socket(fam, socket.SOCK_DGRAM)
                    self.wrong.bind((self.bound()[0], 0))
                self.wrong.sendto(out, sender)
            else:
                self.transport.sendto(out, sender)
        if a.udp_reply_marker:
            t, packed = addr_bytes(dst)
            self.transport.sendto(b"\0\0\0" + bytes([t]) + packed + struct.pack("!H", dport) + b"end", sender)
        log(event="udp_answered", length=len(body), count=a.udp_reply_count)


async def open_udp(a, server_ip, dst, port):
    loop = asyncio.get_running_loop()
    _, proto = await loop.create_datagram_endpoint(
        lambda: UdpEndpoint(a, (dst, port)), local_addr=(server_ip, 0))
    return proto


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--listen", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--method", default="0500", help="hex bytes answered to the greeting")
    p.add_argument("--auth", help="USER:PASS accepted in the RFC 1929 exchange")
    p.add_argument("--reply-version", type=int, default=5)
    p.add_argument("--reply-code", type=int, default=0)
    p.add_argument("--reply-atyp", type=int, choices=[1, 3, 4])
    p.add_argument("--bnd", help="ADDR:PORT named in the reply")
    p.add_argument("--delay-ms", type=int, default=0, help="pause before the reply")
    p.add_argument("--reply-when", help="a request is answered once this file exists")
    p.add_argument("--request-bytes", type=int, help="request:N reads this many bytes, then answers")
    p.add_argument("--dribble-ms", type=int, default=0, help="send replies one byte at a time")
    p.add_argument("--close-at", choices=["accept", "greeting", "request"])
    p.add_argument("--hold", choices=["greeting", "request"], help="never answer at that step")
    p.add_argument("--mode", default="sink")
    p.add_argument("--half-close", action="store_true", help="source:N ends with a FIN, then reads")
    p.add_argument("--read-delay-ms", type=int, default=0)
    p.add_argument("--quiet-ms", type=int, default=300)
    p.add_argument("--udp-mode", choices=["dns", "echo", "mute"], default="dns")
    p.add_argument("--udp-reply-from", choices=["relay", "wrong"], default="relay")
    p.add_argument("--udp-reply-size", type=int)
    p.add_argument("--udp-reply-remote", help="remote address named in replies")
    p.add_argument("--udp-reply-count", type=int, default=1)
    p.add_argument("--udp-reply-marker", action="store_true",
                   help='after each answer, one more from the relay endpoint with the payload "end"')
    a = p.parse_args()

    script = Script(a)
    server = await asyncio.start_server(
        lambda r, w: handle(r, w, a, script, a.listen), a.listen, a.port,
        reuse_address=True, backlog=1024)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write("READY %d\n" % port)
    sys.stdout.flush()
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
