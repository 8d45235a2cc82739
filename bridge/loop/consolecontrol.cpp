/*
 * Blocks SIGINT, SIGTERM and SIGHUP and reads them from a non-blocking signalfd registered with
 * the loop's completion port, so each signal arrives as a read completion on the loop thread.
 * install sets up the watch and the read record, onSignal re-arms the read and calls the handler
 * until finish(), and release takes both off the port and closes the descriptor.
 */
#include "bridge/loop/consolecontrol.h"

#include "bridge/loop/eventloop.h"

#include <cerrno>
#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

sigset_t controlSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

ConsoleControl::~ConsoleControl()
{
    release();
}

bool ConsoleControl::install(EventLoop &loop, Handler handler)
{
    // A second install first drops the previous descriptor and record, so only one signalfd is
    // watched at a time.
    release();
    const sigset_t set = controlSignals();
    // Blocking must come first: a signal that is not blocked takes its default action instead of
    // queuing for the signalfd.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return false;
    const int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        return false;
    m_loop = &loop;
    m_handler = std::move(handler);
    m_finished = false;
    // The attempt reads into m_info and turns a failure into -errno, as IoOperation expects, so an
    // empty signalfd yields -EAGAIN.
    m_read.init(loop, [this](IoEvent event, size_t) { onSignal(event); }, [this]() -> ssize_t {
        const ssize_t n = ::read(m_watch.fd, m_info, sizeof(m_info));
        return n < 0 ? -errno : n;
    });
    // On failure the record registered by init is released and m_loop cleared, so a later
    // release() or the destructor does nothing.
    if (!loop.port().associate(m_watch, fd)) {
        ::close(fd);
        m_read.release();
        m_loop = nullptr;
        return false;
    }
    loop.port().start(m_watch, IoDirection::Read, m_read);
    return true;
}

void ConsoleControl::onSignal(IoEvent event)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    if (event == IoEvent::Failed) {
        // Without the signalfd the signals stay blocked: nothing more to read.
        return;
    }
    // The read is restarted before the handler runs, so a signal arriving during the handler is
    // still picked up.
    m_loop->port().start(m_watch, IoDirection::Read, m_read);
    if (!m_finished && m_handler)
        m_handler();
}

void ConsoleControl::finish()
{
    m_finished = true;
}

void ConsoleControl::release()
{
    if (!m_loop)
        return;
    // The descriptor is saved first and closed only after the watch and the read record are off
    // the port.
    const int fd = m_watch.fd;
    m_loop->port().dissociate(m_watch);
    m_read.release();
    if (fd >= 0)
        ::close(fd);
    m_loop = nullptr;
}
