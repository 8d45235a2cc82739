# Sourced by whatever starts a virtual X server (Xvfb) for a test, the demo
# or a lab: xdisplay_claim picks a display number that no other caller of it
# holds, and keeps it for as long as the calling shell (and what inherits the
# lock from it) runs; XDISPLAY_NUMBER holds it then.
# The X server's own lock file cannot keep two servers apart: tests run in
# PID namespaces of their own, where another server's process is not seen,
# so that two servers could take the same number and overwrite each other's
# compiled keyboard map (/var/lib/xkb/server-N.xkm) while they start. A
# flock on a file of our own holds across namespaces.
xdisplay_claim() {
    local n fd
    for n in $(seq 20 999); do
        exec {fd}>"/tmp/.vexalo-xdisplay-$n.lock" || continue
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
