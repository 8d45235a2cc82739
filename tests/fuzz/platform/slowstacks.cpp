// The parsers read the system's JSON through Qt, whose parser loses memory
// on a key given twice (tests/lsan.supp). That suppression names the only
// Qt frame with a symbol, which the fast unwinder does not reach through
// Qt's own frames: this program (which starts no other) walks its
// allocation stacks with the slow one.
extern "C" const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
