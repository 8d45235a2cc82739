#!/usr/bin/env python3
"""TCP and UDP flows through the real tunweave, inside bridgens.sh's namespace.

The kernel's own TCP and UDP are the applications: their packets for
203.0.113.5 and 198.51.100.53 follow the default route into ZRTAP, where the
bridge relays them to the scripted SOCKS5 server on 127.0.0.1, which plays
every destination itself. A sniffer on ZRTAP checks what the bridge
advertises to the applications.
"""
import errno
import fcntl
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import hashlib
import unittest

SOURCE = os.environ["VEXALO_SOURCE_DIR"]
BUILD = os.environ["VEXALO_BUILD_DIR"]
TUNWEAVE = os.path.join(BUILD, "bridge", "tunweave")
FAKE = os.path.join(SOURCE, "tests", "fakes", "socks5", "scripted_socks5.py")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SPEC = "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0"
DEST = ("203.0.113.5", 443)
# The stack's receive window (each flow's client buffer) and send buffer.
WINDOW = 64240
SEND_BUFFER = 65535
# Seconds that a loaded machine meets (program starts and first answers
# under AddressSanitizer, every core busy); waits end as soon as their
# condition holds.
LOADED = 60.0


def wait_for(condition, what, timeout=LOADED):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("never happened: " + what)
        time.sleep(0.01)


def unacknowledged(sock):
    """Bytes this socket has sent that its peer has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def pattern(n, start=0):
    return bytes((start + i) % 251 for i in range(n))


class Fake:
    def __init__(self, *args):
        self.proc = subprocess.Popen([PYTHON, FAKE, "--port", "0", *args], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("READY "), line
        self.port = int(line.split()[1])
        self.events = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                self.events.append(json.loads(line))

    def named(self, name):
        with self.lock:
            return [e for e in self.events if e["event"] == name]

    def wait(self, name, count=1, timeout=LOADED):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if len(self.named(name)) >= count:
                return self.named(name)
            time.sleep(0.01)
        raise AssertionError("fake never logged %d x %s: %s" % (count, name, self.events))

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Bridge:
    def __init__(self, port):
        self.proc = subprocess.Popen([TUNWEAVE, "10.10.0.1", "255.255.255.0", "127.0.0.1:%d" % port, SPEC],
                                     stderr=subprocess.PIPE, text=True)
        # The stack answers pings on its own address once it runs.
        end = time.monotonic() + LOADED
        while subprocess.run(["ping", "-c1", "-W1", "10.10.0.1"], stdout=subprocess.DEVNULL).returncode != 0:
            assert self.proc.poll() is None, self.proc.stderr.read()
            assert time.monotonic() < end, "bridge never answered"

    def descriptors(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def stop(self, signals=1):
        for _ in range(signals):
            self.proc.send_signal(2)
        rc = self.proc.wait(LOADED)
        err = self.proc.stderr.read()
        return rc, err


class Sniffer:
    """Every IPv4 TCP segment on ZRTAP, both ways."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
        self.sock.bind(("ZRTAP", 0))
        self.sock.settimeout(0.1)
        self.segments = []
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while self.running:
            try:
                pkt = self.sock.recv(65535)
            except socket.timeout:
                continue
            if len(pkt) < 40 or pkt[0] >> 4 != 4 or pkt[9] != 6:
                continue
            ihl = (pkt[0] & 15) * 4
            total = struct.unpack("!H", pkt[2:4])[0]
            tcp = pkt[ihl:]
            sport, dport, seq, ack, off, flags, win = struct.unpack("!HHIIBBH", tcp[:16])
            self.segments.append(dict(src=socket.inet_ntoa(pkt[12:16]), sport=sport, dport=dport,
                                      seq=seq, ack=ack, flags=flags, win=win,
                                      length=total - ihl - (off >> 4) * 4))

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()
        return self.segments


class Flows(unittest.TestCase):
    def start(self, *fake_args):
        self.fake = Fake(*fake_args)
        self.bridge = Bridge(self.fake.port)
        self.base_fds = self.bridge.descriptors()

    def tearDown(self):
        if getattr(self, "bridge", None) and self.bridge.proc.poll() is None:
            rc, err = self.bridge.stop()
            self.assertEqual(rc, 1)
            self.assertEqual(err, "", "the bridge printed something: " + err)
        if getattr(self, "fake", None):
            self.fake.stop()

    def assertNoFlowLeft(self):
        end = time.monotonic() + LOADED
        while self.bridge.descriptors() != self.base_fds and time.monotonic() < end:
            time.sleep(0.02)
        self.assertEqual(self.bridge.descriptors(), self.base_fds)

    def test_upload_before_socks_is_up(self):
        """More than a window sent while the server holds its reply arrives in
        order; the bridge never advertises more than its window."""
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        go = os.path.join(work.name, "reply")
        self.start("--reply-when", go, "--mode", "request:16", "--request-bytes", str(WINDOW + 20000))
        sniff = Sniffer()
        data = pattern(WINDOW + 20000)
        s = socket.create_connection(DEST, timeout=LOADED)
        port = s.getsockname()[1]

        def reply_once_window_closed():
            # the server answers only once the bridge has closed its window
            end = time.monotonic() + LOADED
            while time.monotonic() < end and not any(
                    g["src"] == DEST[0] and g["dport"] == port and g["win"] == 0 for g in list(sniff.segments)):
                time.sleep(0.01)
            open(go, "w").close()
        releaser = threading.Thread(target=reply_once_window_closed, daemon=True)
        releaser.start()
        s.sendall(data)
        reply = b""
        while len(reply) < 16:
            chunk = s.recv(100)
            self.assertTrue(chunk)
            reply += chunk
        s.close()
        releaser.join()
        segments = sniff.stop()
        got = self.fake.wait("data")[0]
        self.assertEqual(got["bytes"], len(data))
        self.assertEqual(got["sha256"], hashlib.sha256(data).hexdigest())
        self.assertEqual(reply, pattern(16))
        from_bridge = [g for g in segments if g["src"] == DEST[0] and g["dport"] == port]
        self.assertTrue(from_bridge)
        self.assertLessEqual(max(g["win"] for g in from_bridge), WINDOW,
                             [g for g in from_bridge if g["win"] > WINDOW])
        # While the server was not up the window closed completely.
        self.assertIn(0, [g["win"] for g in from_bridge])
        self.assertNoFlowLeft()

    def test_slow_reader(self):
        """1 MiB from the server to an application that reads slowly: the
        bridge's unacknowledged data stays within its send buffer, every byte
        arrives in order, then the close."""
        self.start("--mode", "source:1048576")
        sniff = Sniffer()
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
        s.settimeout(LOADED)
        s.connect(DEST)
        port = s.getsockname()[1]
        h = hashlib.sha256()
        total = 0
        while True:
            chunk = s.recv(16384)
            if not chunk:
                break
            h.update(chunk)
            total += len(chunk)
            time.sleep(0.001)
        s.close()
        segments = sniff.stop()
        self.assertEqual(total, 1048576)
        self.assertEqual(h.hexdigest(), hashlib.sha256(pattern(1048576)).hexdigest())
        sent_end = None
        acked = None
        in_flight = 0
        for g in segments:
            if port not in (g["sport"], g["dport"]):
                continue
            if g["src"] == DEST[0] and g["length"] > 0:
                end = g["seq"] + g["length"]
                sent_end = end if sent_end is None or (end - sent_end) % 2**32 < 2**31 else sent_end
            elif g["src"] == "10.10.0.23" and g["flags"] & 0x10:
                acked = g["ack"]
            if sent_end is not None and acked is not None:
                ahead = (sent_end - acked) % 2**32
                if ahead < 2**31:   # not the acknowledgement of the FIN
                    in_flight = max(in_flight, ahead)
        self.assertGreater(in_flight, 0)
        self.assertLessEqual(in_flight, SEND_BUFFER)
        self.assertNoFlowLeft()

    def test_close_right_after_request(self):
        """The request still reaches the server; its answer has nowhere to go."""
        self.start("--mode", "request:5000", "--quiet-ms", "300")
        s = socket.create_connection(DEST, timeout=LOADED)
        self.fake.wait("replied")
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
        s.close()
        got = self.fake.wait("data")[0]
        self.assertEqual(got["bytes"], 18)
        self.fake.wait("closed")
        self.assertNoFlowLeft()

    def test_refused(self):
        """A refused request closes the accepted connection: a FIN when the
        application sent nothing, a reset when its bytes were still held."""
        work = tempfile.TemporaryDirectory()
        self.addCleanup(work.cleanup)
        go = os.path.join(work.name, "reply")
        self.start("--reply-code", "5", "--reply-when", go)
        quiet = socket.create_connection(DEST, timeout=LOADED)
        talker = socket.create_connection(DEST, timeout=LOADED)
        talker.sendall(b"hello")
        # Both requests wait at the server, and the bridge holds the talker's
        # bytes (its stack has acknowledged them): now the refusals.
        self.fake.wait("request", count=2)
        wait_for(lambda: unacknowledged(talker) == 0, "the bridge took the talker's bytes")
        open(go, "w").close()
        self.assertEqual(quiet.recv(10), b"")
        with self.assertRaises(ConnectionResetError):
            talker.recv(10)
        quiet.close()
        talker.close()
        self.assertNoFlowLeft()

    def test_server_never_answers_then_application_leaves(self):
        """The application gives up before the server answered: the server
        connection is dropped at once, nothing stays behind."""
        self.start("--hold", "greeting")
        s = socket.create_connection(DEST, timeout=LOADED)
        s.sendall(b"x" * 100)
        self.fake.wait("greeting")
        s.close()
        # (nothing else would end it: no deadline holds a TCP flow's
        # SOCKS handshake)
        self.fake.wait("closed")
        self.assertNoFlowLeft()

    def test_many_short_connections(self):
        self.start("--mode", "echo")
        for i in range(200):
            s = socket.create_connection(DEST, timeout=LOADED)
            msg = b"ping %d" % i
            s.sendall(msg)
            got = b""
            while len(got) < len(msg):
                chunk = s.recv(100)
                self.assertTrue(chunk)
                got += chunk
            self.assertEqual(got, msg)
            s.close()
        self.fake.wait("closed", count=200)
        self.assertNoFlowLeft()

    def test_dns_through_udp_association(self):
        """dig gets its answer (so the bridge's IPv4 and UDP checksums hold),
        and the association is gone right after the answer."""
        self.start("--udp-mode", "dns")
        out = subprocess.run(["dig", "+time=%d" % LOADED, "+tries=1", "@198.51.100.53", "example.test", "A"],
                             capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("status: NOERROR", out.stdout)
        udp = self.fake.wait("udp")
        self.assertEqual(udp[0]["dst"], "198.51.100.53")
        self.assertTrue(udp[0]["matches_request"])
        self.fake.wait("association_closed")
        self.assertNoFlowLeft()

    def test_two_interrupts_one_shutdown(self):
        self.start()
        s = socket.create_connection(DEST, timeout=LOADED)
        s.sendall(b"abc")
        self.fake.wait("replied")
        rc, err = self.bridge.stop(signals=2)
        self.assertEqual(rc, 1)
        self.assertEqual(err, "")
        s.close()


class StartUp(unittest.TestCase):
    def run_bridge(self, *args):
        return subprocess.run([TUNWEAVE, *args], capture_output=True, text=True, timeout=LOADED)

    def test_failures(self):
        good = ["10.10.0.1", "255.255.255.0", "127.0.0.1:1080"]
        cases = [
            (good, "4 arguments"),
            (good + ["tap0901:NOSUCH:10.10.0.23:10.10.0.0:255.255.255.0"], "no TUN device named NOSUCH"),
            (good + ["tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0:x"], "bad TUN device description"),
            (["[::1]", "255.255.255.0", "127.0.0.1:1080", SPEC], "interface address"),
            (["10.10.0.1", "255.255.255.0", "127.0.0.1:65536", SPEC], "SOCKS server"),
        ]
        subprocess.run(["ip", "tuntap", "add", "dev", "ZRTAPX", "mode", "tap"], check=True)
        cases.append((good + ["tap0901:ZRTAPX:10.10.0.23:10.10.0.0:255.255.255.0"], "not a tun device"))
        for args, reason in cases:
            with self.subTest(args=args):
                r = self.run_bridge(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(reason, lines[0])

    def test_device_busy(self):
        first = Bridge(1)
        try:
            r = self.run_bridge("10.10.0.1", "255.255.255.0", "127.0.0.1:1", SPEC)
            self.assertEqual(r.returncode, 1)
            self.assertIn("cannot attach to ZRTAP", r.stderr)
        finally:
            rc, err = first.stop()
            self.assertEqual(rc, 1)
            self.assertEqual(err, "")


if __name__ == "__main__":
    if not os.environ.get("VEXALO_NETNS"):
        sys.exit("flows.py runs only inside bridgens.sh's namespace")
    unittest.main(verbosity=2)
