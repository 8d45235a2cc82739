#!/usr/bin/env bash
# Starts vexalo on the current desktop for the person who runs it, against
# the fake backend on 127.0.0.1: a client started outside a private network
# namespace must reach nothing but local peers. Its work folder lives in
# its own data folder (VEXALO_RUN_DATA, default ~/.local/share/vexalo-run),
# so that an installed client's files stay untouched; the desktop's proxy
# setting is the real one. Needs VEXALO_BUILD_DIR and VEXALO_SOURCE_DIR.
set -euo pipefail
: "${VEXALO_BUILD_DIR:?}" "${VEXALO_SOURCE_DIR:?}"
data="${VEXALO_RUN_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/vexalo-run}"
mkdir -p "$data"
cat > "$data/settings.ini" <<'INI'
[client]
dohBase=https://127.0.0.1:9/resolve?name=
helpUrl=http://127.0.0.1:9/help
INI
export XDG_DATA_HOME="$data" VEXALO_SETTINGS="$data/settings.ini"

backend_pid=""
trap '[ -n "$backend_pid" ] && kill "$backend_pid" 2>/dev/null; true' EXIT
python3 "$VEXALO_SOURCE_DIR/tests/fakes/backend/fakebackend.py" \
    --routes "$VEXALO_SOURCE_DIR/tests/fakes/backend/account-routes.json" --host 127.0.0.1 --port 0 \
    >"$data/backend.out" &
backend_pid=$!
for _ in $(seq 200); do
    grep -q '^READY ' "$data/backend.out" 2>/dev/null && break
    sleep 0.05
done
port="$(awk '/^READY /{print $2}' "$data/backend.out")"
[ -n "$port" ] || { echo "the fake backend did not start" >&2; exit 1; }
"$VEXALO_BUILD_DIR/tests/support/stage-backend" "http://127.0.0.1:$port" >/dev/null

if [ -z "${DISPLAY:-}" ] && [ -n "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=wayland
fi
echo "vexalo against the fake backend at http://127.0.0.1:$port (data in $data)"
echo "sign in with demo@vexalo.test and any password"
"$VEXALO_BUILD_DIR/ui/vexalo" "$@"
