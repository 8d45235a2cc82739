/*
 * A per-thread relay worker that owns SOCKS sessions, a pool of ready node streams and an idle
 * timer. Sessions arrive either through adopt, from the server, or through acceptWaiting on a
 * duplicate of the listening socket, and the accept notifier is enabled only while ready streams
 * outnumber sessions still waiting for their request. A session leaves m_awaitingRequest on
 * requestDone, on finished or on destruction, and each of these re-checks accepting. The atomic
 * counters change here and are read from other threads.
 */
#include "server/relayworker.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

RelayWorker::RelayWorker(std::shared_ptr<const SocksTcpSession::Settings> settings, int poolLimit)
    : m_settings(std::move(settings)), m_readyStreams(&m_sessions, poolLimit, this), m_idleTimer(this)
{
    m_readyStreams.setNode(m_settings->nodeAddress, m_settings->nodePort);
    // The sweep interval is a third of the idle limit, capped at 60 s: a 180 s limit gives 60000
    // ms and a 9 s limit gives 3000 ms; a limit below 1 s counts as 1 s.
    m_idleTimer.setInterval(int(qMin<qint64>(kIdleSweepMs, qint64(qMax(1, m_settings->idleSeconds)) * 1000 / 3)));
    connect(&m_idleTimer, &QTimer::timeout, this, &RelayWorker::checkIdle);
    connect(&m_readyStreams, &ReadyNodeStreams::readyCountChanged, this, &RelayWorker::updateAccepting);
}

RelayWorker::~RelayWorker()
{
    // The ready streams go after this body and report as they go.
    disconnect(&m_readyStreams, nullptr, this, nullptr);
    stopAccepting();
}

void RelayWorker::start()
{
    m_idleTimer.start();
}

void RelayWorker::acceptOn(qintptr listener, std::function<void(bool)> acceptingChanged)
{
    stopAccepting();
    // A descriptor of its own: the server may close its listening socket
    // while this thread still looks at it.
    const int fd = ::fcntl(int(listener), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return;
    m_listener = fd;
    m_acceptingChanged = std::move(acceptingChanged);
    m_acceptNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    // The notifier starts disabled, so updateAccepting sees a change and reports true through the
    // callback when streams are ready.
    m_acceptNotifier->setEnabled(false);
    connect(m_acceptNotifier, &QSocketNotifier::activated, this, &RelayWorker::acceptWaiting);
    updateAccepting();
}

void RelayWorker::stopAccepting()
{
    if (!m_acceptNotifier)
        return;
    const bool wasOn = m_acceptNotifier->isEnabled();
    delete m_acceptNotifier;
    m_acceptNotifier = nullptr;
    ::close(m_listener);
    m_listener = -1;
    // The callback hears false only when accepting was on, so each reported start is matched by
    // one stop.
    if (wasOn && m_acceptingChanged)
        m_acceptingChanged(false);
    m_acceptingChanged = nullptr;
}

// Listens while a connection accepted now would find a ready stream.
void RelayWorker::updateAccepting()
{
    if (!m_acceptNotifier)
        return;
    // The comparison is strict: with 3 ready streams and 2 waiting sessions the worker accepts;
    // with 2 and 2 it does not, since a new session would find no stream free.
    const bool on = m_readyStreams.readyCount() > m_awaitingRequest.size();
    if (on == m_acceptNotifier->isEnabled())
        return;
    m_acceptNotifier->setEnabled(on);
    if (m_acceptingChanged)
        m_acceptingChanged(on);
}

// Every thread that listens sees the connection; the first to accept it
// has it, the others find nothing.
void RelayWorker::acceptWaiting()
{
    // adopt adds each accepted session to m_awaitingRequest, so the loop stops once every ready
    // stream is spoken for, or when accept4 finds no waiting connection.
    while (m_acceptNotifier && m_readyStreams.readyCount() > m_awaitingRequest.size()) {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Out of descriptors or the like: the listening thread deals
                // with it; this thread listens again once its streams change.
                m_acceptNotifier->setEnabled(false);
                if (m_acceptingChanged)
                    m_acceptingChanged(false);
                return;
            }
            break;
        }
        // The count is raised before adopt because adopt's destroyed handler lowers m_sessions for
        // every session, including one rejected as invalid.
        expectSession();
        m_acceptedHere.ref();
        adopt(fd);
    }
    updateAccepting();
}

void RelayWorker::adopt(qintptr descriptor)
{
    auto *session = new SocksTcpSession(descriptor, m_settings, this);
    // This is connected before the validity check, so a session deleted at once still balances the
    // count raised by expectSession; anyone calling adopt must count first.
    connect(session, &QObject::destroyed, this, [this, session] {
        m_sessions.deref();
        requestDone(session);
    });
    if (!session->isValid()) {
        delete session;
        return;
    }
    m_open.ref();
    // m_open drops when the session finishes, while m_sessions drops only when it is destroyed, so
    // openSessionCount can be lower than sessionCount.
    connect(session, &SocksTcpSession::finished, this, [this] { m_open.deref(); });
    m_awaitingRequest.insert(session);
    connect(session, &SocksTcpSession::requestDone, this, [this, session] { requestDone(session); });
    // requestDone, finished and destruction may each call requestDone for one session; only the
    // first removal from the set triggers updateAccepting.
    connect(session, &SocksTcpSession::finished, this, [this, session] { requestDone(session); });
    session->setReadyStreams(&m_readyStreams);
    updateAccepting();
}

void RelayWorker::requestDone(QObject *session)
{
    if (m_awaitingRequest.remove(session))
        updateAccepting();
}

void RelayWorker::checkIdle()
{
    // Only sessions parented directly to the worker are swept, and the sweep count rises once the
    // pass is done.
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->checkIdle();
    m_sweeps.ref();
}

qint64 RelayWorker::largestHeldForClient() const
{
    qint64 largest = 0;
    for (const SocksTcpSession *s : findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly))
        largest = qMax(largest, s->heldForClient());
    return largest;
}

void RelayWorker::closeAll()
{
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->close();
}
