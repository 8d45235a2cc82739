#!/usr/bin/env bash
# The relay's UDP side: a DNS question through SOCKS5 UDP ASSOCIATE. In a
# private namespace: the fake node, a local DNS responder and vexaloserver.
# The client asks www.example.test twice: the first answer comes through the
# node, the second (under a new id) from the relay's cache.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_NETNS:-}" ]; then
    exec "$VEXALO_SOURCE_DIR/scripts/netns-run" bash "${BASH_SOURCE[0]}"
fi
source "$VEXALO_SOURCE_DIR/tests/tools/relay-lab.sh"

lab_init
lab_ca 127.0.0.2 >/dev/null
"$VEXALO_BUILD_DIR/tests/fakes/dnsresponder/fake-dns" --listen 127.0.0.1:5353 \
    --answer www.example.test=198.51.100.10/300 >"$LAB/dns.out" & LAB_PIDS[dns]=$!
lab_node node --listen 127.0.0.2:0 --cert "$LAB/ca/server.pem" --key "$LAB/ca/server.key" \
    --user $LAB_USER --account $LAB_ACCOUNT --token $LAB_TOKEN --dest 192.0.2.53:53=127.0.0.1:5353
lab_relay 1080 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$NODE_PORT" 1080
echo "vexaloserver on 127.0.0.1:1080 (TCP and UDP); fake node on 127.0.0.2:$NODE_PORT;"
echo "the node sends datagrams for the resolver 192.0.2.53:53 to a local responder"

ask() {
    "$VEXALO_BUILD_DIR/tests/fakes/socksudpclient/socks-udp-query" --proxy 127.0.0.1:1080 \
        --server 192.0.2.53:53 --name www.example.test --id "$1"
}
frames() { grep -c '"event":"udp-frame"' "$LAB/node.log" || true; }
echo
echo "first question, id 4660 (through the node):"
echo "  $(ask 4660)"
echo "  frames that reached the node: $(frames)"
echo "the same question, id 22136 (from the relay's cache):"
echo "  $(ask 22136)"
echo "  frames that reached the node: $(frames)"
