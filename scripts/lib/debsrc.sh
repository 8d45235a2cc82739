# Sourced by scripts/deps: makes the Debian archive's source packages
# available to apt by copying the configured 'deb' entries of the Debian
# archive (deb.debian.org, security.debian.org or a Debian mirror) as
# 'deb-src' entries into files of our own:
#   sources.list.d/vexalo-deb-src.list     from one-line entries
#                                          (sources.list and *.list)
#   sources.list.d/vexalo-deb-src.sources  from deb822 stanzas (*.sources)
# Entries of other repositories are never copied (most publish no sources,
# and apt-get update would fail on them), nor are entries whose sources are
# already configured. Each file is rewritten only when its content changes
# and removed when nothing is left to copy, so a second run changes nothing.
#
#   debsrc_update APT_DIR   (APT_DIR is normally /etc/apt)
#     sets DEBSRC_CHANGED=1 when it wrote or removed a file, else 0.
#     Writes through $SUDO when that is set.

debsrc_update() {
    local apt="$1" d out_list out_sources tmp f
    local -a inputs=()
    d="$apt/sources.list.d"
    out_list="$d/vexalo-deb-src.list"
    out_sources="$d/vexalo-deb-src.sources"
    DEBSRC_CHANGED=0

    [ -f "$apt/sources.list" ] && inputs+=("$apt/sources.list")
    for f in "$d"/*.list "$d"/*.sources; do
        [ -f "$f" ] || continue
        [ "$f" = "$out_list" ] || [ "$f" = "$out_sources" ] || inputs+=("$f")
    done

    tmp="$(mktemp -d)" || return 1
    if [ ${#inputs[@]} -gt 0 ]; then
        awk -v out_list="$tmp/list" -v out_sources="$tmp/sources" \
            -f "$(dirname "${BASH_SOURCE[0]}")/debsrc.awk" "${inputs[@]}" || { rm -rf "$tmp"; return 1; }
    fi
    touch "$tmp/list" "$tmp/sources"

    _debsrc_put "$tmp/list" "$out_list" "$d" &&
        _debsrc_put "$tmp/sources" "$out_sources" "$d"
    local rc=$?
    rm -rf "$tmp"
    return $rc
}

# _debsrc_put NEW TARGET DIR: TARGET gets NEW's content (0644), or goes away
# when NEW is empty; nothing is touched when it already matches.
_debsrc_put() {
    local new="$1" target="$2" dir="$3"
    if [ ! -s "$new" ]; then
        if [ -e "$target" ]; then
            ${SUDO:-} rm -f "$target" || return 1
            DEBSRC_CHANGED=1
        fi
        return 0
    fi
    if [ -f "$target" ] && cmp -s "$new" "$target"; then
        return 0
    fi
    ${SUDO:-} mkdir -p "$dir" && ${SUDO:-} install -m 0644 "$new" "$target" || return 1
    DEBSRC_CHANGED=1
}
