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
export XDG_DATA_HOME="$data"

source "$VEXALO_SOURCE_DIR/scripts/lib/clientlab.sh"
# the lab's settings, fake backend and staging, in this data folder (no
# throw-away profile: the desktop's own)
CLIENT_LAB="$data"
trap 'for p in "${CLIENT_LAB_PIDS[@]}"; do kill "$p" 2>/dev/null; done; true' EXIT
client_lab_settings
client_lab_backend
client_lab_stage

if [ -z "${DISPLAY:-}" ] && [ -n "${WAYLAND_DISPLAY:-}" ]; then
    export QT_QPA_PLATFORM=wayland
fi
echo "vexalo against the fake backend at $BACKEND_URL (data in $data)"
echo "sign in with demo@vexalo.test and any password"
"$VEXALO_BUILD_DIR/ui/vexalo" "$@"
