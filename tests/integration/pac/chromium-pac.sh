#!/usr/bin/env bash
# Inside scripts/netns-run: headless Chromium takes its proxy settings from the
# client's PAC server (the browser-global script) and loads a page of a local
# web server through vexaloserver and the fake node. The page's name is a
# .test name: popular domains of the smart-mode lists are on Chromium's
# HTTPS-only list, which would turn the plain-HTTP page into a TLS request.
#   chromium-pac.sh PACSERVE VEXALOSERVER FAKENODE
set -euo pipefail
[ -n "${VEXALO_NETNS:-}" ] || { echo "not inside netns-run" >&2; exit 1; }
pacserve="$1"; relay="$2"; fakenode="$3"
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# start_and_wait_port VAR CMD...: runs CMD, waits for its "listening PORT".
start_and_wait_port() {
    local var="$1"; shift
    local out="$work/$var.out"
    "$@" >"$out" 2>"$work/$var.err" &
    pids+=($!)
    for _ in $(seq 1 100); do
        if grep -q '^listening ' "$out" 2>/dev/null; then
            printf -v "$var" '%s' "$(sed -n 's/^listening \([0-9]*\).*/\1/p' "$out" | head -n1)"
            return 0
        fi
        sleep 0.1
    done
    echo "$var did not start:" >&2
    cat "$work/$var.err" >&2
    return 1
}

"$VEXALO_SOURCE_DIR/tests/tools/make-test-ca" "$work/ca" 127.0.0.1

# the destination: a local web server with a page of its own
mkdir -p "$work/site"
echo '<html><body><p id="marker">served-through-the-node</p></body></html>' >"$work/site/index.html"
/usr/bin/python3 -m http.server 18080 --bind 127.0.0.1 --directory "$work/site" >/dev/null 2>&1 &
pids+=($!)

token=00112233445566778899aabbccddeeff
start_and_wait_port node_port "$fakenode" --listen 127.0.0.1:0 --cert "$work/ca/server.pem" \
    --key "$work/ca/server.key" --user 7 --account 1 --token "$token" \
    --dest page.test:80=127.0.0.1:18080 --log "$work/node.log"
VEXALO_CA_FILE="$work/ca/ca.pem" "$relay" 1 7 "$token" 127.0.0.1 "$node_port" 1080 \
    >"$work/relay.out" 2>&1 &
pids+=($!)
start_and_wait_port pac_port "$pacserve"
for _ in $(seq 1 50); do
    (exec 3<>/dev/tcp/127.0.0.1/1080) 2>/dev/null && break
    sleep 0.1
done

# the script the browser will get: every host through the proxy
curl -sf "http://127.0.0.1:$pac_port/browserGlobal" | grep -q 'SOCKS5 127.0.0.1:1080'

timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$work/profile" \
    --proxy-pac-url="http://127.0.0.1:$pac_port/browserGlobal" \
    --dump-dom http://page.test/ >"$work/dom.html" 2>"$work/chromium.err" || true

if ! grep -q 'served-through-the-node' "$work/dom.html"; then
    echo "the page did not arrive through the PAC script, the relay and the node" >&2
    echo "--- dom"; cat "$work/dom.html"
    echo "--- node log"; cat "$work/node.log" 2>/dev/null || true
    echo "--- relay"; cat "$work/relay.out"
    echo "--- chromium"; grep -v dbus "$work/chromium.err" | tail -20
    exit 1
fi
# the node relayed a stream to the page's name
grep -q '"dest":"page.test:80"' "$work/node.log"
echo "chromium loaded http://page.test/ from 127.0.0.1:18080 via PAC port $pac_port, relay 1080, node $node_port"
