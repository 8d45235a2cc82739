# Sourced by whatever starts a virtual X server (Xvfb) for a test, the demo
# or a lab: xdisplay_claim picks a display number that no other caller of it
# holds, and keeps it for as long as the calling shell (and what inherits the
# lock from it) runs; XDISPLAY_NUMBER holds it then.
# The X server's own lock file cannot keep two servers apart: tests run in
# PID namespaces of their own, where another server's process is not seen,
# so that two servers could take the same number and overwrite each other's
# compiled keyboard map (/var/lib/xkb/server-N.xkm) while they start. A
# flock on a file of our own holds across namespaces. The files are the
# machine's (every build tree's tests share the display numbers), so they
# stay in its lock folder, not in the temporary folder.
# XDISPLAY_NOLOCK holds the X server's option that leaves its own lock file
# (/tmp/.XN-lock) out: ours stands for it. Only root may give it.
XDISPLAY_LOCK_DIR=/run/lock
[ -d "$XDISPLAY_LOCK_DIR" ] && [ -w "$XDISPLAY_LOCK_DIR" ] || XDISPLAY_LOCK_DIR="${TMPDIR:-/tmp}"
XDISPLAY_NOLOCK=""
[ "$(id -u)" != 0 ] || XDISPLAY_NOLOCK="-nolock"
xdisplay_claim() {
    local n fd
    for n in $(seq 20 999); do
        exec {fd}>"$XDISPLAY_LOCK_DIR/vexalo-xdisplay-$n.lock" || continue
        if flock -n "$fd"; then
            XDISPLAY_NUMBER=$n
            XDISPLAY_LOCK=$fd
            return 0
        fi
        exec {fd}>&-
    done
    echo "xdisplay: no free display number" >&2
    return 1
}
