#!/usr/bin/env bash
# The global mode's data path end to end: curl and dig in the near
# namespace go through the TUN device, tunweave, vexaloserver and the fake
# node to the destinations in the far namespace.
set -euo pipefail
GP_SOURCE="${VEXALO_SOURCE_DIR:?}"
GP_BUILD="${VEXALO_BUILD_DIR:?}"
. "$GP_SOURCE/scripts/lib/globalpair.sh"
trap gp_cleanup EXIT
gp_setup
fail() { echo "FAIL: $*" >&2; exit 1; }

# The body is random, from a printed seed: VEXALO_TEST_SEED repeats a run.
seed="${VEXALO_TEST_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
echo "$(date +%T) random 64 MiB body from seed $seed"
key=$(printf '%s' "$seed" | sha256sum | cut -c1-32)
openssl enc -aes-128-ctr -nosalt -K "$key" -iv 00000000000000000000000000000000 \
    < <(head -c $((64 * 1024 * 1024)) /dev/zero) > "$GP_WORK/big.bin"
gp_start_far
mv "$GP_WORK/big.bin" "$GP_WORK/www/big.bin"
printf 'short\n' > "$GP_WORK/www/short.txt"
gp_start_near
fds=$(gp_bridge_fds)

# 64 MiB by address through the whole chain.
want=$(sha256sum "$GP_WORK/www/big.bin" | cut -d' ' -f1)
got=$(gp_near curl -sS --max-time 600 "http://$GP_HTTP/big.bin" | sha256sum | cut -d' ' -f1)
[ "$got" = "$want" ] || fail "64 MiB body: sha256 $got, expected $want"
echo "$(date +%T) ok: 64 MiB through the bridge, sha256 matches"
grep -q "$GP_HTTP" "$GP_WORK/node.log" || fail "the node's log does not show $GP_HTTP"
echo "$(date +%T) ok: the node relayed to $GP_HTTP"

# DNS through the UDP association and the relay's UDP side.
answer=$(gp_near dig +time=60 +tries=1 +short "@$GP_DNS" www.example.test A)
[ "$answer" = 198.51.100.10 ] || fail "dig answered '$answer'"
echo "$(date +%T) ok: dig through the bridge answered $answer"

# Sequential short connections leave nothing behind.
for i in $(seq 200); do
    body=$(gp_near curl -sS --max-time 60 "http://$GP_HTTP/short.txt") || fail "connection $i failed"
    [ "$body" = short ] || fail "connection $i got '$body'"
done
deadline=$((SECONDS + 60))
while [ "$(gp_bridge_fds)" != "$fds" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
[ "$(gp_bridge_fds)" = "$fds" ] || fail "bridge holds $(gp_bridge_fds) descriptors after 200 connections, $fds before"
echo "$(date +%T) ok: 200 sequential connections, the bridge is back to $fds descriptors"

# Ctrl+C ends the bridge cleanly.
kill -INT "$GP_BRIDGE_PID"
set +e
wait "$GP_BRIDGE_PID"
rc=$?
set -e
[ "$rc" = 1 ] || fail "tunweave ended with $rc after SIGINT"
[ ! -s "$GP_WORK/bridge.err" ] || fail "tunweave wrote: $(cat "$GP_WORK/bridge.err")"
echo "$(date +%T) ok: SIGINT ends tunweave with status 1 and no output"
