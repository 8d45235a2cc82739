# Reads apt's source lists (one-line files and deb822 *.sources files) and
# writes the Debian archive's 'deb' entries as 'deb-src' entries: one-line
# entries to out_list, deb822 stanzas to out_sources. Entries whose sources
# are already configured are left out, and so is any repeat. Used by
# scripts/lib/debsrc.sh; plain POSIX awk (Debian's mawk).

function trim(s) {
    sub(/^[ \t]+/, "", s)
    sub(/[ \t]+$/, "", s)
    return s
}

function normuri(u) {
    sub(/\/+$/, "", u)
    return u
}

# The Debian archive: any host under debian.org, or a mirror (or a caching
# proxy) that serves it under .../debian or .../debian-security.
function debian_uri(u,    rest, host, path, i) {
    if (u !~ /^[a-z0-9+.-]+:\/\//)
        return 0
    rest = u
    sub(/^[a-z0-9+.-]+:\/\//, "", rest)
    i = index(rest, "/")
    if (i == 0) {
        host = rest; path = ""
    } else {
        host = substr(rest, 1, i - 1); path = substr(rest, i)
    }
    sub(/^.*@/, "", host)
    sub(/:[0-9]+$/, "", host)
    host = tolower(host)
    sub(/\/+$/, "", path)
    return host ~ /(^|\.)debian\.org$/ || path ~ /\/debian(-security)?$/
}

# Debian's own archive areas only; a flat repository has none.
function debian_components(list,    n, c, i) {
    n = split(list, c, /[ \t]+/)
    if (n == 0)
        return 0
    for (i = 1; i <= n; i++)
        if (c[i] !~ /^(main|contrib|non-free|non-free-firmware)$/)
            return 0
    return 1
}

function has_word(list, w,    n, c, i) {
    n = split(list, c, /[ \t]+/)
    for (i = 1; i <= n; i++)
        if (c[i] == w)
            return 1
    return 0
}

# ---- one-line entries: TYPE [ OPTIONS ] URI SUITE [COMPONENT...] ----------
function read_one_line(line,    type, opts, rest, n, w, i, comps, key) {
    sub(/#.*/, "", line)
    line = trim(line)
    if (line == "")
        return
    type = line
    sub(/[ \t].*/, "", type)
    rest = trim(substr(line, length(type) + 1))
    opts = ""
    if (substr(rest, 1, 1) == "[") {
        i = index(rest, "]")
        if (i == 0)
            return
        opts = trim(substr(rest, 2, i - 2))
        rest = trim(substr(rest, i + 1))
    }
    n = split(rest, w, /[ \t]+/)
    if (n < 2)
        return
    comps = ""
    for (i = 3; i <= n; i++)
        comps = comps (comps == "" ? "" : " ") w[i]
    key = normuri(w[1]) " " w[2]
    if (type == "deb-src") {
        have_src[key] = 1
    } else if (type == "deb") {
        n_one++
        one_key[n_one] = key
        one_ok[n_one] = debian_uri(w[1]) && debian_components(comps)
        one_text[n_one] = "deb-src " (opts == "" ? "" : "[ " opts " ] ") w[1] " " w[2] (comps == "" ? "" : " " comps)
    }
}

# ---- deb822 stanzas ---------------------------------------------------------
function stanza_line(line,    name) {
    if (line ~ /^#/) {
        if (in_stanza) {
            S_n[n_st]++
            S_line[n_st, S_n[n_st]] = line
            S_field[n_st, S_n[n_st]] = "#"
        }
        return
    }
    if (line ~ /^[ \t]*$/) {
        in_stanza = 0
        return
    }
    if (!in_stanza) {
        in_stanza = 1
        n_st++
        S_n[n_st] = 0
    }
    if (line ~ /^[ \t]/) {
        name = field
        S_val[n_st, name] = S_val[n_st, name] " " trim(line)
    } else {
        name = line
        sub(/:.*/, "", name)
        name = tolower(trim(name))
        field = name
        S_val[n_st, name] = trim(substr(line, index(line, ":") + 1))
    }
    S_n[n_st]++
    S_line[n_st, S_n[n_st]] = line
    S_field[n_st, S_n[n_st]] = name
}

FNR == 1 { in_stanza = 0; field = "" }

{
    if (FILENAME ~ /\.sources$/)
        stanza_line($0)
    else
        read_one_line($0)
}

END {
    # Sources already configured in deb822 stanzas.
    for (s = 1; s <= n_st; s++) {
        if (tolower(S_val[s, "enabled"]) == "no" || !has_word(S_val[s, "types"], "deb-src"))
            continue
        nu = split(S_val[s, "uris"], u, /[ \t]+/)
        ns = split(S_val[s, "suites"], su, /[ \t]+/)
        for (i = 1; i <= nu; i++)
            for (j = 1; j <= ns; j++)
                have_src[normuri(u[i]) " " su[j]] = 1
    }

    for (e = 1; e <= n_one; e++) {
        if (!one_ok[e] || (one_key[e] in have_src))
            continue
        have_src[one_key[e]] = 1
        print one_text[e] > out_list
    }

    first = 1
    for (s = 1; s <= n_st; s++) {
        if (tolower(S_val[s, "enabled"]) == "no" || !has_word(S_val[s, "types"], "deb"))
            continue
        if (!debian_components(S_val[s, "components"]))
            continue
        ns = split(S_val[s, "suites"], su, /[ \t]+/)
        nu = split(S_val[s, "uris"], u, /[ \t]+/)
        uris = ""
        for (i = 1; i <= nu; i++) {
            if (!debian_uri(u[i]))
                continue
            missing = 0
            for (j = 1; j <= ns; j++)
                if (!((normuri(u[i]) " " su[j]) in have_src))
                    missing = 1
            if (!missing)
                continue
            for (j = 1; j <= ns; j++)
                have_src[normuri(u[i]) " " su[j]] = 1
            uris = uris (uris == "" ? "" : " ") u[i]
        }
        if (uris == "")
            continue
        if (!first)
            print "" > out_sources
        first = 0
        # The stanza as it stands, with its own types and URIs replaced
        # where they were (continuation lines included).
        prev = ""
        for (i = 1; i <= S_n[s]; i++) {
            f = S_field[s, i]
            if (f == "types" || f == "uris") {
                if (f != prev)
                    print (f == "types" ? "Types: deb-src" : "URIs: " uris) > out_sources
            } else if (f != "enabled") {
                print S_line[s, i] > out_sources
            }
            prev = f
        }
    }
}
