#!/usr/bin/env bash
# The real client in the connecting lab (scripts/lib/connectlab.sh), killed
# with kill -9, together with its helpers, at each step of the global
# mode's set-up and tear-down, then started again: its start-up repair must
# give back the network exactly as it was every time.
#
# The kill comes from the client's own `ip`: a wrapper first in the client's
# PATH runs the real ip, except when armed with a journal size; the first
# run that finds the global mode's journal at that size kills the client and
# its helpers instead. Set-up: right after the journal gains its first
# address, link, program, route and DNS entry. Tear-down: right after the
# programs, a route, the DNS servers and the link have gone from it.
#
# Runs in a PID namespace of its own (pidns-run): the wrapper finds the
# helpers by program name. Needs root, VEXALO_BUILD_DIR and
# VEXALO_SOURCE_DIR.
set -uo pipefail
. "${VEXALO_SOURCE_DIR:?}/scripts/lib/connectlab.sh"

CONNECT_X=360 CONNECT_Y=137   # the connect button
RING_X=360 RING_Y=64          # a point of its ring: yellow once connected
PILL_X=360 FIRST_ROW_Y=105    # the first node of the node panel
MODE_X=460 MODE_Y=275         # the global mode
CONFIRM_X=352 CONFIRM_Y=258   # the global-mode notice's "确认"
# What the window shows once it has taken a step (pixels away from texts):
PANEL_X=360 PANEL_Y=42        # the node panel's grey between its header and list
ROW_X=525 ROW_Y=92            # the first node row, not the current node
MODE_SHOWN_X=425 MODE_SHOWN_Y=262   # the global mode's button, chosen
NOTICE_X=320                  # the notice's yellow "确认" button, at CONFIRM_Y
# Limit for each wait on a busy machine under the sanitizers; a wait ends as
# soon as the window shows the state.
WAIT=120
ENTRIES_CONNECTED=8           # address, link, bridge, host route, DNS, two half routes, relay

step() { echo "== ${SECONDS}s: $*"; }
fail() {
    echo "FAIL: $*" >&2
    cl_shot failure 2>/dev/null
    echo "--- client log (last lines)" >&2
    tail -n 40 "$GP_WORK/client.log" >&2
    [ -f "$JOURNAL" ] && { echo "--- journal" >&2; cat "$JOURNAL" >&2; }
    exit 1
}
trap cl_cleanup EXIT

[ -n "${VEXALO_OUTER_PIDNS:-}" ] && [ "$(stat -L -c %i /proc/self/ns/pid)" != "$VEXALO_OUTER_PIDNS" ] \
    || { echo "runs only in a PID namespace of its own (pidns-run)" >&2; exit 1; }

cl_setup || fail "the lab does not start"
JOURNAL="$HOME/.vexalo/globalmode.journal"
ARM="$GP_WORK/ip-arm"
FIRED="$GP_WORK/ip-fired"
REAL_IP="$(command -v ip)"
mkdir -p "$GP_WORK/ipwrap"
cat > "$GP_WORK/ipwrap/ip" <<WRAP
#!/bin/bash
if [ -f "$ARM" ] && [ "\$(basename "\$(readlink /proc/\$PPID/exe)")" = vexalo ]; then
    read -r phase want < "$ARM"
    n=\$(grep -c '"kind"' "$JOURNAL" 2>/dev/null)
    n=\${n:-0}
    if { [ "\$phase" = up ] && [ "\$n" -ge "\$want" ]; } || { [ "\$phase" = down ] && [ "\$n" -le "\$want" ]; }; then
        rm -f "$ARM"
        kill -9 "\$PPID" \$(pgrep -f 'tunweave\\.exe|vexaloserver\\.exe') 2>/dev/null
        echo "\$n ip \$*" > "$FIRED"
        exit 1
    fi
fi
exec "$REAL_IP" "\$@"
WRAP
chmod 755 "$GP_WORK/ipwrap/ip"
cl_snapshot "$GP_WORK/before"

entries() { grep -c '"kind"' "$JOURNAL" 2>/dev/null || true; }
helpers() { pgrep -f -l 'tunweave\.exe|vexaloserver\.exe'; }
connected() { cl_wait_pixel $RING_X $RING_Y FFD118 "${1:-$WAIT}" >/dev/null; }
same_as_before() {
    local i
    for i in $(seq 100); do
        cl_snapshot "$GP_WORK/after"
        if cmp -s "$GP_WORK/before" "$GP_WORK/after" && ! helpers >/dev/null && [ ! -e "$JOURNAL" ]; then
            return 0
        fi
        sleep 0.1
    done
    diff -u "$GP_WORK/before" "$GP_WORK/after" >&2
    helpers >&2
    fail "$1: the network is not as it was"
}
# Only the client finds the wrapper first in its PATH.
start_and_sign_in() {
    cl_start_client env "PATH=$GP_WORK/ipwrap:$PATH" || fail "$1: no login page"
    cl_sign_in || fail "$1: not signed in"
}
# A client just signed in has no node yet: connect opens the node panel, the
# node starts the connection, the global mode's notice is confirmed.
connect_global() {
    cl_click $MODE_X $MODE_Y
    cl_wait_pixel $MODE_SHOWN_X $MODE_SHOWN_Y FFF6D1 $WAIT >/dev/null || fail "the global mode is not shown as chosen"
    cl_click $CONNECT_X $CONNECT_Y
    cl_wait_pixel $PANEL_X $PANEL_Y F6F6F6 $WAIT >/dev/null && cl_wait_pixel $ROW_X $ROW_Y FAFAFA $WAIT >/dev/null \
        || fail "the node panel does not open"
    pick_first_node || fail "no notice before the global mode"
    cl_click $CONFIRM_X $CONFIRM_Y
}
# The node list is rebuilt as the answers of a fresh sign-in come in; a click
# that met a rebuild picks nothing and leaves the panel open, unshadowed by
# the notice: then the node is clicked again.
pick_first_node() {
    local try
    for try in 1 2 3; do
        cl_click $PILL_X $FIRST_ROW_Y
        cl_wait_pixel $NOTICE_X $CONFIRM_Y FFD118 $((WAIT / 3)) >/dev/null && return 0
        cl_wait_pixel $PANEL_X $PANEL_Y F6F6F6 0 >/dev/null && cl_wait_pixel $ROW_X $ROW_Y FAFAFA 0 >/dev/null \
            || return 1
        echo "   the node was not taken (click $try); clicking it again"
    done
    return 1
}
# The wrapper killed the client at the journal size wanted; what it left is
# repaired by the next start.
killed_at() {   # killed_at WHAT ENTRIES
    local i
    for i in $(seq 1200); do
        [ -s "$FIRED" ] && break
        kill -0 "$CL_CLIENT_PID" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$FIRED" ] || fail "$1: the client was not stopped at the journal's entry $2"
    read -r n command < "$FIRED"
    rm -f "$FIRED"
    echo "   killed at $n entries, before: $command"
    [ "$n" = "$2" ] || fail "$1: killed at $n entries, not $2"
    cl_stop_client KILL
    [ "$(entries)" = "$2" ] || fail "$1: the journal holds $(entries) entries, not $2"
    start_and_sign_in "$1: the start after the kill"
    same_as_before "$1"
}

start_and_sign_in "first start"

for n in 1 2 3 4 5; do
    kinds=(- address link program route DNS)
    step "set-up: killed after the journal's first ${kinds[$n]} entry"
    echo "up $n" > "$ARM"
    connect_global
    killed_at "set-up, ${kinds[$n]}" "$n"
done

# Tear-down undoes the journal newest first: the programs (relay, bridge),
# the half routes, the DNS servers, the node's route, the link, the address.
for point in "6 programs" "5 route" "3 DNS" "1 link"; do
    read -r n what <<< "$point"
    step "tear-down: killed after the ${what} went from the journal"
    connect_global
    connected || fail "tear-down ($what): not connected"
    cl_shot "connected-before-teardown-$n"
    for _ in $(seq 600); do
        [ "$(entries)" = "$ENTRIES_CONNECTED" ] && break
        sleep 0.1
    done
    [ "$(entries)" = "$ENTRIES_CONNECTED" ] || fail "tear-down ($what): the journal holds $(entries) entries"
    echo "down $n" > "$ARM"
    cl_click $CONNECT_X $CONNECT_Y
    killed_at "tear-down, $what" "$n"
done

cl_stop_client
same_as_before "the last stop"
echo "globalcrash (${SECONDS}s): every kill during set-up and tear-down was repaired by the next start"
