#!/usr/bin/env bash
# The PAC server: what a browser gets from it, what it refuses, and a headless
# Chromium that takes its proxy from it and loads a page through the relay and
# a (fake) node. Everything runs in a private network namespace.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_NETNS:-}" ]; then
    exec "$VEXALO_SOURCE_DIR/scripts/netns-run" bash "${BASH_SOURCE[0]}"
fi
work="$(mktemp -d)"
"$VEXALO_BUILD_DIR/tests/integration/net/pacserve" >"$work/out" &
pid=$!
trap 'kill $pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 200); do grep -q '^listening ' "$work/out" && break; sleep 0.05; done
port="$(awk '/^listening /{print $2}' "$work/out")"
echo "PAC server on 127.0.0.1:$port"

echo
echo "\$ curl -i http://127.0.0.1:$port/pac   (first lines)"
curl -sS -i "http://127.0.0.1:$port/pac" -o "$work/pac"
head -n 12 "$work/pac"
echo "..."
echo
echo "\$ curl -s http://127.0.0.1:$port/browserGlobal | grep -A2 FindProxyForURL"
curl -sS "http://127.0.0.1:$port/browserGlobal" -o "$work/global"
grep -A2 'function FindProxyForURL' "$work/global"
echo
echo "\$ curl http://localhost:$port/pac   (names another host: closed without an answer)"
curl -sS "http://localhost:$port/pac" -o /dev/null -w 'received %{size_download} bytes\n' 2>&1 || true
echo
"$VEXALO_SOURCE_DIR/tests/integration/net/chromium-pac.sh"
