// Linked into the long-running programs that tests start and stop with
// SIGTERM (vexaloserver and the fakes), in sanitizer builds only. Such a
// program ends by the signal's default action, which skips LeakSanitizer's
// check at exit, so its leaks would never be seen. Here one thread takes
// SIGTERM, runs the leak check on the live process (everything still in use
// is reachable; what the program lost is not) and then ends the process by
// the default action, as if nothing had been added: a leak ends it instead
// with LeakSanitizer's report and exit code.
#include <sanitizer/lsan_interface.h>

#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

void *waitForTerm(void *)
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }
    // timeout(1) follows its SIGTERM with a SIGCONT. One that arrives while
    // LeakSanitizer attaches to the threads cancels a stop that it waits
    // for, and the check never ends: let it arrive first. Should the check
    // hang all the same, SIGALRM ends the process (killed by signal 14),
    // so that no test waits for it forever.
    usleep(100 * 1000);
    alarm(20);
    __lsan_do_leak_check();
    alarm(0);
    std::signal(SIGTERM, SIG_DFL);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    raise(SIGTERM);
    return nullptr;
}

// Before main, so that every thread the program starts inherits the blocked
// signal and only the waiting thread takes it. (A program it started would
// inherit the block as well: none of the programs this goes into starts one.)
__attribute__((constructor)) void installLeakCheckOnTerm()
{
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &term, nullptr) != 0)
        return;
    pthread_t thread;
    if (pthread_create(&thread, nullptr, waitForTerm, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
        return;
    }
    pthread_detach(thread);
}

} // namespace
