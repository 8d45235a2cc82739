# Sourced by scripts/test, and by the test that checks the leak checking
# itself: the sanitizer options of every test run. LeakSanitizer reads the
# suppressions of Qt's and OpenSSL's own process-lifetime allocations from
# tests/lsan.supp.
_vexalo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$_vexalo_root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
unset _vexalo_root
