# Sourced by the connecting test, its demo and the connect benchmark: the
# client in a namespace pair laid out as a machine before it connects.
#
#   near ("client", GP_NEAR)                 far ("internet", GP_FAR)
#   vnear 192.0.2.1/24                       vfar 192.0.2.2/24 (the node),
#   default via 192.0.2.254                       192.0.2.254/24 (the gateway)
#   vexalo, vexaloserver, tunweave           fake node 192.0.2.2:8443
#   (Xvfb, Chromium, curl)                   fake backend 198.51.100.20:18000
#                                            web server 127.0.0.1:8080
#                                            DNS responder 127.0.0.1:5353
#
# The node maps page.test:80 and other.test:80 and 203.0.113.80:80 to the
# web server, 198.51.100.53:53 to the DNS responder and the backend's address
# to the backend: in the global mode the client's own backend requests go
# through the node too. The backend's smart-mode PAC script sends page.test
# through the proxy and everything else direct. Nothing has an uplink.
#
# Needs VEXALO_BUILD_DIR and VEXALO_SOURCE_DIR; root.
#   cl_setup                 the pair, the far side, the client's profile
#   cl_snapshot FILE         the near side's routes, IPv4 addresses and DNS
#   cl_start_client [CMD..]  vexalo on a new virtual display (CMD: a prefix
#                            such as setpriv); its pid in CL_CLIENT_PID
#   cl_sign_in               types the demo account into the login page
#   cl_click X Y             a click in the window
#   cl_wait_pixel X Y RRGGBB SECONDS
#   cl_shot NAME             a screenshot of the window into $CL_SHOTS
#   cl_chromium URL          headless Chromium with the desktop's proxy
#                            setting; prints the page
#   cl_near CMD...           a command on the client's side
CL_BACKEND=198.51.100.20
CL_BACKEND_PORT=18000
CL_NODE=192.0.2.2
CL_HTTP=203.0.113.80
CL_DNS=198.51.100.53
CL_HASH_KEY=NodeHashKey-16ch
CL_HASH_IV=nodeHashIv-16chr
CL_CLIENT_PID=
CL_DISPLAY_PID=

GP_SOURCE="${VEXALO_SOURCE_DIR:?}"
GP_BUILD="${VEXALO_BUILD_DIR:?}"
. "$GP_SOURCE/scripts/lib/globalpair.sh"
# the demo account's identity (tests/fakes/backend/account-routes.json)
GP_USER=1001
GP_ACCOUNT=1
GP_TOKEN=0123456789abcdef0123456789abcdef
GP_HTTP=$CL_HTTP
GP_DNS=$CL_DNS
# Other destinations (a browser's own background requests) reach the web
# server as well: refused, they would make a browser take the proxy for
# broken and go direct.
GP_NODE_ARGS=(--dest page.test:80=127.0.0.1:8080 --dest other.test:80=127.0.0.1:8080
              --dest "$CL_BACKEND:$CL_BACKEND_PORT=$CL_BACKEND:$CL_BACKEND_PORT"
              --dest '*:80=127.0.0.1:8080' --dest '*:443=127.0.0.1:8080')

cl_near() { ip netns exec "$GP_NEAR" "$@"; }
cl_far() { ip netns exec "$GP_FAR" "$@"; }

cl_cleanup() {
    cl_stop_client
    [ -n "$CL_DISPLAY_PID" ] && kill "$CL_DISPLAY_PID" 2>/dev/null
    gp_cleanup
}

cl_hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }

# A node hash as the backend sends it: AES-128-CBC under the test key.
cl_hash() {
    printf '%s' "$1" | openssl enc -aes-128-cbc -K "$(cl_hex "$CL_HASH_KEY")" -iv "$(cl_hex "$CL_HASH_IV")" \
        -base64 -A
}

# The backend's answers: the demo account, a node in the node changes and
# in the recommended group, its address, and the smart-mode script.
cl_routes() {
    cat > "$GP_WORK/smart.pac" <<'PAC'
function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, "page.test"))
        return "SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080";
    return "DIRECT";
}
PAC
    python3 - "$GP_SOURCE/tests/fakes/backend/account-routes.json" "$GP_WORK/routes.json" \
        "$(cl_hash "$CL_NODE:8443")" "$GP_WORK/smart.pac" <<'PY'
import json, sys
routes = json.load(open(sys.argv[1]))
node_hash, pac = sys.argv[3], sys.argv[4]
ok = lambda data: {"json": {"errorCode": 0, "msg": "", "data": data}}
routes["POST /api/baseConfig"]["json"]["data"]["pac_version"] = "2"
routes["GET /pac.pac"] = {"file": pac}
routes["POST /api/node/modifyNodeData/hash2"] = ok({
    "timestamp": 1706340000, "countrys": {},
    "nodes": {"delete_nodes": [], "create_nodes": [{
        "id": 900, "country_id": 1, "name": "本地节点", "info": "测试线路", "name_en": "Local node",
        "info_en": "test line", "hash": node_hash, "node_class": 1, "country_zh": "美国",
        "country_sort": 2, "sort": 0, "only_recharge_show": 0}]}})
routes["POST /api/node/dynamicNodeData/hash2"] = ok({"free_nodes": [], "stop_time": 0, "limit_hour": 0})
routes["POST /api/node/sortNode"] = ok([{"id": 900, "grade": 4}])
routes["POST /api/node/getHash"] = ok({"hash": node_hash})
json.dump(routes, open(sys.argv[2], "w"), ensure_ascii=False)
PY
}

cl_setup() {
    gp_setup_plain || return 1
    # the far side is the gateway, and holds the addresses of the internet
    gp_must ip -n "$GP_FAR" addr add 192.0.2.254/24 dev vfar || return 1
    gp_must ip -n "$GP_FAR" addr add "$CL_BACKEND/32" dev lo || return 1
    gp_must ip -n "$GP_NEAR" route add default via 192.0.2.254 dev vnear || return 1
    gp_start_far || return 1
    printf '<html><body><p id="marker">served-through-the-node</p></body></html>\n' > "$GP_WORK/www/index.html"
    cl_routes || return 1
    ip netns exec "$GP_FAR" python3 "$GP_SOURCE/tests/fakes/backend/fakebackend.py" --routes "$GP_WORK/routes.json" \
        --record "$GP_WORK/backend.jsonl" --host "$CL_BACKEND" --port "$CL_BACKEND_PORT" >"$GP_WORK/backend.out" 2>&1 &
    GP_PIDS+=($!)
    gp_wait 1200 grep -q '^READY ' "$GP_WORK/backend.out" || return 1

    # the client's profile: settings that name the lab's peers only
    export HOME="$GP_WORK/home"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$GP_WORK/run" GSETTINGS_BACKEND=keyfile
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
    printf '# the client side resolver\nnameserver 192.0.2.254\n' > "$GP_WORK/resolv.conf"
    cat > "$GP_WORK/settings.ini" <<INI
[client]
dohBase=https://127.0.0.1:9/resolve?name=
helpUrl=http://127.0.0.1:9/help
nodeHashKey=$CL_HASH_KEY
nodeHashIv=$CL_HASH_IV
; a relay of the sanitizer build on a loaded machine starts slowly
relayStartTimeoutMs=30000
[tls]
caBundle=$GP_WORK/ca/ca.pem
[systemTools]
dnsBackend=resolvconf
resolvConf=$GP_WORK/resolv.conf
adapterDnsServers=$CL_DNS
INI
    export VEXALO_SETTINGS="$GP_WORK/settings.ini"
    cl_near "$GP_BUILD/tests/support/stage-backend" "http://$CL_BACKEND:$CL_BACKEND_PORT" >/dev/null || return 1
    CL_SHOTS="${CL_SHOTS:-$GP_WORK/shots}"
    mkdir -p "$CL_SHOTS"
}

# What the global mode may change on the client's side, and must give back.
cl_snapshot() {
    {
        echo "# routes"
        cl_near ip -4 route show table all
        echo "# addresses"
        cl_near ip -4 -o addr show | awk '{print $2, $4}'
        echo "# links up"
        # (ip may complain of the veth peer's namespace; the list is whole)
        cl_near ip -o link show up 2>/dev/null | awk -F': ' '{print $2}' | sort
        echo "# resolv.conf"
        cat "$GP_WORK/resolv.conf"
    } > "$1"
}

cl_display() {
    [ -n "$CL_DISPLAY_PID" ] && return 0
    mkdir -p "$GP_WORK/fb"
    # A display number of its own; Xvfb writes it to descriptor 3 once ready.
    . "$(dirname "${BASH_SOURCE[0]}")/xdisplay.sh"
    xdisplay_claim || return 1
    # -nolisten unix -noreset: the X servers of tests in other PID namespaces
    # cannot see that this one's lock file is live, may take the same display
    # number and replace the socket file under /tmp/.X11-unix; a server that
    # then resets (when its last client ends) loses its listeners. The abstract
    # socket alone, in this network namespace, and no reset keep it answering.
    cl_near Xvfb ":$XDISPLAY_NUMBER" -displayfd 3 -screen 0 1024x768x24 -fbdir "$GP_WORK/fb" -nolisten tcp -nolisten unix -noreset $XDISPLAY_NOLOCK \
        3>"$GP_WORK/display" 2>"$GP_WORK/xvfb.log" &
    CL_DISPLAY_PID=$!
    gp_wait 1200 grep -q '^[0-9]' "$GP_WORK/display" || return 1
    export DISPLAY=":$(head -n 1 "$GP_WORK/display")" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
    if [ -n "${ASAN_OPTIONS:-}" ]; then
        export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
    fi
    unset WAYLAND_DISPLAY
    CL_SCREEN="$GP_WORK/fb/Xvfb_screen0"
}

cl_start_client() {
    cl_display || return 1
    ip netns exec "$GP_NEAR" "$@" "$GP_BUILD/ui/vexalo" >>"$GP_WORK/client.log" 2>&1 &
    CL_CLIENT_PID=$!
    # the login button's yellow; a client that has ended says so at once
    local i
    for i in $(seq 240); do
        cl_wait_pixel 420 254 FFD118 0.5 >/dev/null && return 0
        if ! kill -0 "$CL_CLIENT_PID" 2>/dev/null; then
            wait "$CL_CLIENT_PID"
            echo "connectlab: the client ended before its login page (status $?)" >&2
            CL_CLIENT_PID=
            return 1
        fi
    done
    return 1
}

cl_stop_client() {   # cl_stop_client [SIGNAL]
    [ -n "$CL_CLIENT_PID" ] || return 0
    kill "-${1:-TERM}" "$CL_CLIENT_PID" 2>/dev/null
    wait "$CL_CLIENT_PID" 2>/dev/null
    CL_CLIENT_PID=
    return 0
}

# a display that no longer answers fails the step instead of hanging the test
cl_window() { cl_near timeout 120 xdotool search --sync --name '澜鹬加速器' | head -n 1; }

cl_click() {
    cl_near xdotool mousemove --window "$(cl_window)" "$1" "$2" click 1
    # the pointer away from the window, so that no hover shows in screenshots
    cl_near xdotool mousemove 1000 740
}

cl_wait_pixel() {
    python3 "$GP_SOURCE/scripts/lib/xwd.py" wait "$CL_SCREEN" "$@"
}

cl_shot() {
    sleep 0.3
    python3 "$GP_SOURCE/scripts/lib/xwd.py" png "$CL_SCREEN" "$CL_SHOTS/$1.png" 0 0 600 400
}

cl_sign_in() {
    local window
    window="$(cl_window)"
    # the fields keep what the last sign-in left: typed over, not after it
    cl_near xdotool mousemove --window "$window" 420 126 click 1 key ctrl+a type --delay 10 demo@vexalo.test
    cl_near xdotool mousemove --window "$window" 420 180 click 1 key ctrl+a type --delay 10 secret-123
    cl_click 420 254
    # the current tab's grey in the sidebar
    cl_wait_pixel 8 146 F6F6F6 120 >/dev/null
}

# Chromium's own background requests stay off. Each run has a profile of its
# own: a browser of an earlier run that has not quite ended would otherwise
# take the page, with its old proxy setting.
cl_chromium() {
    local profile
    profile="$(mktemp -d "$GP_WORK/chromium.XXXXXX")" || return 1
    cl_near env XDG_CURRENT_DESKTOP=GNOME timeout 90 chromium --headless --no-sandbox --disable-gpu \
        --disable-background-networking --disable-component-update --disable-sync --no-first-run \
        --disable-domain-reliability --disable-client-side-phishing-detection \
        --disable-features=OptimizationHints,OptimizationGuideModelDownloading,OptimizationHintsFetching,MediaRouter,Translate \
        --user-data-dir="$profile" --dump-dom "$1" 2>>"$GP_WORK/chromium.err"
}
