/*
 * Owns a connected TCP descriptor taken over from a StreamConnector and runs its send and receive
 * through the loop's completion port. Each stream interface hands a buffer to onSend or onReceive.
 * That starts an operation whose attempt callback calls send or recv once, and the completion
 * passes the byte count back through done. Errors, and a zero-byte read that marks the peer's end
 * of stream, go to the handler as Error or ReceiveClosed instead.
 */
#include "bridge/socket/streamconnection.h"

#include "bridge/loop/eventloop.h"
#include "bridge/socket/private/socketutil.h"
#include "bridge/socket/streamconnector.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

StreamConnection::~StreamConnection()
{
    release();
}

bool StreamConnection::create(StreamConnector &connector, EventLoop &loop, Handler handler)
{
    release();
    // Only a connector whose connect succeeded is taken over; otherwise it is left untouched.
    if (!connector.isConnected())
        return false;
    const int fd = connector.takeSocket();
    // takeSocket has already cleared the connector's loop, so this release closes nothing.
    connector.release();
    if (fd < 0)
        return false;
    if (!loop.port().associate(m_watch, fd)) {
        ::close(fd);
        return false;
    }
    m_loop = &loop;
    m_fd = fd;
    m_handler = std::move(handler);
    m_peerClosed = false;
    m_sendOperation.init(loop, [this](IoEvent event, size_t bytes) { onSendCompleted(event, bytes); },
                         [this]() -> ssize_t {
                             // With MSG_NOSIGNAL, a write to a closed peer fails with EPIPE
                             // instead of raising SIGPIPE.
                             const ssize_t n = ::send(m_fd, m_sendData, size_t(m_sendLength), MSG_NOSIGNAL);
                             return n < 0 ? -errno : n;
                         });
    m_receiveOperation.init(loop, [this](IoEvent event, size_t bytes) { onReceiveCompleted(event, bytes); },
                            [this]() -> ssize_t {
                                const ssize_t n = ::recv(m_fd, m_receiveBuffer, size_t(m_receiveCapacity), 0);
                                return n < 0 ? -errno : n;
                            });
    return true;
}

void StreamConnection::release()
{
    if (!m_loop)
        return;
    // Releasing the parts cancels and waits for what they have in flight.
    releaseSend();
    releaseReceive();
    m_loop->port().dissociate(m_watch);
    ::close(m_fd);
    m_fd = -1;
    m_sendOperation.release();
    m_receiveOperation.release();
    m_loop = nullptr;
}

bool StreamConnection::localAddress(BridgeAddress &out) const
{
    return socketLocalAddress(m_fd, out);
}

void StreamConnection::initSend()
{
    m_sendInterface.emplace(*m_loop, [this](const uint8_t *data, int length) { onSend(data, length); });
}

void StreamConnection::releaseSend()
{
    if (!m_sendInterface)
        return;
    if (m_sendOperation.isPending()) {
        m_loop->port().cancel(m_sendOperation);
        m_loop->wait(m_sendOperation);
    }
    m_sendInterface.reset();
}

void StreamConnection::initReceive()
{
    m_receiveInterface.emplace(*m_loop, [this](uint8_t *buffer, int capacity) { onReceive(buffer, capacity); });
}

void StreamConnection::releaseReceive()
{
    if (!m_receiveInterface)
        return;
    if (m_receiveOperation.isPending()) {
        m_loop->port().cancel(m_receiveOperation);
        m_loop->wait(m_receiveOperation);
    }
    m_receiveBuffer = nullptr;
    m_receiveInterface.reset();
}

void StreamConnection::onSend(const uint8_t *data, int length)
{
    m_sendData = data;
    m_sendLength = length;
    m_loop->port().start(m_watch, IoDirection::Write, m_sendOperation);
}

void StreamConnection::onSendCompleted(IoEvent event, size_t bytes)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    // A completion with zero bytes sent is reported as an error rather than passed to done.
    if (event == IoEvent::Failed || bytes == 0) {
        report(Event::Error);
        return;
    }
    // Passes the count actually sent, which may be less than m_sendLength.
    m_sendInterface->done(int(bytes));
}

void StreamConnection::onReceive(uint8_t *buffer, int capacity)
{
    m_receiveBuffer = buffer;
    m_receiveCapacity = capacity;
    m_loop->port().start(m_watch, IoDirection::Read, m_receiveOperation);
}

void StreamConnection::onReceiveCompleted(IoEvent event, size_t bytes)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    if (event == IoEvent::Failed) {
        report(Event::Error);
        return;
    }
    if (bytes == 0) {
        // End of stream is recorded, and the receive interface gets no done call for this buffer.
        m_peerClosed = true;
        report(Event::ReceiveClosed);
        return;
    }
    m_receiveInterface->done(int(bytes));
}

void StreamConnection::report(Event event)
{
    if (m_handler)
        m_handler(event);
}
