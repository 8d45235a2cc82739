# Sourced by the client's demo and benchmark: a throw-away profile, the fake
# backend answering as the demo account, and a virtual display, inside the
# current (private) network namespace. Needs VEXALO_BUILD_DIR and
# VEXALO_SOURCE_DIR; stops what it started on exit.
#   client_lab_init               work folder $CLIENT_LAB, profile, settings
#   client_lab_settings           settings that name local addresses only
#   client_lab_backend [ROUTES]   fake backend on 127.0.0.1 (the demo account and
#                                 the shop, or the routes of the file ROUTES);
#                                 its URL in BACKEND_URL
#   client_lab_display [WxHxD]    Xvfb; DISPLAY set, its screen file in SCREEN
#   client_lab_stage              the profile finds the backend at BACKEND_URL only
#   client_lab_shot NAME X Y W H  a PNG of that part of the screen
#   client_lab_wait X Y RRGGBB S  waits for a pixel; prints the seconds waited
#   client_lab_start ARGS...      starts a program; it is stopped on exit
CLIENT_LAB_PIDS=()
# Seconds a program start may take under AddressSanitizer on a loaded
# machine; the waits end as soon as the program is up.
CLIENT_LAB_START_S="${CLIENT_LAB_START_S:-60}"

client_lab_init() {
    CLIENT_LAB="$(mktemp -d "${TMPDIR:-/tmp}/vexalo-client.XXXXXX")"
    trap client_lab_cleanup EXIT
    export HOME="$CLIENT_LAB/home"
    export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
    export XDG_RUNTIME_DIR="$CLIENT_LAB/run" GSETTINGS_BACKEND=keyfile
    mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
    chmod 700 "$XDG_RUNTIME_DIR"
    client_lab_settings
}

# The client's settings: nothing but local addresses.
client_lab_settings() {
    cat > "$CLIENT_LAB/settings.ini" <<'INI'
[client]
dohBase=https://127.0.0.1:9/resolve?name=
helpUrl=http://127.0.0.1:9/help
INI
    export VEXALO_SETTINGS="$CLIENT_LAB/settings.ini"
}

client_lab_cleanup() {
    local p
    for p in "${CLIENT_LAB_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${CLIENT_LAB_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    [ -n "${CLIENT_LAB:-}" ] && rm -rf "$CLIENT_LAB"
}

client_lab_start() {
    "$@" &
    CLIENT_LAB_PIDS+=($!)
}

client_lab_backend() {
    # the demo account with the shop's packages, coupons and content
    python3 - "$VEXALO_SOURCE_DIR/tests/fakes/backend" "$CLIENT_LAB/routes.json" <<'PY'
import json, sys
routes = {}
for name in ("account-routes.json", "shop-routes.json"):
    with open(sys.argv[1] + "/" + name, encoding="utf-8") as f:
        routes.update(json.load(f))
with open(sys.argv[2], "w", encoding="utf-8") as f:
    json.dump(routes, f, ensure_ascii=False)
PY
    client_lab_start python3 "$VEXALO_SOURCE_DIR/tests/fakes/backend/fakebackend.py" \
        --routes "${1:-$CLIENT_LAB/routes.json}" \
        --record "$CLIENT_LAB/backend.jsonl" --host 127.0.0.1 --port 0 >"$CLIENT_LAB/backend.out"
    local deadline=$((SECONDS + CLIENT_LAB_START_S))
    while [ $SECONDS -lt $deadline ]; do
        if grep -q '^READY ' "$CLIENT_LAB/backend.out" 2>/dev/null; then
            BACKEND_URL="http://127.0.0.1:$(awk '/^READY /{print $2}' "$CLIENT_LAB/backend.out")"
            return 0
        fi
        sleep 0.05
    done
    echo "the fake backend did not start" >&2
    return 1
}

client_lab_display() {
    mkdir -p "$CLIENT_LAB/fb"
    # A display number of its own; Xvfb writes it to descriptor 3 once ready.
    . "$(dirname "${BASH_SOURCE[0]}")/xdisplay.sh"
    xdisplay_claim || return 1
    # -nolisten unix -noreset: the X servers of tests in other PID namespaces
    # cannot see that this one's lock file is live, may take the same display
    # number and replace the socket file under /tmp/.X11-unix; a server that
    # then resets (when its last client ends) loses its listeners. The abstract
    # socket alone, in this network namespace, and no reset keep it answering.
    Xvfb ":$XDISPLAY_NUMBER" -displayfd 3 -screen 0 "${1:-1024x768x24}" -fbdir "$CLIENT_LAB/fb" -nolisten tcp -nolisten unix -noreset $XDISPLAY_NOLOCK \
        3>"$CLIENT_LAB/display" 2>"$CLIENT_LAB/xvfb.log" &
    CLIENT_LAB_PIDS+=($!)
    local deadline=$((SECONDS + CLIENT_LAB_START_S))
    while [ $SECONDS -lt $deadline ]; do
        if grep -q '^[0-9]' "$CLIENT_LAB/display" 2>/dev/null; then break; fi
        sleep 0.05
    done
    # no session bus: libdbus would otherwise start one for the display
    export DISPLAY=":$(head -n 1 "$CLIENT_LAB/display")" QT_QPA_PLATFORM=xcb DBUS_SESSION_BUS_ADDRESS=disabled:
    [ "$DISPLAY" != ":" ] || { echo "Xvfb did not start" >&2; return 1; }
    # Under AddressSanitizer (the test build): libxkbcommon-x11 hands
    # strndup() a length beyond its string's end, which is legal but fails
    # the strict string checks.
    if [ -n "${ASAN_OPTIONS:-}" ]; then
        export ASAN_OPTIONS="$ASAN_OPTIONS:strict_string_checks=0"
    fi
    SCREEN="$CLIENT_LAB/fb/Xvfb_screen0"
    unset WAYLAND_DISPLAY
}

client_lab_stage() {
    "$VEXALO_BUILD_DIR/tests/support/stage-backend" "$BACKEND_URL" >/dev/null
}

client_lab_shot() {
    python3 "$VEXALO_SOURCE_DIR/scripts/lib/xwd.py" png "$SCREEN" "$@"
}

client_lab_wait() {
    python3 "$VEXALO_SOURCE_DIR/scripts/lib/xwd.py" wait "$SCREEN" "$@"
}
