#include "server/relayprocess.h"

#include <csignal>
#include <cstdlib>
#include <exception>

#include <malloc.h>

#include <sys/resource.h>

void prepareRelayProcess()
{
    std::signal(SIGPIPE, SIG_IGN);

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    // Only the core limit: marking the process non-dumpable would also hide
    // /proc/PID/exe from its own user, which is how the client finds and
    // stops the relay.
    rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);

    std::set_terminate([] { std::_Exit(EXIT_FAILURE); });
}

void releaseFreeMemory()
{
    malloc_trim(0);
}
