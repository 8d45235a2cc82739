#!/usr/bin/python3
"""Fake DNS-over-TLS resolver for tests (RFC 7858 framing on port 853).

    fake_dot.py --cert CERT --key KEY [--port 853] ADDR=SCENARIO[@CERTPREFIX] ...

Each ADDR (a loopback address of the test's own namespace) gets its own
listener that answers with its scenario. The scenario "a:IP[+IP...]"
answers every name with those A records. CERTPREFIX names another certificate
pair (PREFIX.pem / PREFIX.key). Prints "READY" once every listener is up, then
for every query "QUERY <addr> <hex of the message>" and "CHECK <addr> ok" or
"CHECK <addr> bad: <reason>". Answers are built with dnspython or by hand;
nothing here shares code with the client.

The scenario "hold" stands for a port that swallows everything: it accepts
the connection and never answers, not even to the TLS handshake. It prints
"HOLD <addr> <t>" when it accepts a connection and "GONE <addr> <t>" when
the client has closed it, <t> being the system's monotonic clock in seconds.
Every other scenario prints "OPEN <addr>" when it accepts a connection and
"DONE <addr>" when it is through with it, so that a test can tell when the
connections of its earlier cases have ended.
"""
import argparse
import ssl
import socket
import struct
import sys
import threading
import time

import dns.flags
import dns.message
import dns.rrset

OPT_4000 = bytes.fromhex("0000290fa0000000000000")
print_lock = threading.Lock()


def say(line):
    with print_lock:
        print(line, flush=True)


def refuse_outside(addr):
    if not addr.startswith("127."):
        sys.exit("fake_dot: refusing non-loopback address %s" % addr)


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def check_query(q):
    """Checks the query's bytes by hand: header, one A/IN question, OPT last."""
    if len(q) < 12 + 5 + 11:
        return "too short (%d bytes)" % len(q)
    _id, flags, qd, an, ns, ar = struct.unpack("!HHHHHH", q[:12])
    if flags != 0x0100:
        return "flags %04x, want 0100 (RD only)" % flags
    if (qd, an, ns, ar) != (1, 0, 0, 1):
        return "counts %d/%d/%d/%d, want 1/0/0/1" % (qd, an, ns, ar)
    pos = 12
    while True:
        n = q[pos]
        if n == 0:
            pos += 1
            break
        if n > 63:
            return "question name has length byte %02x" % n
        pos += 1 + n
        if pos >= len(q):
            return "question name runs off the end"
    qtype, qclass = struct.unpack("!HH", q[pos:pos + 4])
    if (qtype, qclass) != (1, 1):
        return "question type/class %d/%d, want 1/1" % (qtype, qclass)
    if q[pos + 4:] != OPT_4000:
        return "after the question %s, want the OPT record %s" % (q[pos + 4:].hex(), OPT_4000.hex())
    return None


def response(query):
    msg = dns.message.from_wire(query)
    return msg, dns.message.make_response(msg)


def rr(name, rtype, *data):
    return dns.rrset.from_text(name, 300, "IN", rtype, *data)


def answer_for(scenario, query):
    """The DNS message to send (without the length prefix)."""
    msg, r = response(query)
    qname = msg.question[0].name.to_text()
    if scenario == "a2":
        r.answer.append(rr(qname, "A", "192.0.2.1", "192.0.2.2"))
    elif scenario.startswith("a:"):
        r.answer.append(rr(qname, "A", *scenario[2:].split("+")))
    elif scenario == "aaaa-first":
        r.answer.append(rr(qname, "AAAA", "2001:db8::1"))
        r.answer.append(rr(qname, "A", "192.0.2.7"))
        r.answer.append(rr(qname, "AAAA", "2001:db8::2"))
    elif scenario == "cname":
        r.answer.append(rr(qname, "CNAME", "elsewhere.test."))
    elif scenario == "cname-a":
        # Only the answer section's addresses count: the glue is skipped.
        r.answer.append(rr(qname, "CNAME", "web.test."))
        r.answer.append(rr("web.test.", "A", "192.0.2.9"))
        r.authority.append(rr("test.", "NS", "ns.test."))
        r.additional.append(rr("ns.test.", "A", "192.0.2.99"))
    elif scenario == "badid":
        r.answer.append(rr(qname, "A", "192.0.2.1"))
        r.id ^= 0x0001
    elif scenario == "noqr":
        r.answer.append(rr(qname, "A", "192.0.2.1"))
        r.flags &= ~dns.flags.QR
    elif scenario in ("badptr", "truncrdata"):
        # By hand: the question copied, one answer record.
        qid = query[:2]
        question = query[12:len(query) - len(OPT_4000)]
        head = qid + bytes.fromhex("8180 0001 0001 0000 0000")
        if scenario == "badptr":
            # The owner name is a pointer to itself.
            self_offset = 12 + len(question)
            rec = bytes([0xC0 | self_offset >> 8, self_offset & 0xFF]) + bytes.fromhex("0001 0001 0000012c 0004 c0000201")
        else:
            # RDLENGTH 4 with only two bytes of data.
            rec = bytes.fromhex("c00c 0001 0001 0000012c 0004 c000")
        return head + question + rec
    else:
        raise ValueError("unknown scenario " + scenario)
    # Records in the order given: the lookup keeps message order.
    return r.to_wire(want_shuffle=False)


def serve_connection(conn, addr, scenario):
    try:
        if scenario == "close":
            return
        head = recv_exact(conn, 2)
        if head is None:
            return
        (n,) = struct.unpack("!H", head)
        query = recv_exact(conn, n)
        if query is None:
            return
        say("QUERY %s %s" % (addr, query.hex()))
        bad = check_query(query)
        say("CHECK %s %s" % (addr, "ok" if bad is None else "bad: " + bad))
        if scenario == "silent":
            while conn.recv(1024):
                pass
            return
        if scenario == "zero":
            conn.sendall(b"\x00\x00")
        elif scenario.startswith("onebyte-"):
            body = answer_for(scenario[len("onebyte-"):], query)
            for b in struct.pack("!H", len(body)) + body:
                conn.sendall(bytes([b]))
                time.sleep(0.003)
        elif scenario.startswith("trailing-"):
            body = answer_for(scenario[len("trailing-"):], query)
            conn.sendall(struct.pack("!H", len(body)) + body + b"\x00\x05trailing bytes")
        else:
            body = answer_for(scenario, query)
            conn.sendall(struct.pack("!H", len(body)) + body)
        # Keep the connection open: the client reads the answer and closes.
        conn.settimeout(30)
        while conn.recv(1024):
            pass
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass
        say("DONE %s" % addr)


def hold_connection(raw, addr):
    try:
        while raw.recv(4096):
            pass
    except OSError:
        pass
    finally:
        say("GONE %s %.6f" % (addr, time.monotonic()))
        raw.close()


def listen(addr, port, scenario, context):
    refuse_outside(addr)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((addr, port))
    srv.listen(8)

    def loop():
        while True:
            raw, _ = srv.accept()
            if scenario == "hold":
                say("HOLD %s %.6f" % (addr, time.monotonic()))
                threading.Thread(target=hold_connection, args=(raw, addr), daemon=True).start()
                continue
            say("OPEN %s" % addr)
            try:
                conn = context.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                say("DONE %s" % addr)
                continue
            threading.Thread(target=serve_connection, args=(conn, addr, scenario), daemon=True).start()

    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--port", type=int, default=853)
    ap.add_argument("listeners", nargs="+")
    args = ap.parse_args()

    contexts = {}

    def context_for(cert, key):
        if cert not in contexts:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.minimum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(cert, key)
            contexts[cert] = ctx
        return contexts[cert]

    for spec in args.listeners:
        addr, _, rest = spec.partition("=")
        scenario, _, prefix = rest.partition("@")
        if prefix:
            ctx = context_for(prefix + ".pem", prefix + ".key")
        else:
            ctx = context_for(args.cert, args.key)
        listen(addr, args.port, scenario, ctx)
    say("READY")
    # Runs until the test ends it (or stdin closes).
    sys.stdin.read()


if __name__ == "__main__":
    main()
