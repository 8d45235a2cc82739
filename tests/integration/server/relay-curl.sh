#!/usr/bin/env bash
# vexaloserver as the client starts it (six arguments, port 1080), with curl
# as the SOCKS5 client, the fake node and a local HTTP destination, inside
# the private namespace of netns-run.
set -euo pipefail
[ -n "${VEXALO_NETNS:-}" ] || { echo "run me through scripts/netns-run" >&2; exit 1; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$VEXALO_SOURCE_DIR/tests/tools/relay-lab.sh"
BIG=$((64 * 1024 * 1024))
PAR_SIZE=$((2 * 1024 * 1024))
failures=0
check() { # name, then a command that must succeed
    local name="$1"; shift
    if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
# Limits a loaded machine meets (AddressSanitizer, every core busy); every
# wait ends as soon as its condition holds.
LOADED_S=60
TRANSFER_S=600

lab_init
lab_ca 127.0.0.2
python3 "$here/httpdest.py" 8080 & LAB_PIDS[dest]=$!
lab_wait_port 127.0.0.1 8080 "${LAB_PIDS[dest]}"
DESTS=(--dest 127.0.0.1:8080=127.0.0.1:8080 --dest dest.test:8080=127.0.0.1:8080 --dest "[::1]:8080=[::1]:8080")
lab_node node --listen 127.0.0.2:0 --cert "$LAB/ca/server.pem" --key "$LAB/ca/server.key" \
    --user $LAB_USER --account $LAB_ACCOUNT --token $LAB_TOKEN "${DESTS[@]}"
node_port=$NODE_PORT
lab_relay 1080 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$node_port" 1080

python3 "$here/httpdest.py" $BIG --pattern | sha256sum | cut -d' ' -f1 > "$LAB/big.sha"
python3 "$here/httpdest.py" $PAR_SIZE --pattern | sha256sum | cut -d' ' -f1 > "$LAB/par.sha"
# The upload is pseudo-random from a printed seed (VEXALO_TEST_SEED repeats
# a run).
seed="${VEXALO_TEST_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
echo "seed $seed (VEXALO_TEST_SEED)"
openssl enc -aes-128-ctr -nosalt -K "$(printf '%032x' "$seed")" -iv 0 -in /dev/zero 2>/dev/null \
    | head -c $BIG > "$LAB/upload.bin" || true
[ "$(stat -c %s "$LAB/upload.bin")" = "$BIG" ] || { echo "cannot make the upload" >&2; exit 1; }
sha256sum "$LAB/upload.bin" | cut -d' ' -f1 > "$LAB/upload.sha"

download() { # curl-socks-option url expected-sha-file
    local got
    got="$(curl -sS --max-time $TRANSFER_S "$1" 127.0.0.1:1080 "$2" | sha256sum | cut -d' ' -f1)"
    [ "$got" = "$(cat "$3")" ] || { echo "  $2: sha256 $got" >&2; return 1; }
}
upload() { # curl-socks-option url
    local got
    got="$(curl -sS --max-time $TRANSFER_S "$1" 127.0.0.1:1080 -H 'Expect:' --data-binary @"$LAB/upload.bin" "$2")"
    [ "$got" = "$(cat "$LAB/upload.sha")" ] || { echo "  upload to $2: $got" >&2; return 1; }
}
check "download 64 MiB, ATYP 1" download --socks5 http://127.0.0.1:8080/blob/$BIG "$LAB/big.sha"
check "download 64 MiB, ATYP 3" download --socks5-hostname http://dest.test:8080/blob/$BIG "$LAB/big.sha"
check "download 64 MiB, ATYP 4" download --socks5 "http://[::1]:8080/blob/$BIG" "$LAB/big.sha"
check "upload 64 MiB, ATYP 1" upload --socks5 http://127.0.0.1:8080/sha256
check "upload 64 MiB, ATYP 3" upload --socks5-hostname http://dest.test:8080/sha256
check "upload 64 MiB, ATYP 4" upload --socks5 "http://[::1]:8080/sha256"

parallel() {
    local i pids=() bad=0
    for i in $(seq 50); do
        ( download --socks5-hostname "http://dest.test:8080/blob/$PAR_SIZE" "$LAB/par.sha" ) & pids+=($!)
    done
    for i in "${pids[@]}"; do wait "$i" || bad=$((bad + 1)); done
    [ "$bad" = 0 ] || { echo "  $bad of 50 transfers failed" >&2; return 1; }
}
check "50 parallel transfers" parallel

slow_reader() {
    # 6 MiB read at 2 MiB/s: the destination and the node are long done
    # while the relay still delivers.
    local n=$((6 * 1024 * 1024)) got
    python3 "$here/httpdest.py" $n --pattern | sha256sum | cut -d' ' -f1 > "$LAB/slow.sha"
    got="$(curl -sS --max-time $TRANSFER_S --limit-rate 2M --socks5 127.0.0.1:1080 http://127.0.0.1:8080/blob/$n | sha256sum | cut -d' ' -f1)"
    [ "$got" = "$(cat "$LAB/slow.sha")" ]
}
check "slow reader after the node closed gets every byte" slow_reader

# curl through the relay at port must fail because the relay ends the
# session, not by its own time limit (exit status 28): nothing but the idle
# sweep, three minutes on, would end the session otherwise.
ends_by_itself() { # port
    local rc=0
    curl -sS --max-time $LOADED_S --socks5 127.0.0.1:"$1" http://127.0.0.1:8080/hello >/dev/null 2>&1 || rc=$?
    [ "$rc" != 0 ] || { echo "  curl succeeded" >&2; return 1; }
    [ "$rc" != 28 ] || { echo "  the relay held the session for $LOADED_S s" >&2; return 1; }
}
log_has() { # the node writes its log as it goes
    local deadline=$((SECONDS + LOADED_S))
    while [ $SECONDS -lt $deadline ]; do
        grep -q "$2" "$LAB/$1.log" 2>/dev/null && return 0
        sleep 0.05
    done
    return 1
}
log_lacks() { ! grep -q "$2" "$LAB/$1.log"; }

lab_relay 1082 $LAB_ACCOUNT $LAB_USER ffeeddccbbaa99887766554433221100 127.0.0.2 "$node_port" 1082
check "wrong token: the relay ends the session" ends_by_itself 1082
check "wrong token: the node logs a bad identity" log_has node '"identity":"bad"'

free_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.2",0)); print(s.getsockname()[1])')
lab_relay 1083 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$free_port" 1083
check "node down: the relay ends the session" ends_by_itself 1083

lab_node foreign --listen 127.0.0.2:0 --cert "$LAB/ca/other.pem" --key "$LAB/ca/other.key" \
    --user $LAB_USER --account $LAB_ACCOUNT --token $LAB_TOKEN "${DESTS[@]}"
lab_relay 1084 $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$NODE_PORT" 1084
check "foreign CA: the relay ends the session" ends_by_itself 1084
check "foreign CA: the TLS handshake failed at the node" log_has foreign '"tls-error"'
check "foreign CA: no stream reached the node" log_lacks foreign '"open"'

# Start-up arguments: exit status and one line on stderr.
args_case() { # expected-status expected-message args...
    local want="$1" msg="$2" rc=0 err
    shift 2
    # --foreground: SIGTERM alone, no SIGCONT after it, which would race with
    # the leak check that a sanitizer build runs on SIGTERM.
    err="$(timeout --foreground $LOADED_S "$VEXALO_BUILD_DIR/server/vexaloserver" "$@" 2>&1 >/dev/null)" || rc=$?
    [ "$rc" = "$want" ] || { echo "  exit status $rc for $*" >&2; return 1; }
    [[ "$err" == *"$msg"* ]] || { echo "  message '$err' for $*" >&2; return 1; }
    [[ "$err" != *"$3"* || -z "$3" ]] || { echo "  the token was printed" >&2; return 1; }
    [ "$(printf '%s' "$err" | wc -l)" -le 1 ] || { echo "  more than one line: $err" >&2; return 1; }
}
python3 -c 'import signal,socket; s=socket.socket(); s.bind(("127.0.0.1",1090)); s.listen(); signal.pause()' &
LAB_PIDS[busy]=$!
lab_wait_port 127.0.0.1 1090 "${LAB_PIDS[busy]}"
check "args: short token" args_case 2 "token must be 32 hexadecimal" 1 7 0011223344 127.0.0.2 443 1091
check "args: non-hex token" args_case 2 "token must be 32 hexadecimal" 1 7 0011223344556677889900112233445x 127.0.0.2 443 1091
check "args: host name as node address" args_case 2 "numeric IPv4 or IPv6" 1 7 $LAB_TOKEN node.test 443 1091
check "args: node port 0" args_case 2 "node port must not be 0" 1 7 $LAB_TOKEN 127.0.0.2 0 1091
check "args: node port 65536 is 0" args_case 2 "node port must not be 0" 1 7 $LAB_TOKEN 127.0.0.2 65536 1091
check "args: listen port taken" args_case 2 "cannot listen on 127.0.0.1 port 1090" 1 7 $LAB_TOKEN 127.0.0.2 443 1090
# With fewer than six arguments the relay serves nothing and says nothing:
# once its main thread sleeps in its event loop (poll) it has passed every
# check that could end it, and still runs, silent.
waits_quietly() { # args...
    local pid call="" rc=0 deadline=$((SECONDS + LOADED_S))
    "$VEXALO_BUILD_DIR/server/vexaloserver" "$@" >"$LAB/quiet.out" 2>&1 &
    pid=$!
    while [ $SECONDS -lt $deadline ] && kill -0 "$pid" 2>/dev/null; do
        call="$(cut -d' ' -f1 "/proc/$pid/task/$pid/syscall" 2>/dev/null || true)"
        # ppoll (271) or poll (7)
        [ "$call" = 271 ] || [ "$call" = 7 ] && break
        sleep 0.05
    done
    kill -0 "$pid" 2>/dev/null || { wait "$pid" || rc=$?; echo "  ended with status $rc: $(cat "$LAB/quiet.out")" >&2; return 1; }
    [ "$call" = 271 ] || [ "$call" = 7 ] || { echo "  not idle after $LOADED_S s (system call $call)" >&2; kill -9 "$pid"; return 1; }
    kill -TERM "$pid"
    wait "$pid" || rc=$?
    [ ! -s "$LAB/quiet.out" ] || { echo "  said: $(cat "$LAB/quiet.out")" >&2; return 1; }
    [ "$rc" = 143 ] || { echo "  exit status $rc after SIGTERM" >&2; return 1; }
}
check "args: five arguments wait quietly" waits_quietly 1 7 $LAB_TOKEN 127.0.0.2 443
VEXALO_RELAY_IDLE_SECONDS=soon check "env: idle limit not a number" \
    args_case 2 "VEXALO_RELAY_IDLE_SECONDS must be a positive number" 1 7 $LAB_TOKEN 127.0.0.2 443 1091
VEXALO_RELAY_IDLE_SECONDS=0 check "env: idle limit 0" \
    args_case 2 "VEXALO_RELAY_IDLE_SECONDS must be a positive number" 1 7 $LAB_TOKEN 127.0.0.2 443 1091
seventh() {
    VEXALO_CA_FILE="$LAB/ca/ca.pem" "$VEXALO_BUILD_DIR/server/vexaloserver" $LAB_ACCOUNT $LAB_USER $LAB_TOKEN 127.0.0.2 "$node_port" 1085 extra &
    LAB_PIDS[seventh]=$!
    lab_wait_port 127.0.0.1 1085 "${LAB_PIDS[seventh]}" && curl -sS --max-time $LOADED_S --socks5 127.0.0.1:1085 http://127.0.0.1:8080/hello | grep -q Hello
}
check "args: a seventh argument is ignored" seventh

echo "$failures failure(s)"
[ "$failures" = 0 ]
