// A stand-in for a newer client in the update's end-to-end test: it reports
// its version, process id and executable path (one line, to the file named
// by VEXALO_TEST_NEWCLIENT_REPORT and to stdout), then runs until it is
// stopped, at most two minutes.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

#include <climits>

int main()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0)
        exe[n] = '\0';
    char line[PATH_MAX + 64];
    std::snprintf(line, sizeof line, "version %s pid %ld exe %s\n", NEWCLIENT_VERSION, long(::getpid()), exe);
    std::fputs(line, stdout);
    std::fflush(stdout);
    if (const char *report = std::getenv("VEXALO_TEST_NEWCLIENT_REPORT")) {
        if (FILE *f = std::fopen(report, "a")) {
            std::fputs(line, f);
            std::fclose(f);
        }
    }
    for (int i = 0; i < 1200; ++i) {
        const timespec tenth{0, 100000000};
        ::nanosleep(&tenth, nullptr);
    }
    return 0;
}
