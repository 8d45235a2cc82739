#!/usr/bin/env bash
# lwipprepare_test.sh TARBALL: bridge/lwip/prepare.cmake extracts and patches
# lwIP only from a tarball with the expected SHA-256 and only with a patch
# that applies exactly: a hunk that needs an offset or fuzz fails the build.
set -uo pipefail
tarball="$1"
src="${VEXALO_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

prepare() {   # CASE SHA256_FILE PATCH
    rm -rf "$work/lwip-2.1.3" "$work/stamp"
    cmake -DTARBALL="$tarball" -DSHA256_FILE="$2" -DPATCH="$3" -DROOT="$work/lwip-2.1.3" \
        -DSTAMP="$work/stamp" -P "$src/bridge/lwip/prepare.cmake" >"$work/$1.out" 2>&1
}

patch="$src/bridge/lwip/catch-all-tcp.patch"
sha="$src/scripts/lwip.sha256"

prepare exact "$sha" "$patch" || { fail "exact: the real patch did not apply"; cat "$work/exact.out" >&2; }
[ -f "$work/stamp" ] || fail "exact: no stamp"
grep -q NETIF_FLAG_TCP_CATCH_ALL "$work/lwip-2.1.3/src/core/ipv4/ip4.c" || fail "exact: ip4.c is not patched"

# The same patch with its first hunk two lines off: patch would take it at
# an offset.
sed -e '0,/^@@ -\([0-9]*\),/s//@@ -__OFF__,/' "$patch" > "$work/offset.patch"
first=$(grep -m1 -o '^@@ -[0-9]*' "$patch" | tr -dc 0-9)
sed -i -e "s/__OFF__/$((first + 2))/" "$work/offset.patch"
if prepare offset "$sha" "$work/offset.patch"; then fail "offset: a patch at an offset was accepted"; fi
[ ! -f "$work/stamp" ] || fail "offset: stamp written"
# CMake wraps its messages at word boundaries, wherever the path ends.
grep -q 'does not apply exactly' <<<"$(tr -s '[:space:]' ' ' < "$work/offset.out")" || fail "offset: no clear message"

# A context line changed: only fuzz would apply it.
awk 'BEGIN{done=0} /^ / && !done && NR > 3 {print " " substr($0, 2) " /* changed */"; done=1; next} {print}' \
    "$patch" > "$work/fuzz.patch"
if prepare fuzz "$sha" "$work/fuzz.patch"; then fail "fuzz: a patch needing fuzz was accepted"; fi

# A tarball that is not the checked one.
echo 0000000000000000000000000000000000000000000000000000000000000000 > "$work/wrong.sha256"
if prepare checksum "$work/wrong.sha256" "$patch"; then fail "checksum: a wrong SHA-256 was accepted"; fi
grep -q 'SHA-256' "$work/checksum.out" || fail "checksum: no clear message"
[ ! -d "$work/lwip-2.1.3" ] || fail "checksum: extracted anyway"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "lwIP preparation: every case as expected"
