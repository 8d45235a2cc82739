# Sourced by the namespace helpers (scripts/netns-run, globalpair.sh, the
# bridge's bridgens.sh).
#
# ns_stop_processes NS...: ends every process inside the namespaces, SIGTERM
# first (sanitizer builds then check themselves for leaks), SIGKILL for
# whatever still runs 3 s later.
ns_stop_processes() {
    local ns pids i
    _ns_pids() {
        for ns in "$@"; do ip netns pids "$ns" 2>/dev/null; done
    }
    pids="$(_ns_pids "$@")"
    [ -n "$pids" ] || return 0
    kill -TERM $pids 2>/dev/null
    for i in $(seq 60); do
        [ -z "$(_ns_pids "$@")" ] && return 0
        sleep 0.05
    done
    pids="$(_ns_pids "$@")"
    [ -n "$pids" ] && kill -9 $pids 2>/dev/null
    sleep 0.1
    return 0
}
