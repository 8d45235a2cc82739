#!/usr/bin/env python3
"""Builds the PAC resources of the client from the domain lists in pac/.

    pacgen.py LISTDIR OUTDIR

Reads LISTDIR/direct.list, LISTDIR/proxy.list and LISTDIR/bypass.list (one
host name per line, "#" starts a comment) and writes OUTDIR/pac.js (smart
mode), OUTDIR/browserGlobal.js (everything through the proxy) and
OUTDIR/bypass (members of a JavaScript object literal, CRLF line ends).
The output depends on the lists only: same lists, same bytes.
"""
import os
import re
import sys

PROXY = "SOCKS5 127.0.0.1:1080; SOCKS 127.0.0.1:1080; DIRECT;"
HOST_RE = re.compile(r"^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$")


def read_list(path):
    names = []
    seen = set()
    with open(path, encoding="ascii") as f:
        for lineno, line in enumerate(f, 1):
            name = line.split("#", 1)[0].strip()
            if not name:
                continue
            if len(name) > 253 or not HOST_RE.match(name):
                sys.exit("%s:%d: not a host name: %r" % (path, lineno, name))
            name = name.lower()
            if name in seen:
                sys.exit("%s:%d: listed twice: %s" % (path, lineno, name))
            seen.add(name)
            names.append(name)
    return names


def js_list(names, indent):
    if not names:
        return "[]"
    pad = " " * indent
    return "[\n" + ",\n".join('%s    "%s"' % (pad, n) for n in names) + "\n" + pad + "]"


ENDS_WITH = """\
// Older PAC engines lack String.prototype.endsWith.
if (typeof String.prototype.endsWith !== "function") {
    String.prototype.endsWith = function (suffix, length) {
        var text = String(this);
        var end = length === undefined || length > text.length ? text.length : length;
        var start = end - String(suffix).length;
        return start >= 0 && text.substring(start, end) === String(suffix);
    };
}
"""

TEST_HOST = """\
// Walks one group's lists in order: a domain matches the host itself and every
// name below it. The list's place in its group decides the answer: even
// places go direct, odd places through the proxy.
function testHost(host, index) {
    var group = rules[index];
    for (var i = 0; i < group.length; i++) {
        var list = group[i];
        for (var j = 0; j < list.length; j++) {
            var domain = list[j];
            if (host === domain || host.endsWith("." + domain)) {
                lastRule = domain;
                return i % 2 === 0 ? "DIRECT" : proxy;
            }
        }
    }
    return null;
}
"""


def smart_script(direct, proxied):
    rules = ("var rules = [\n"
             "    [\n        [],\n        []\n    ],\n"
             "    [\n        %s,\n        %s\n    ]\n"
             "];\n") % (js_list(direct, 8), js_list(proxied, 8))
    find = """\
function FindProxyForURL(url, host) {
    for (var i = 0; i < rules.length; i++) {
        var answer = testHost(host, i);
        if (answer !== null)
            return answer;
    }
    return "DIRECT";
}
"""
    return ('var proxy = "%s";\n\n' % PROXY + rules + '\nvar lastRule = "";\n\n'
            + ENDS_WITH + "\n" + find + "\n" + TEST_HOST)


def global_script():
    find = """\
function FindProxyForURL(url, host) {
    return proxy;
}
"""
    return ('var proxy = "%s";\n\nvar rules = [];\n\nvar lastRule = "";\n\n' % PROXY
            + ENDS_WITH + "\n" + find + "\n" + TEST_HOST)


def bypass_members(names):
    lines = ['  "%s": 1,' % n for n in names]
    if lines:
        lines[-1] = lines[-1][:-1]
    return "".join(line + "\r\n" for line in lines)


def write(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 3:
        sys.exit("usage: pacgen.py LISTDIR OUTDIR")
    src, out = argv[1], argv[2]
    direct = read_list(os.path.join(src, "direct.list"))
    proxied = read_list(os.path.join(src, "proxy.list"))
    bypass = read_list(os.path.join(src, "bypass.list"))
    os.makedirs(out, exist_ok=True)
    write(os.path.join(out, "pac.js"), smart_script(direct, proxied))
    write(os.path.join(out, "browserGlobal.js"), global_script())
    write(os.path.join(out, "bypass"), bypass_members(bypass))


if __name__ == "__main__":
    main(sys.argv)
