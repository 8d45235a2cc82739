#!/usr/bin/env bash
# The client updates itself, end to end: the real vexalo, copied into an
# application folder of its own, runs on a virtual display (Xvfb) in the
# test's private network namespace against the fake backend, whose base
# configuration offers version "v2.0.0". The demo account signs in through
# the window (xdotool); the upgrade dialog shows; its "升级" is clicked; the
# archive comes through an HTTP redirect and a forwarding text, is checked
# against its SHA-256 and unpacked with 7zz; the carried sidetool replaces
# the client's executable and starts the new client, a small stand-in that
# reports its version. Screenshots go to VEXALO_SCREENSHOT_DIR when set.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
if [ -z "${VEXALO_NETNS:-}" ]; then
    echo "runs inside scripts/netns-run only" >&2
    exit 1
fi
source "$VEXALO_SOURCE_DIR/scripts/lib/clientlab.sh"
# Seconds a loaded machine meets: the client's start under AddressSanitizer
# with every core busy, and its quit, the replacement and the new start.
START_S=180
REPLACE_S=240
fail() { echo "FAIL: $*" >&2; [ -f "${CLIENT_LAB:-}/client.log" ] && tail -n 40 "$CLIENT_LAB/client.log" >&2; exit 1; }
shot() { [ -z "${VEXALO_SCREENSHOT_DIR:-}" ] || { mkdir -p "$VEXALO_SCREENSHOT_DIR"; client_lab_shot "$VEXALO_SCREENSHOT_DIR/$1.png" 0 0 600 400; }; }

client_lab_init
printf '[systemTools]\nsevenZip=7zz\n' >>"$VEXALO_SETTINGS"

# The update: the stand-in new client in a subfolder of a ZIP archive.
newclient="$VEXALO_BUILD_DIR/tests/gui/ui/update-newclient"
mkdir -p "$CLIENT_LAB/pkg/bin"
cp "$newclient" "$CLIENT_LAB/pkg/bin/vexalo2.0.0.exe"
(cd "$CLIENT_LAB/pkg" && 7zz a -tzip -bd "$CLIENT_LAB/vexalo-2.0.0.zip" bin >/dev/null)
digest="$(sha256sum "$CLIENT_LAB/vexalo-2.0.0.zip" | cut -d' ' -f1)"

# The backend: the demo account, and the offer. Its own address goes into
# the routes once it listens (the routes file is read for every request).
routes="$CLIENT_LAB/routes.json"
cp "$VEXALO_SOURCE_DIR/tests/fakes/backend/account-routes.json" "$routes"
client_lab_backend "$routes"
python3 - "$routes" "$BACKEND_URL" "$digest" "$CLIENT_LAB/vexalo-2.0.0.zip" <<'PY'
import json, os, sys
path, base, digest, archive = sys.argv[1:]
routes = json.load(open(path))
data = routes["POST /api/baseConfig"]["json"]["data"]
data.update({"version_int": 13, "version": "v2.0.0", "force": 0,
             "version_info": "2.0.0 版：连接更快，更稳定。",
             "version_hash": digest.upper(), "pc_addr": base + "/download/latest"})
routes["GET /download/latest"] = {"status": 302, "body": "",
                                  "headers": {"Location": "/download/page"}}
routes["GET /download/page"] = {"body": "新版本下载地址：" + base + "/files/vexalo-2.0.0.zip\n"}
routes["GET /files/vexalo-2.0.0.zip"] = {"file": archive}
with open(path + ".new", "w") as f:
    json.dump(routes, f, ensure_ascii=False)
os.rename(path + ".new", path)
PY
client_lab_stage
client_lab_display 1024x768x24

app="$CLIENT_LAB/app"
mkdir -p "$app"
cp "$VEXALO_BUILD_DIR/ui/vexalo" "$app/vexalo"
export VEXALO_TEST_NEWCLIENT_REPORT="$CLIENT_LAB/newclient.report"
cd "$app"
client_lab_start "$app/vexalo" >"$CLIENT_LAB/client.log" 2>&1
old=$!

# sign in as a person does (the login button's yellow first)
client_lab_wait 420 254 FFD118 $START_S >/dev/null || fail "no login page"
window=$(xdotool search --sync --name '澜鹬加速器' | head -n 1)
xdotool mousemove --window "$window" 420 126 click 1 type --delay 10 demo@vexalo.test
xdotool mousemove --window "$window" 420 180 click 1 type --delay 10 secret-123
xdotool mousemove --window "$window" 420 254 click 1

# the upgrade dialog over the signed-in window: its "升级" button's yellow
# (the dialog is centred; a one-line text puts the button here)
UPGRADE_X=268 UPGRADE_Y=237
client_lab_wait "$UPGRADE_X" "$UPGRADE_Y" FFD118 $START_S >/dev/null || { shot no-dialog; fail "no upgrade dialog"; }
# the picture without the pointer over the dialog (the button drawn at rest)
xdotool mousemove 1000 740
client_lab_wait "$UPGRADE_X" "$UPGRADE_Y" FFD118 $START_S >/dev/null || fail "the upgrade dialog went away"
shot update-offer
xdotool mousemove --window "$window" "$UPGRADE_X" "$UPGRADE_Y" click 1

# the new client reports, from the client's own path (the old client quits,
# sidetool waits for it, swaps the files and starts the new one)
deadline=$((SECONDS + REPLACE_S))
while [ ! -s "$VEXALO_TEST_NEWCLIENT_REPORT" ] && [ $SECONDS -lt $deadline ]; do
    sleep 0.1
done
[ -s "$VEXALO_TEST_NEWCLIENT_REPORT" ] || { shot no-new-client; fail "the new client did not start"; }
report="$(head -n 1 "$VEXALO_TEST_NEWCLIENT_REPORT")"
echo "new client: $report"
read -r _ version _ pid _ exe <<<"$report"
[ "$version" = "2.0.0" ] || fail "the new client reports version '$version'"
[ "$exe" = "$app/vexalo" ] || fail "the new client runs from '$exe', not $app/vexalo"
kill -0 "$pid" 2>/dev/null || fail "the new client does not run"
[ "$(readlink "/proc/$pid/exe")" = "$app/vexalo" ] || fail "process $pid is not the new client"

# the old client ended normally, and left only the new executable
wait "$old" && rc=0 || rc=$?
[ "$rc" = 0 ] || fail "the old client ended with status $rc"
cmp -s "$app/vexalo" "$newclient" || fail "$app/vexalo is not the new client"
leftovers="$(ls -A "$app" | grep -v '^vexalo$' || true)"
[ -z "$leftovers" ] || fail "left in the application folder: $leftovers"
[ -z "$(ls -A "$HOME/.local/share/vexalo/update")" ] || fail "the download was not removed"
python3 - "$CLIENT_LAB/backend.jsonl" <<'PY' || fail "the download did not go through redirect and forwarding text"
import json, sys
paths = [json.loads(l)["path"] for l in open(sys.argv[1])]
want = ["/download/latest", "/download/page", "/files/vexalo-2.0.0.zip"]
got = [p for p in paths if p in want]
sys.exit(0 if got == want else 1)
PY
kill "$pid"
echo "the client was replaced by version 2.0.0"
