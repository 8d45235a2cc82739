// Linked into the client programs of the tests (the client, the test
// programs that play it, the window tests), in sanitizer builds only: their
// AddressSanitizer options start from VEXALO_CLIENT_ASAN_OPTIONS, and
// ASAN_OPTIONS comes after it as always. The tests set it to the slow
// unwinder (fast_unwind_on_malloc=0), which their leak stacks need for the
// suppressions of tests/lsan.supp to match. The programs that a client
// starts (vexaloserver, tunweave) inherit the variable but not this file:
// they keep the fast unwinder, as they would not with the option in
// ASAN_OPTIONS; under the slow one every allocation walks the stack, and the
// relay's start took tens of seconds.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr char kVariable[] = "VEXALO_CLIENT_ASAN_OPTIONS=";
// The environment as the kernel gave it to the process; a bigger one is
// cut, and the variable looked for in what was read.
char environment[256 * 1024];

// Nothing here may be checked by the sanitizers, whose memory is not mapped
// yet, nor call the C library, whose functions they replace.
#define VEXALO_UNCHECKED __attribute__((no_sanitize("address", "undefined")))

VEXALO_UNCHECKED bool startsWith(const char *text, const char *prefix)
{
    for (; *prefix; ++text, ++prefix) {
        if (*text != *prefix)
            return false;
    }
    return true;
}

} // namespace

// Called while the sanitizer starts, before the C library has its
// environment (getenv() finds nothing yet): the kernel's copy is read with
// plain system calls.
extern "C" __attribute__((visibility("default"))) VEXALO_UNCHECKED const char *__asan_default_options()
{
    static const char *options = nullptr;
    if (options)
        return options;
    options = "";
    const long fd = syscall(SYS_openat, AT_FDCWD, "/proc/self/environ", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return options;
    size_t size = 0;
    while (size < sizeof environment - 1) {
        const long n = syscall(SYS_read, fd, environment + size, sizeof environment - 1 - size);
        if (n <= 0)
            break;
        size += size_t(n);
    }
    syscall(SYS_close, fd);
    environment[size] = '\0';
    // "NAME=value\0NAME=value\0..."
    for (size_t at = 0; at < size;) {
        if (startsWith(environment + at, kVariable)) {
            options = environment + at + sizeof kVariable - 1;
            break;
        }
        while (at < size && environment[at] != '\0')
            ++at;
        ++at;
    }
    return options;
}
