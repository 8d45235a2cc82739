#!/usr/bin/env bash
# The local relay: a browser-like client (curl) fetches a page through
# vexaloserver, which carries it over TLS to a (fake) node that reaches the
# destination. Everything runs in a private network namespace.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_NETNS:-}" ]; then
    exec "$VEXALO_SOURCE_DIR/scripts/netns-run" bash "${BASH_SOURCE[0]}"
fi
source "$VEXALO_SOURCE_DIR/tests/tools/relay-lab.sh"
dest_py="$VEXALO_SOURCE_DIR/tests/integration/server/httpdest.py"

lab_init
lab_ca 127.0.0.2
python3 "$dest_py" 8080 & LAB_PIDS[dest]=$!
lab_wait_port 127.0.0.1 8080
lab_node node --listen 127.0.0.2:0 --cert "$LAB/ca/server.pem" --key "$LAB/ca/server.key" \
    --user $LAB_USER --account $LAB_ACCOUNT --token $LAB_TOKEN \
    --dest www.demo.test:80=127.0.0.1:8080 --dest 127.0.0.1:8080=127.0.0.1:8080
echo "fake node on 127.0.0.2:$NODE_PORT (TLS, certificate from a throw-away CA)"
echo "vexaloserver $LAB_ACCOUNT $LAB_USER <token> 127.0.0.2 $NODE_PORT 1080"
lab_relay 1080 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$NODE_PORT" 1080
relay_pid=$(lab_pid relay1080)

echo
echo "\$ curl --socks5-hostname 127.0.0.1:1080 http://www.demo.test/hello"
curl -sS --max-time 10 --socks5-hostname 127.0.0.1:1080 http://www.demo.test/hello
echo
size=$((256 * 1024 * 1024))
echo "\$ curl --socks5 127.0.0.1:1080 http://127.0.0.1:8080/blob/$size -o /dev/null"
curl -sS --max-time 120 --socks5 127.0.0.1:1080 "http://127.0.0.1:8080/blob/$size" -o /dev/null \
    -w 'fetched %{size_download} bytes in %{time_total} s (%{speed_download} bytes/s), first byte after %{time_starttransfer} s\n'
sleep 0.2

echo
echo "Relay figures:"
ticks=$(getconf CLK_TCK)
read -r utime stime < <(awk '{print $14, $15}' "/proc/$relay_pid/stat")
awk '/^VmRSS|^VmHWM|^Threads/{printf "  %-8s %s %s\n", $1, $2, $3}' "/proc/$relay_pid/status"
echo "  CPU      $(awk -v u="$utime" -v s="$stime" -v t="$ticks" 'BEGIN{printf "%.2f s user, %.2f s system", u/t, s/t}')"
echo "  fds      $(ls "/proc/$relay_pid/fd" | wc -l) open"
echo "Streams the node saw:"
python3 - "$LAB/node.log" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    e = json.loads(line)
    if e.get("event") == "open":
        print("  stream %d: identity %s (user %d, account %d)" % (e["stream"], e["identity"], e["user"], e["account"]))
    elif e.get("event") == "close":
        print("  stream %d: %s, %d bytes to the destination, %d bytes back, %s"
              % (e["stream"], e["dest"], e["toDest"], e["toClient"], e["result"]))
PY
