#!/usr/bin/env bash
# Inside scripts/netns-run: headless Chromium takes its proxy settings from the
# client's PAC server (the browser-global script) and loads a page of a local
# web server through vexaloserver and the fake node. The page's name is a
# .test name: popular domains of the smart-mode lists are on Chromium's
# HTTPS-only list, which would turn the plain-HTTP page into a TLS request.
# Needs VEXALO_BUILD_DIR and VEXALO_SOURCE_DIR.
set -euo pipefail
[ -n "${VEXALO_NETNS:-}" ] || { echo "not inside netns-run" >&2; exit 1; }
source "$VEXALO_SOURCE_DIR/tests/tools/relay-lab.sh"

lab_init
lab_ca 127.0.0.1

# the destination: a local web server with a page of its own
mkdir -p "$LAB/site"
echo '<html><body><p id="marker">served-through-the-node</p></body></html>' >"$LAB/site/index.html"
/usr/bin/python3 -m http.server 18080 --bind 127.0.0.1 --directory "$LAB/site" >/dev/null 2>&1 &
LAB_PIDS[site]=$!
lab_wait_port 127.0.0.1 18080

lab_node node --listen 127.0.0.1:0 --cert "$LAB/ca/server.pem" --key "$LAB/ca/server.key" \
    --user $LAB_USER --account $LAB_ACCOUNT --token $LAB_TOKEN --dest page.test:80=127.0.0.1:18080
lab_relay 1080 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.1 "$NODE_PORT" 1080

"$VEXALO_BUILD_DIR/tests/integration/net/pacserve" >"$LAB/pacserve.out" &
LAB_PIDS[pacserve]=$!
for _ in $(seq 200); do
    grep -q '^listening ' "$LAB/pacserve.out" 2>/dev/null && break
    sleep 0.05
done
pac_port="$(awk '/^listening /{print $2}' "$LAB/pacserve.out")"
[ -n "$pac_port" ] || { echo "the PAC server did not start" >&2; exit 1; }
pac_url="http://127.0.0.1:$pac_port/browserGlobal"
# the script the browser will get: every host through the proxy
curl -sf "$pac_url" | grep -q 'SOCKS5 127.0.0.1:1080'

timeout 90 chromium --headless --no-sandbox --disable-gpu --disable-background-networking \
    --disable-component-update --disable-sync --no-first-run --user-data-dir="$LAB/profile" \
    --proxy-pac-url="$pac_url" --dump-dom http://page.test/ >"$LAB/dom.html" 2>"$LAB/chromium.err" || true

if ! grep -q 'served-through-the-node' "$LAB/dom.html"; then
    echo "the page did not arrive through the PAC script, the relay and the node" >&2
    echo "--- dom"; cat "$LAB/dom.html"
    echo "--- node log"; cat "$LAB/node.log" 2>/dev/null || true
    echo "--- chromium"; grep -v dbus "$LAB/chromium.err" | tail -20
    exit 1
fi
# the node relayed a stream to the page's name
grep -q '"dest":"page.test:80"' "$LAB/node.log"
echo "chromium (proxy script $pac_url) loaded http://page.test/:"
echo "  $(grep -o '<p id="marker">[^<]*</p>' "$LAB/dom.html")"
echo "  through vexaloserver on 127.0.0.1:1080 and the fake node on 127.0.0.1:$NODE_PORT"
