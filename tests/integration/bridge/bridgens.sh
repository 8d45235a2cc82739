#!/usr/bin/env bash
# bridgens.sh CMD...: runs CMD inside a fresh network namespace that has the
# TUN device ZRTAP (10.10.0.23/24, down until the bridge attaches) and the
# global mode's default route through 10.10.0.1 on it; nothing else but
# loopback. The namespace and everything in it go away afterwards.
set -uo pipefail
[ "$(id -u)" = 0 ] || { echo "bridgens: needs root" >&2; exit 2; }
ns="vx9f$$r$RANDOM"
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../../../scripts/lib/nsprocesses.sh"
cleanup() {
    ns_stop_processes "$ns"
    ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
ip netns add "$ns" || exit 2
ip -n "$ns" link set lo up || exit 2
ip -n "$ns" tuntap add dev ZRTAP mode tun || exit 2
ip -n "$ns" addr add 10.10.0.23/24 dev ZRTAP || exit 2
ip -n "$ns" link set ZRTAP up || exit 2
ip -n "$ns" route add default via 10.10.0.1 dev ZRTAP onlink || exit 2
export VEXALO_NETNS="$ns"
timeout --kill-after=5 "${VEXALO_NETNS_TIMEOUT:-900}" ip netns exec "$ns" "$@"
