#!/usr/bin/env bash
# connectpair.sh CMD [ARGS...]
# Runs CMD on the client's side of the connecting lab
# (scripts/lib/connectlab.sh), with a second fake node on 192.0.2.3:8443.
# CMD finds the lab in CL_NEAR (the client's namespace), CL_CA (the nodes'
# CA), CL_RESOLV (the client's resolver file), CL_NODE_LOG and CL_NODE2_LOG.
# Needs root, VEXALO_BUILD_DIR and VEXALO_SOURCE_DIR.
set -uo pipefail
. "${VEXALO_SOURCE_DIR:?}/scripts/lib/connectlab.sh"
trap cl_cleanup EXIT
GP_CA_NAMES=192.0.2.3
cl_setup || exit 1
gp_must ip -n "$GP_FAR" addr add 192.0.2.3/24 dev vfar || exit 1
ip netns exec "$GP_FAR" "$GP_BUILD/tests/fakes/node/fakenode" --listen 192.0.2.3:8443 \
    --cert "$GP_WORK/ca/server.pem" --key "$GP_WORK/ca/server.key" \
    --user "$GP_USER" --account "$GP_ACCOUNT" --token "$GP_TOKEN" --log "$GP_WORK/node2.log" \
    --dest "$CL_HTTP:80=127.0.0.1:8080" >"$GP_WORK/node2.out" 2>&1 &
GP_PIDS+=($!)
gp_wait 1200 gp_far bash -c 'exec 3<>/dev/tcp/192.0.2.3/8443' || exit 1
export CL_NEAR="$GP_NEAR" CL_CA="$GP_WORK/ca/ca.pem" CL_RESOLV="$GP_WORK/resolv.conf"
export CL_NODE_LOG="$GP_WORK/node.log" CL_NODE2_LOG="$GP_WORK/node2.log"
ip netns exec "$GP_NEAR" "$@"
