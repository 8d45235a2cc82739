#!/usr/bin/env bash
# Inside scripts/netns-run: loopback accepts a connection, and an address
# outside the namespace (TEST-NET-1) is unreachable at once.
set -euo pipefail
[ -n "${VEXALO_NETNS:-}" ] || { echo "not inside netns-run" >&2; exit 1; }
python3 - <<'PY'
import socket, time, errno
srv = socket.socket(); srv.bind(("127.0.0.1", 0)); srv.listen(1)
port = srv.getsockname()[1]
c = socket.create_connection(("127.0.0.1", port), timeout=2)
a, _ = srv.accept(); c.sendall(b"ping"); assert a.recv(4) == b"ping"
print("loopback ok on port", port)
t = time.monotonic()
s = socket.socket(); s.settimeout(5)
try:
    s.connect(("192.0.2.1", 80))
    raise SystemExit("192.0.2.1 was reachable")
except OSError as e:
    took = time.monotonic() - t
    assert e.errno in (errno.ENETUNREACH, errno.EHOSTUNREACH), e
    # at once: no ARP resolution (which fails only after seconds) nor a
    # time-out, with room for a busy machine
    assert took < 2.0, took
    print("192.0.2.1 unreachable after %.3f s: %s" % (took, e))
PY
# No route other than loopback exists.
if ip -4 route show | grep -q .; then echo "unexpected routes: $(ip -4 route show)" >&2; exit 1; fi
echo "isolation ok"
