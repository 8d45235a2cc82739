#!/usr/bin/env bash
# Demo: a DNS question through the relay's SOCKS5 UDP side. In a private
# namespace: the fake node, a local DNS responder and vexaloserver; the
# client asks www.example.test twice: the first answer comes through the node,
# the second from the relay's cache.
set -euo pipefail
src="${VEXALO_SOURCE_DIR:?}"
build="${VEXALO_BUILD_DIR:?}"
exec "$src/scripts/netns-run" bash -s "$src" "$build" <<'INNER'
set -euo pipefail
src="$1"; build="$2"
work="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
token=00112233445566778899aabbccddeeff

"$src/tests/tools/make-test-ca" "$work" 127.0.0.2 >/dev/null
"$build/tests/fakes/dnsresponder/fake-dns" --listen 127.0.0.1:5353 \
    --answer www.example.test=198.51.100.10/300 > "$work/dns.out" &
pids+=($!)
"$build/tests/fakes/node/fakenode" --listen 127.0.0.2:8443 --cert "$work/server.pem" --key "$work/server.key" \
    --user 52013 --account 1 --token "$token" --log "$work/node.log" \
    --dest 192.0.2.53:53=127.0.0.1:5353 > "$work/node.out" &
pids+=($!)
VEXALO_CA_FILE="$work/ca.pem" "$build/server/vexaloserver" 1 52013 "$token" 127.0.0.2 8443 1080 &
pids+=($!)
for _ in $(seq 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/1080) 2>/dev/null && grep -q ready "$work/dns.out" \
        && grep -q listening "$work/node.out"; then break; fi
    sleep 0.05
done

ask() {
    "$build/tests/fakes/socksudpclient/socks-udp-query" --proxy 127.0.0.1:1080 \
        --server 192.0.2.53:53 --name www.example.test --id "$1"
}
frames() { grep -c '"event":"udp-frame"' "$work/node.log" || true; }
echo "vexaloserver listens on 127.0.0.1:1080 (TCP and UDP); node at 127.0.0.2:8443"
echo "first question (through the node):"
echo "  $(ask 4660)"
echo "  frames that reached the node: $(frames)"
echo "same question, new id (from the relay's cache):"
echo "  $(ask 22136)"
echo "  frames that reached the node: $(frames)"
INNER
