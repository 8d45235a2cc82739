#!/usr/bin/env bash
# The real client (vexalo under Xvfb, with the relay and the bridge it
# carries) in a namespace pair (scripts/lib/connectlab.sh), driven through
# its window as a person would: sign in, pick the node, connect and
# disconnect in each mode. Each connection fetches a page through the fake
# node (headless Chromium through the desktop's proxy setting in the smart
# and browser-global modes; curl and dig through the TUN device in the
# global mode), and after each one the client's routes, addresses, links
# and resolver file are what they were before. Also: the bridge killed while
# connected (started again, still working), the client killed with kill -9
# while connected and started again (its start-up undoes what the global
# mode left), and a client without network-administration rights (the
# global mode refuses and changes nothing).
#
# Runs in a PID namespace of its own (pidns-run): the client stops the relay
# by its program name. Needs root, VEXALO_BUILD_DIR and VEXALO_SOURCE_DIR.
set -uo pipefail
. "${VEXALO_SOURCE_DIR:?}/scripts/lib/connectlab.sh"

CONNECT_X=360 CONNECT_Y=137   # the connect button
RING_X=360 RING_Y=64          # a point of its ring: yellow once connected
PILL_X=360 PILL_Y=333         # the current node
FIRST_ROW_Y=105               # the first node of the expanded group
MODE_Y=275 MODE_X=(260 360 460)
CONFIRM_X=352 CONFIRM_Y=258   # the global-mode notice's "确认"
# What the window shows once it has taken a step (pixels away from texts):
PANEL_X=360 PANEL_Y=42        # the node panel's grey between its header and list
ROW_X=525 ROW_Y=92            # the first node row, not the current node
MODE_SHOWN_X=(225 325 425) MODE_SHOWN_Y=262   # the chosen mode's button
NOTICE_X=320                  # the notice's yellow "确认" button, at CONFIRM_Y
# Limits for a busy machine under the sanitizers; each wait ends as soon as
# the window shows the state.
WAIT=120

step() { echo "== $*"; }
fail() {
    echo "FAIL: $*" >&2
    cl_shot failure 2>/dev/null
    echo "--- client log (last lines)" >&2
    tail -n 40 "$GP_WORK/client.log" >&2
    echo "--- node log (last lines)" >&2
    tail -n 5 "$GP_WORK/node.log" >&2
    echo "--- chromium (last lines)" >&2
    grep -v -i dbus "$GP_WORK/chromium.err" 2>/dev/null | tail -n 10 >&2
    exit 1
}
trap cl_cleanup EXIT

connected() { cl_wait_pixel $RING_X $RING_Y FFD118 "${1:-$WAIT}" >/dev/null; }
idle() { cl_wait_pixel $RING_X $RING_Y E0E0E0 $WAIT >/dev/null; }
# the node panel open with its first group's rows
node_panel() { cl_wait_pixel $PANEL_X $PANEL_Y F6F6F6 $WAIT >/dev/null && cl_wait_pixel $ROW_X $ROW_Y FAFAFA $WAIT >/dev/null; }
# the notice before the global mode changes the network
global_notice() { cl_wait_pixel $NOTICE_X $CONFIRM_Y FFD118 $WAIT >/dev/null; }
# how many streams to DEST the node has written down
node_streams() { grep -c "\"dest\":\"$1\"" "$GP_WORK/node.log"; }
helpers() { cl_near pgrep -f -l 'tunweave\.exe|vexaloserver\.exe'; }
# The node writes a stream down when it closes: a moment after the page.
node_saw() {   # node_saw DEST [TRIES]
    local i
    for i in $(seq "${2:-$((WAIT * 10))}"); do
        grep -q "\"dest\":\"$1\"" "$GP_WORK/node.log" && return 0
        sleep 0.1
    done
    return 1
}
# The unwinder that a helper's allocations take (sanitizer builds): the
# fast one. The client's own leak stacks need the slow one, which the test
# gives the client alone (VEXALO_CLIENT_ASAN_OPTIONS); under it, the relay's
# start took tens of seconds. "none" without AddressSanitizer.
fast_unwinder() {   # fast_unwinder PID NAME
    local value
    value="$("$VEXALO_SOURCE_DIR/tests/tools/sanitizer-flag" "$1" fast_unwind_on_malloc)" \
        || fail "$2: its sanitizer options cannot be read"
    case "$value" in
        true|none) ;;
        *) fail "$2 records its allocations with the slow unwinder (fast_unwind_on_malloc=$value)" ;;
    esac
}
# Whether Chromium got the page (read whole: a browser cut off mid-page may
# linger).
page_through_chromium() { local page; page="$(cl_chromium "$1")"; [[ "$page" == *served-through-the-node* ]]; }
disconnect() {
    cl_click $CONNECT_X $CONNECT_Y
    idle || fail "$1: the button does not show the disconnected state"
}
# The network as before, and none of the client's helpers running.
same_as_before() {
    local i
    for i in $(seq $((WAIT * 10))); do
        cl_snapshot "$GP_WORK/after"
        if cmp -s "$GP_WORK/before" "$GP_WORK/after" && ! helpers >/dev/null; then
            return 0
        fi
        sleep 0.1
    done
    diff -u "$GP_WORK/before" "$GP_WORK/after" >&2
    helpers >&2
    fail "$1: the network is not as it was"
}
choose_mode() {
    cl_click "${MODE_X[$1]}" $MODE_Y
    cl_wait_pixel "${MODE_SHOWN_X[$1]}" $MODE_SHOWN_Y FFF6D1 $WAIT >/dev/null || fail "mode $1 is not shown as chosen"
}
# waits for a line of the client's log
client_said() {
    local i
    for i in $(seq $((WAIT * 10))); do
        grep -q "$1" "$GP_WORK/client.log" && return 0
        sleep 0.1
    done
    return 1
}

[ -n "${VEXALO_OUTER_PIDNS:-}" ] && [ "$(stat -L -c %i /proc/self/ns/pid)" != "$VEXALO_OUTER_PIDNS" ] \
    || { echo "runs only in a PID namespace of its own (pidns-run)" >&2; exit 1; }

cl_setup || fail "the lab does not start"
cl_snapshot "$GP_WORK/before"

step "smart mode"
cl_start_client || fail "no login page"
cl_sign_in || fail "not signed in"
cl_click $PILL_X $PILL_Y
node_panel || fail "smart mode: the node panel does not open"
cl_shot node-panel
cl_click $PILL_X $FIRST_ROW_Y
connected || fail "smart mode: not connected"
cl_shot smart-connected
relay="$(helpers | awk '/vexaloserver/ {print $1; exit}')"
[ -n "$relay" ] || fail "smart mode: no relay runs"
fast_unwinder "$relay" "the relay"
if [ -n "${ASAN_OPTIONS:-}" ]; then
    # read whole first: grep -q ends at its first match, and the writer's
    # broken pipe would fail the pipeline
    client_env="$(tr '\0' '\n' < "/proc/$CL_CLIENT_PID/environ")"
    client_symbols="$(nm -D "$GP_BUILD/ui/vexalo")"
    grep -q '^VEXALO_CLIENT_ASAN_OPTIONS=.*fast_unwind_on_malloc=0' <<<"$client_env" \
        && grep -q ' T __asan_default_options$' <<<"$client_symbols" \
        || fail "the client's leak stacks do not get the slow unwinder"
fi
page_through_chromium http://page.test/ \
    || fail "smart mode: Chromium did not get the page through the node"
node_saw page.test:80 || fail "smart mode: the node relayed no stream to page.test"
# a host the smart script leaves direct: not through the node (once a page
# fetched afterwards through the node is written down, a stream of the
# browser before would have been too)
page_through_chromium http://other.test/ && fail "smart mode: other.test went through the node"
through=$(node_streams page.test:80)
page_through_chromium http://page.test/ || fail "smart mode: Chromium did not get the page again"
for _ in $(seq $((WAIT * 10))); do
    [ "$(node_streams page.test:80)" -gt "$through" ] && break
    sleep 0.1
done
[ "$(node_streams page.test:80)" -gt "$through" ] || fail "smart mode: the node did not write down the second page"
[ "$(node_streams other.test:80)" -eq 0 ] || fail "smart mode: the node relayed other.test"
disconnect "smart mode"
same_as_before "smart mode"

step "browser-global mode"
choose_mode 1
cl_click $CONNECT_X $CONNECT_Y
connected || fail "browser-global mode: not connected"
cl_shot browser-global-connected
page_through_chromium http://other.test/ \
    || fail "browser-global mode: Chromium did not get the page through the node"
node_saw other.test:80 || fail "browser-global mode: the node relayed no stream to other.test"
disconnect "browser-global mode"
same_as_before "browser-global mode"

step "global mode"
choose_mode 2
cl_click $CONNECT_X $CONNECT_Y
global_notice || fail "global mode: no notice"
cl_shot global-notice
cl_click $CONFIRM_X $CONFIRM_Y
connected || fail "global mode: not connected"
cl_shot global-connected
fast_unwinder "$(helpers | awk '/tunweave/ {print $1; exit}')" "the bridge"
cl_near curl -sS --max-time 60 "http://$CL_HTTP/" | grep -q served-through-the-node \
    || fail "global mode: curl did not get the page through the TUN device"
node_saw "$CL_HTTP:80" || fail "global mode: the node relayed no stream to $CL_HTTP"
[ "$(cl_near dig +short +time=20 +tries=3 "@$CL_DNS" www.example.test A)" = 198.51.100.10 ] \
    || fail "global mode: no DNS answer through the TUN device"
grep -q "^nameserver $CL_DNS" "$GP_WORK/resolv.conf" || fail "global mode: the device's DNS server is not set"
disconnect "global mode"
same_as_before "global mode"

step "global mode: the bridge killed while connected"
cl_click $CONNECT_X $CONNECT_Y
connected || fail "global mode again: not connected"
bridge="$(cl_near pgrep -f 'tunweave\.exe' | head -n 1)"
[ -n "$bridge" ] || fail "no bridge runs"
kill -9 "$bridge"
restarted=
for _ in $(seq $((WAIT * 10))); do
    restarted="$(cl_near pgrep -f 'tunweave\.exe' | head -n 1)"
    [ -n "$restarted" ] && [ "$restarted" != "$bridge" ] && break
    sleep 0.1
done
[ -n "$restarted" ] && [ "$restarted" != "$bridge" ] || fail "the bridge was not started again"
cl_near curl -sS --max-time 60 "http://$CL_HTTP/" | grep -q served-through-the-node \
    || fail "no page through the bridge started again"
disconnect "bridge killed"
same_as_before "bridge killed"

step "global mode: the client killed while connected"
cl_click $CONNECT_X $CONNECT_Y
connected || fail "global mode before the kill: not connected"
cl_stop_client KILL
cl_snapshot "$GP_WORK/left"
cmp -s "$GP_WORK/before" "$GP_WORK/left" && fail "the killed client left nothing to repair (the test proves nothing)"
cl_start_client || fail "no login page after the kill"
same_as_before "start after the kill"
cl_shot restarted
cl_stop_client

step "global mode without network-administration rights"
cl_start_client setpriv --bounding-set=-net_admin || fail "no login page (without rights)"
cl_sign_in || fail "not signed in (without rights)"
choose_mode 2
cl_click $CONNECT_X $CONNECT_Y   # no node yet: the node panel
node_panel || fail "without rights: the node panel does not open"
cl_click $PILL_X $FIRST_ROW_Y
global_notice || fail "without rights: no notice"
cl_click $CONFIRM_X $CONFIRM_Y
client_said "global mode: not started, nothing changed" || fail "without rights: the global mode did not end"
grep -q "no network-administration rights" "$GP_WORK/client.log" || fail "the global mode did not refuse"
cl_shot no-rights
idle || fail "without rights: the button does not show the disconnected state"
same_as_before "without rights"
cl_stop_client

echo "connecting: every mode connected, fetched through the node and left the network as it was"
