/*
 * Performs a non-blocking TCP connect through the completion port. create opens the socket and
 * starts a write operation whose attempt callback first calls connect. On later calls it checks
 * SO_ERROR and getpeername to tell success, failure or a connect still in progress. The handler
 * gets true on failure and false on success, and after success takeSocket hands the descriptor out
 * without closing it.
 */
#include "bridge/socket/streamconnector.h"

#include "bridge/loop/eventloop.h"
#include "bridge/socket/private/socketutil.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

StreamConnector::~StreamConnector()
{
    release();
}

bool StreamConnector::create(const BridgeAddress &address, EventLoop &loop, Handler handler)
{
    release();
    // Family None gives length 0, and create then fails before opening a socket.
    m_addressLength = address.toSockaddr(m_address);
    if (m_addressLength == 0)
        return false;
    const int fd = openSocket(address.family, SOCK_STREAM);
    if (fd < 0)
        return false;
    if (!loop.port().associate(m_watch, fd)) {
        ::close(fd);
        return false;
    }
    m_loop = &loop;
    m_fd = fd;
    m_handler = std::move(handler);
    m_connectStarted = false;
    m_connected = false;
    m_operation.init(loop, [this](IoEvent event, size_t) { onCompletion(event); },
                     [this]() { return attemptConnect(); });
    // A refusal that the system reports at once still arrives through the
    // loop, like any other outcome of the connect.
    m_connecting = true;
    loop.port().start(m_watch, IoDirection::Write, m_operation);
    return true;
}

ssize_t StreamConnector::attemptConnect()
{
    if (!m_connectStarted) {
        m_connectStarted = true;
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&m_address), m_addressLength) == 0)
            return 0;
        // An in-progress connect is returned as -EAGAIN, the same value a call that would block
        // gives.
        if (errno == EINPROGRESS)
            return -EAGAIN;
        return -errno;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return -errno;
    if (error == 0) {
        // Writable without an error: connected, unless it is still going.
        sockaddr_storage peer;
        socklen_t peerLength = sizeof(peer);
        if (getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0)
            return errno == ENOTCONN ? -EAGAIN : -errno;
        return 0;
    }
    // SO_ERROR holds the connect's failure, for example ECONNREFUSED, which is returned negated.
    return -error;
}

void StreamConnector::onCompletion(IoEvent event)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    m_connecting = false;
    m_connected = event == IoEvent::Succeeded;
    if (m_handler)
        m_handler(!m_connected);
}

int StreamConnector::takeSocket()
{
    const int fd = m_fd;
    // Dissociating without closing lets the descriptor outlive the connector.
    if (m_loop && m_watch.fd >= 0)
        m_loop->port().dissociate(m_watch);
    m_operation.release();
    m_fd = -1;
    m_loop = nullptr;
    return fd;
}

void StreamConnector::release()
{
    if (!m_loop)
        return;
    if (m_fd >= 0) {
        // This is read before dissociate, which cancels the connect.
        const bool wasConnecting = m_connecting && m_operation.isPending();
        m_loop->port().dissociate(m_watch);   // cancels the connect
        ::close(m_fd);
        m_fd = -1;
        // Waits for the cancelled operation's completion, so it cannot run after release.
        if (wasConnecting)
            m_loop->wait(m_operation);
    }
    m_operation.release();
    m_connecting = false;
    m_loop = nullptr;
}
