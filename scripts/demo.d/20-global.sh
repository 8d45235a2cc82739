#!/usr/bin/env bash
# Demo: the global mode's data path. Two private namespaces joined by a veth
# link: on the near side the TUN device ZRTAP with the global mode's routes,
# vexaloserver and tunweave; on the far side the fake node, a web server and
# a DNS responder. curl and dig on the near side know nothing of SOCKS: the
# routes send them into the TUN device.
set -euo pipefail
GP_SOURCE="${VEXALO_SOURCE_DIR:?}"
GP_BUILD="${VEXALO_BUILD_DIR:?}"
. "$GP_SOURCE/scripts/lib/globalpair.sh"
trap gp_cleanup EXIT
gp_setup
gp_start_far
printf '<html><body>Hello from %s, reached through the TUN device.</body></html>\n' "$GP_HTTP" \
    > "$GP_WORK/www/index.html"
head -c $((8 * 1024 * 1024)) /dev/zero > "$GP_WORK/www/8MiB.bin"
gp_start_near

echo "near namespace routes:"
gp_near ip -4 route | sed 's/^/  /'
echo "tunweave $(tr '\0' ' ' < /proc/$GP_BRIDGE_PID/cmdline | cut -d' ' -f2-)"
echo "curl http://$GP_HTTP/ :"
gp_near curl -sS --max-time 10 "http://$GP_HTTP/" | sed 's/^/  /'
echo "curl http://$GP_HTTP/8MiB.bin: $(gp_near curl -sS --max-time 30 -o /dev/null \
    -w '%{size_download} bytes at %{speed_download} bytes/s' "http://$GP_HTTP/8MiB.bin")"
echo "dig @$GP_DNS www.example.test: $(gp_near dig +short +time=3 +tries=2 "@$GP_DNS" www.example.test A)"
echo "the node relayed these streams (destination, bytes each way):"
grep '"dest"' "$GP_WORK/node.log" | sed 's/^/  /' | head -n 5
kill -INT "$GP_BRIDGE_PID"
set +e
wait "$GP_BRIDGE_PID"
echo "tunweave stopped by SIGINT with status $?"
