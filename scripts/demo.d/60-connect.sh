#!/usr/bin/env bash
# Connecting: the client on a virtual display in a namespace pair
# (scripts/lib/connectlab.sh) signs in, picks the node and connects in the
# smart mode (headless Chromium fetches a page through the node), switches
# to the global mode (curl fetches a page through the TUN device and the
# bridge), disconnects, and shows that the client's routes, addresses and
# DNS are as before. Screenshots of the home page in each state go to a
# folder printed at the end. Runs in a PID namespace of its own: the client
# finds its helpers by their program names.
set -uo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_DEMO_PIDNS:-}" ]; then
    exec env VEXALO_DEMO_PIDNS=1 unshare --pid --mount-proc --kill-child -- bash "${BASH_SOURCE[0]}"
fi
. "$VEXALO_SOURCE_DIR/scripts/lib/connectlab.sh"
trap cl_cleanup EXIT
CL_SHOTS="${VEXALO_DEMO_SHOTS:-$(mktemp -d /tmp/vexalo-screenshots.XXXXXX)}"

CONNECT_X=360 CONNECT_Y=137
RING_X=360 RING_Y=64
PILL_X=360 PILL_Y=333
FIRST_ROW_Y=105
MODE_GLOBAL_X=460 MODE_Y=275
CONFIRM_X=352 CONFIRM_Y=258

fail() { echo "demo: $*" >&2; tail -n 20 "$GP_WORK/client.log" >&2; exit 1; }
connected() { cl_wait_pixel $RING_X $RING_Y FFD118 60 >/dev/null; }
idle() { cl_wait_pixel $RING_X $RING_Y E0E0E0 20 >/dev/null; }

cl_setup || fail "the lab does not start"
cl_snapshot "$GP_WORK/before"
cl_start_client || fail "no login page"
cl_sign_in || fail "not signed in"
cl_shot home-idle
echo "signed in; the node list has the lab's node"

cl_click $PILL_X $PILL_Y
sleep 0.5
cl_shot home-node-panel
cl_click $PILL_X $FIRST_ROW_Y
connected || fail "smart mode: not connected"
cl_shot home-smart-connected
page="$(cl_chromium http://page.test/)"
[[ "$page" == *served-through-the-node* ]] || fail "Chromium did not get the page"
echo "smart mode: Chromium fetched http://page.test/ through the node"

# the global mode: the mode switch ends the smart-mode connection; the
# notice, then the connection through the TUN device
cl_click $MODE_GLOBAL_X $MODE_Y
sleep 0.3
idle || fail "the smart-mode connection did not end"
cl_click $CONNECT_X $CONNECT_Y
sleep 1
cl_shot home-global-notice
cl_click $CONFIRM_X $CONFIRM_Y
connected || fail "global mode: not connected"
cl_shot home-global-connected
cl_near curl -sS --max-time 10 "http://$CL_HTTP/" | grep -q served-through-the-node \
    || fail "curl did not get the page through the TUN device"
echo "global mode: curl fetched http://$CL_HTTP/ through the TUN device; the client's routes:"
cl_near ip -4 route show | sed 's/^/    /'

cl_click $CONNECT_X $CONNECT_Y
idle || fail "not disconnected"
cl_shot home-disconnected
for _ in $(seq 50); do
    cl_snapshot "$GP_WORK/after"
    cmp -s "$GP_WORK/before" "$GP_WORK/after" && break
    sleep 0.1
done
diff -u "$GP_WORK/before" "$GP_WORK/after" || fail "the network is not as it was"
echo "disconnected: routes, addresses and DNS as before"
echo "streams the node relayed:"
python3 - "$GP_WORK/node.log" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    try:
        event = json.loads(line)
    except ValueError:
        continue
    if event.get("dest"):
        print("    %s (%s bytes to the client)" % (event["dest"], event.get("toClient", "?")))
PY
cl_stop_client
echo "screenshots: $CL_SHOTS"
