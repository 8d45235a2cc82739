#!/usr/bin/env bash
# leakcheck_test.sh LEAKY: the leak checking of the test runs (the options
# and suppressions of scripts/test, the leak check on SIGTERM of the programs
# that tests start, tests/tools/sanitizer-run) reports a leak of our own
# code, also when it happens under Qt's own frames, and nothing when there
# is none.
set -uo pipefail
leaky="$1"
src="${VEXALO_SOURCE_DIR:-$(cd "$(dirname "$0")/../../.." && pwd)}"
# The options of scripts/test, as they stand (not those of this run, whose
# reports sanitizer-run collects).
. "$src/scripts/lib/sanitizers.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

expect_report() {   # CASE OUTPUT-FILE
    grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$2" || { fail "$1: no LeakSanitizer report"; return; }
    grep -q 'Direct leak of 4099 byte(s)' "$2" || fail "$1: the 4099 bytes are not reported"
    grep -q 'leakOnPurpose' "$2" || fail "$1: the report does not name leakOnPurpose"
}
expect_no_report() {   # CASE OUTPUT-FILE
    if grep -q 'Sanitizer' "$2"; then fail "$1: unexpected report"; cat "$2" >&2; fi
}

# ---- programs that end ------------------------------------------------------
for mode in slot thread clean; do
    "$leaky" "$mode" >"$work/$mode.out" 2>&1
    rc=$?
    if [ "$mode" = clean ]; then
        [ "$rc" = 0 ] || fail "clean: exit status $rc"
        expect_no_report clean "$work/$mode.out"
    else
        [ "$rc" != 0 ] || fail "$mode: exit status 0 despite the leak"
        expect_report "$mode" "$work/$mode.out"
    fi
done

# ---- programs that tests stop with SIGTERM ---------------------------------
for mode in serve serve-clean; do
    coproc LEAKY { exec "$leaky" "$mode" 2>"$work/$mode.out"; }
    pid=$LEAKY_PID
    if ! read -r -t 20 line <&"${LEAKY[0]}" || [ "$line" != ready ]; then
        fail "$mode: did not start"
        kill -9 "$pid" 2>/dev/null
        continue
    fi
    kill -TERM "$pid"
    wait "$pid"
    rc=$?
    if [ "$mode" = serve ]; then
        [ "$rc" != 0 ] && [ "$rc" != 143 ] || fail "serve: exit status $rc, not LeakSanitizer's"
        expect_report serve "$work/$mode.out"
    else
        [ "$rc" = 143 ] || fail "serve-clean: exit status $rc, not the end by SIGTERM"
        expect_no_report serve-clean "$work/$mode.out"
    fi
done

# ---- a report that only a log file would have seen --------------------------
"$src/tests/tools/sanitizer-run" sh -c '"$0" slot >/dev/null 2>&1; exit 0' "$leaky" >"$work/hidden.out" 2>&1
rc=$?
[ "$rc" != 0 ] || fail "sanitizer-run: a child's hidden report did not fail the run"
expect_report "sanitizer-run" "$work/hidden.out"
"$src/tests/tools/sanitizer-run" sh -c '"$0" clean >/dev/null 2>&1' "$leaky" >"$work/quiet.out" 2>&1
rc=$?
[ "$rc" = 0 ] || fail "sanitizer-run: exit status $rc without a report"

# ---- suppressions name functions, never a whole library ---------------------
# A pattern names a library when it holds ".so" ("libcrypto.so.3") or when
# its file name starts with "lib" ("libcrypto", "libQt5Core", or either
# behind a folder).
whole_library='^[[:space:]]*leak:[[:space:]]*([^#]*\.so|([^#[:space:]]*/)?lib)'
suppresses_a_library() {   # SUPPRESSIONS-FILE: lists the offending lines
    grep -nE "$whole_library" "$1"
}
if suppresses_a_library "$src/tests/lsan.supp" >&2; then
    fail "tests/lsan.supp suppresses a whole library"
fi
# The guard itself: each of these files must be caught.
for bad in 'leak:libcrypto' 'leak:libQt5Core.so.5' '  leak:/usr/lib/x86_64-linux-gnu/libssl.so.3' \
    'leak:libQt5Network # a comment'; do
    printf '# a function first\nleak:QThread::start\n%s\n' "$bad" >"$work/bad.supp"
    suppresses_a_library "$work/bad.supp" >/dev/null || fail "the guard lets '$bad' through"
done
printf 'leak:QThread::start\n# leak:libcrypto is only mentioned here\nleak:RAND_get0_public\n' >"$work/good.supp"
if suppresses_a_library "$work/good.supp" >&2; then
    fail "the guard refuses function names"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "leak checking: every case as expected"
