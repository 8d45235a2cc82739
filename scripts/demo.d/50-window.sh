#!/usr/bin/env bash
# The desktop client: vexalo on a virtual display (Xvfb) in a private network
# namespace, against the fake backend. It boots and shows its login page;
# the demo account signs in through that page as a person would (xdotool
# types and clicks); screenshots of the login page and of the signed-in
# window and of its purchase tab go to a folder printed at the end.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_NETNS:-}" ]; then
    exec "$VEXALO_SOURCE_DIR/scripts/netns-run" bash "${BASH_SOURCE[0]}"
fi
source "$VEXALO_SOURCE_DIR/scripts/lib/clientlab.sh"
shots="${VEXALO_DEMO_SHOTS:-$(mktemp -d /tmp/vexalo-screenshots.XXXXXX)}"
mkdir -p "$shots"

client_lab_init
client_lab_backend
client_lab_stage
client_lab_display 1024x768x24
echo "fake backend at $BACKEND_URL, display $DISPLAY"

client_lab_start "$VEXALO_BUILD_DIR/ui/vexalo" >"$CLIENT_LAB/client.log" 2>&1
# the login button's yellow
echo "login page after $(client_lab_wait 420 254 FFD118 30) s"
xdotool mousemove 1000 740
sleep 0.5
client_lab_shot "$shots/login.png" 0 0 600 400

window=$(xdotool search --sync --name '澜鹬加速器' | head -n 1)
xdotool mousemove --window "$window" 420 126 click 1 type --delay 10 demo@vexalo.test
xdotool mousemove --window "$window" 420 180 click 1 type --delay 10 secret-123
xdotool mousemove --window "$window" 420 254 click 1
# the current tab's grey in the sidebar
client_lab_wait 8 146 F6F6F6 30 >/dev/null
echo "signed in as demo@vexalo.test"
xdotool mousemove 1000 740
sleep 0.5
client_lab_shot "$shots/signed-in.png" 0 0 600 400

# the purchase tab: the membership band's slate at its left edge
xdotool mousemove --window "$window" 60 186 click 1
client_lab_wait 122 4 374257 30 >/dev/null
echo "purchase tab shown"
xdotool mousemove 1000 740
sleep 0.5
client_lab_shot "$shots/purchase.png" 0 0 600 400

echo "requests the backend saw:"
python3 - "$CLIENT_LAB/backend.jsonl" <<'PY'
import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    print("  %s %s" % (r["method"], r["path"]))
PY
echo "screenshots: $shots"
