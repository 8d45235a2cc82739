# Sourced by the bridge's end-to-end test, demo and benchmark: a pair of
# private network namespaces joined by a veth link, laid out as the global
# mode leaves a machine.
#
#   near (GP_NEAR)                               far (GP_FAR)
#   ZRTAP 10.10.0.23/24, default via 10.10.0.1   veth 192.0.2.2/24
#   veth 192.0.2.1/24, host route to the node    fake node 192.0.2.2:8443
#   vexaloserver 127.0.0.1:1080                  HTTP 127.0.0.1:8080
#   tunweave                                     DNS  127.0.0.1:5353
#
# The node maps 203.0.113.80:80 to the HTTP server and 198.51.100.53:53 to
# the DNS responder; nothing has an uplink.
#
# Needs GP_SOURCE and GP_BUILD; sets GP_NEAR, GP_FAR, GP_WORK and the pids.
GP_TOKEN=00112233445566778899aabbccddeeff
GP_USER=52013
GP_ACCOUNT=1
GP_HTTP=203.0.113.80
GP_DNS=198.51.100.53
GP_PIDS=()
GP_NODE_ARGS=()   # more options for the fake node (extra --dest maps)
GP_CA_NAMES=      # more addresses the node's certificate names
# GP_NODE_PROGRAM: another node than the fake node (the benchmark's fastnode)

# Background processes are started with "ip netns exec" itself (not through
# these functions), so that $! is the program and signals reach it.
gp_near() { ip netns exec "$GP_NEAR" "$@"; }
gp_far() { ip netns exec "$GP_FAR" "$@"; }

. "$(dirname "${BASH_SOURCE[0]}")/nsprocesses.sh"

gp_cleanup() {
    local ns
    exec 2>/dev/null   # the shell's notes about the processes it ends
    ns_stop_processes ${GP_NEAR:-} ${GP_FAR:-}
    for ns in "${GP_NEAR:-}" "${GP_FAR:-}"; do
        [ -n "$ns" ] && ip netns del "$ns" 2>/dev/null
    done
    wait 2>/dev/null
    [ -n "${GP_WORK:-}" ] && rm -rf "$GP_WORK"
    return 0
}

# gp_must CMD...: one step of the set-up; its failure ends the set-up.
gp_must() {
    "$@" && return 0
    echo "globalpair: set-up failed: $*" >&2
    return 1
}

# The two namespaces and their link, nothing more.
gp_setup_plain() {
    [ "$(id -u)" = 0 ] || { echo "needs root (ip netns)" >&2; return 1; }
    local suffix="$$r$RANDOM"
    GP_NEAR="vx9n$suffix"
    GP_FAR="vx9f$suffix"
    GP_WORK="$(mktemp -d)" || return 1
    gp_must ip netns add "$GP_NEAR" || return 1
    gp_must ip netns add "$GP_FAR" || return 1
    gp_must ip -n "$GP_NEAR" link set lo up || return 1
    gp_must ip -n "$GP_FAR" link set lo up || return 1
    # Made inside the namespaces, so no name is ever taken on the host.
    gp_must ip -n "$GP_NEAR" link add vnear type veth peer name vfar netns "$GP_FAR" || return 1
    gp_must ip -n "$GP_NEAR" addr add 192.0.2.1/24 dev vnear || return 1
    gp_must ip -n "$GP_FAR" addr add 192.0.2.2/24 dev vfar || return 1
    gp_must ip -n "$GP_NEAR" link set vnear up || return 1
    gp_must ip -n "$GP_FAR" link set vfar up || return 1
}

gp_setup() {
    gp_setup_plain || return 1
    gp_must ip -n "$GP_NEAR" tuntap add dev ZRTAP mode tun || return 1
    gp_must ip -n "$GP_NEAR" addr add 10.10.0.23/24 dev ZRTAP || return 1
    gp_must ip -n "$GP_NEAR" link set ZRTAP up || return 1
    # The global mode's routes: the node stays on the physical link, the
    # rest goes to the bridge.
    gp_must ip -n "$GP_NEAR" route add 192.0.2.2/32 dev vnear || return 1
    gp_must ip -n "$GP_NEAR" route add default via 10.10.0.1 dev ZRTAP onlink || return 1
}

# gp_wait TRIES CMD...: until CMD succeeds, tried every 0.05 s; gives up
# after TRIES tries, but never before GP_LOADED_S seconds (60), what a
# program start under AddressSanitizer on a loaded machine may take.
gp_wait() {
    local tries="$1"; shift
    local i=0 deadline=$((SECONDS + ${GP_LOADED_S:-60}))
    while :; do
        "$@" >/dev/null 2>&1 && return 0
        i=$((i + 1))
        [ "$i" -lt "$tries" ] || [ $SECONDS -lt $deadline ] || break
        sleep 0.05
    done
    echo "timed out waiting for: $*" >&2
    return 1
}

# The far side: fake node, HTTP server with the files in $GP_WORK/www, DNS.
gp_start_far() {
    gp_must "$GP_SOURCE/tests/tools/make-test-ca" "$GP_WORK/ca" 192.0.2.2 ${GP_CA_NAMES:-} >/dev/null || return 1
    gp_must mkdir -p "$GP_WORK/www" || return 1
    ip netns exec "$GP_FAR" python3 -m http.server --bind 127.0.0.1 --directory "$GP_WORK/www" 8080 \
        >"$GP_WORK/http.log" 2>&1 &
    GP_PIDS+=($!)
    ip netns exec "$GP_FAR" "$GP_BUILD/tests/fakes/dnsresponder/fake-dns" --listen 127.0.0.1:5353 \
        --answer www.example.test=198.51.100.10/300 >"$GP_WORK/dns.out" 2>&1 &
    GP_PIDS+=($!)
    ip netns exec "$GP_FAR" "${GP_NODE_PROGRAM:-$GP_BUILD/tests/fakes/node/fakenode}" --listen 192.0.2.2:8443 \
        --cert "$GP_WORK/ca/server.pem" --key "$GP_WORK/ca/server.key" \
        --user "$GP_USER" --account "$GP_ACCOUNT" --token "$GP_TOKEN" --log "$GP_WORK/node.log" \
        --dest "$GP_HTTP:80=127.0.0.1:8080" --dest "$GP_DNS:53=127.0.0.1:5353" "${GP_NODE_ARGS[@]}" \
        >"$GP_WORK/node.out" 2>&1 &
    GP_PIDS+=($!)
    gp_wait 1200 gp_far bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080' || return 1
    gp_wait 1200 gp_far bash -c 'exec 3<>/dev/tcp/192.0.2.2/8443' || return 1
}

# The near side: vexaloserver, then tunweave with the client's four arguments.
gp_start_near() {
    ip netns exec "$GP_NEAR" env VEXALO_CA_FILE="$GP_WORK/ca/ca.pem" "$GP_BUILD/server/vexaloserver" \
        "$GP_ACCOUNT" "$GP_USER" "$GP_TOKEN" 192.0.2.2 8443 1080 >"$GP_WORK/relay.out" 2>&1 &
    GP_RELAY_PID=$!
    GP_PIDS+=($GP_RELAY_PID)
    gp_wait 200 gp_near bash -c 'exec 3<>/dev/tcp/127.0.0.1/1080' || return 1
    gp_start_bridge
}

gp_start_bridge() {   # GP_BRIDGE: another tunweave than the build's
    ip netns exec "$GP_NEAR" "${GP_BRIDGE:-$GP_BUILD/bridge/tunweave}" 10.10.0.1 255.255.255.0 127.0.0.1:1080 \
        tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0 2>"$GP_WORK/bridge.err" &
    GP_BRIDGE_PID=$!
    GP_PIDS+=($GP_BRIDGE_PID)
    gp_wait 200 gp_near ping -c1 -W1 10.10.0.1 || return 1
}

gp_bridge_fds() { ls "/proc/$GP_BRIDGE_PID/fd" | wc -l; }
