#!/usr/bin/env bash
# The deb-src entries that scripts/deps adds, against temporary apt folders:
# only the Debian archive's entries are copied, each once, and a second run
# changes nothing.
set -euo pipefail
src="${VEXALO_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}"
. "$src/scripts/lib/debsrc.sh"
SUDO=""
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_file() {   # expect_file CASE FILE EXPECTED-CONTENT
    if [ ! -f "$2" ]; then fail "$1: $2 was not written"; return; fi
    if ! diff -u <(printf '%s\n' "$3") "$2" >&2; then fail "$1: $(basename "$2") differs"; fi
    [ "$(stat -c %a "$2")" = 644 ] || fail "$1: $(basename "$2") is not mode 644"
}
expect_none() { [ ! -e "$2" ] || { fail "$1: $(basename "$2") should not exist:"; cat "$2" >&2; }; }
# run_twice CASE APT: the first run reports a change, the second none and
# leaves the written files untouched.
run_twice() {
    local before after
    debsrc_update "$2" || fail "$1: first run failed"
    [ "$DEBSRC_CHANGED" = 1 ] || fail "$1: first run reported no change"
    touch -d '2001-01-01' "$2"/sources.list.d/vexalo-deb-src.* 2>/dev/null || true
    before="$(ls -l --time-style=+%s "$2/sources.list.d")"
    debsrc_update "$2" || fail "$1: second run failed"
    [ "$DEBSRC_CHANGED" = 0 ] || fail "$1: second run reported a change"
    after="$(ls -l --time-style=+%s "$2/sources.list.d")"
    [ "$before" = "$after" ] || fail "$1: second run touched the folder"
}

# ---- classic sources.list with third-party entries ------------------------
apt="$work/classic"
mkdir -p "$apt/sources.list.d"
cat > "$apt/sources.list" <<'LIST'
# Debian, a mirror, and repositories of others
deb http://deb.debian.org/debian bookworm main contrib non-free-firmware
deb http://security.debian.org/debian-security bookworm-security main # security
#deb http://deb.debian.org/debian bookworm-backports main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://mirror.example.net/debian/ bookworm-updates main
deb [arch=amd64 signed-by=/usr/share/keyrings/docker.gpg] https://download.docker.com/linux/debian bookworm stable
deb https://packages.cloud.google.com/apt cloud-sdk-bookworm main
deb http://repo.example.org/flat ./
LIST
echo 'deb https://deb.nodesource.com/node_20.x nodistro main' > "$apt/sources.list.d/nodesource.list"
run_twice classic "$apt"
expect_file classic "$apt/sources.list.d/vexalo-deb-src.list" \
"deb-src http://deb.debian.org/debian bookworm main contrib non-free-firmware
deb-src http://security.debian.org/debian-security bookworm-security main
deb-src [ signed-by=/usr/share/keyrings/debian-archive-keyring.gpg ] http://mirror.example.net/debian/ bookworm-updates main"
expect_none classic "$apt/sources.list.d/vexalo-deb-src.sources"

# ---- deb822 .sources with a third-party stanza ----------------------------
apt="$work/deb822"
mkdir -p "$apt/sources.list.d"
cat > "$apt/sources.list.d/debian.sources" <<'SRC'
Types: deb
# the main archive
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Enabled: no
SRC
cat > "$apt/sources.list.d/nodesource.sources" <<'SRC'
Types: deb
URIs: https://deb.nodesource.com/node_20.x
Suites: nodistro
Components: main
Signed-By: /usr/share/keyrings/nodesource.gpg
SRC
cat > "$apt/sources.list.d/docker.sources" <<'SRC'
Types: deb
URIs: https://download.docker.com/linux/debian
Suites: bookworm
Components: stable
SRC
run_twice deb822 "$apt"
expect_file deb822 "$apt/sources.list.d/vexalo-deb-src.sources" \
"Types: deb-src
# the main archive
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
expect_none deb822 "$apt/sources.list.d/vexalo-deb-src.list"

# ---- sources already configured: nothing to add ---------------------------
apt="$work/present"
mkdir -p "$apt/sources.list.d"
printf '%s\n' 'deb http://deb.debian.org/debian bookworm main' \
    'deb-src http://deb.debian.org/debian/ bookworm main' > "$apt/sources.list"
cat > "$apt/sources.list.d/debian.sources" <<'SRC'
Types: deb deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
SRC
debsrc_update "$apt" || fail "present: run failed"
[ "$DEBSRC_CHANGED" = 0 ] || fail "present: reported a change"
expect_none present "$apt/sources.list.d/vexalo-deb-src.list"
expect_none present "$apt/sources.list.d/vexalo-deb-src.sources"

# ---- an entry that goes away takes its copy with it ------------------------
apt="$work/classic"
sed -i -e '/security.debian.org/d' "$apt/sources.list"
debsrc_update "$apt" || fail "removed: run failed"
[ "$DEBSRC_CHANGED" = 1 ] || fail "removed: reported no change"
grep -q security "$apt/sources.list.d/vexalo-deb-src.list" && fail "removed: security entry still copied"
: > "$apt/sources.list"
debsrc_update "$apt" || fail "emptied: run failed"
expect_none emptied "$apt/sources.list.d/vexalo-deb-src.list"

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "debsrc: all cases passed"
