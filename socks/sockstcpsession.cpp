#include "socks/sockstcpsession.h"

#include "socks/nodestream.h"
#include "socks/nodestreampool.h"
#include "socks/socksrequest.h"
#include "socks/socksudpserver.h"

#include <QDateTime>
#include <QSslSocket>
#include <QTcpSocket>
#include <QtEndian>

#include <unistd.h>

namespace {

const QByteArray kConnectSucceeded = QByteArray::fromHex("05000001000000001010");

} // namespace

SocksTcpSession::SocksTcpSession(qintptr descriptor, quint16 listenPort, const QHostAddress &nodeAddress,
                                 quint16 nodePort, int, bool, QObject *parent)
    : QObject(parent),
      m_listenPort(listenPort),
      m_nodeAddress(nodeAddress),
      m_nodePort(nodePort),
      m_clock([] { return QDateTime::currentSecsSinceEpoch(); })
{
    touch();
    m_drainTimer.setSingleShot(true);
    m_drainTimer.setInterval(kDrainStallSeconds * 1000);
    connect(&m_drainTimer, &QTimer::timeout, this, &SocksTcpSession::close);

    auto *local = new QTcpSocket(this);
    if (!local->setSocketDescriptor(descriptor)) {
        ::close(int(descriptor));
        delete local;
        m_stage = Closed;
        return;
    }
    m_local = local;
    m_local->setReadBufferSize(kReadBufferSize);
    m_local->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_local->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connect(m_local, &QAbstractSocket::errorOccurred, this, &SocksTcpSession::onLocalError);
    connect(m_local, &QIODevice::readyRead, this, &SocksTcpSession::onLocalReadyRead);
    connect(m_local, &QAbstractSocket::disconnected, this, &SocksTcpSession::onLocalDisconnect);
    connect(m_local, &QIODevice::bytesWritten, this, &SocksTcpSession::onLocalWritten);
}

SocksTcpSession::~SocksTcpSession()
{
    endAssociation();
}

void SocksTcpSession::setServer(const NodeIdentity *identity)
{
    m_identity = identity;
}

void SocksTcpSession::setUdpRelay(SocksUdpServer *relay)
{
    m_udpRelay = relay;
}

void SocksTcpSession::setStreamPool(NodeStreamPool *pool)
{
    m_pool = pool;
}

void SocksTcpSession::endAssociation()
{
    if (m_udpRelay && !m_associatedPeer.isNull())
        m_udpRelay->removeAssociation(m_associatedPeer);
    m_associatedPeer = QHostAddress();
}

void SocksTcpSession::setClock(Clock clock)
{
    m_clock = std::move(clock);
    touch();
}

void SocksTcpSession::setIdleLimit(int seconds)
{
    m_idleSeconds = seconds;
}

void SocksTcpSession::touch()
{
    m_lastActivity = m_clock();
}

qint64 SocksTcpSession::queuedForNode() const
{
    return m_remote->bytesToWrite() + m_remote->encryptedBytesToWrite();
}

// A write that fails at once (the client has reset the connection) ends
// the session before this returns: false then, and nothing of the session
// may be used any more.
bool SocksTcpSession::replyToClient(const QByteArray &reply)
{
    m_local->write(reply);
    m_local->flush();
    return m_stage != Closed && m_local;
}

void SocksTcpSession::onLocalReadyRead()
{
    if (m_localClosed || m_remoteClosed || !m_local)
        return;
    switch (m_stage) {
    case Greeting:
    case Request: {
        const QByteArray data = m_local->readAll();
        if (data.isEmpty())
            return;
        touch();
        m_handshake += data;
        handshake();
        return;
    }
    case Connecting:
        if (m_remoteEnded) {
            m_local->readAll();
            return;
        }
        while (m_local->bytesAvailable() > 0 && m_toNode.size() < kQueueBound) {
            m_toNode += m_local->read(kReadBufferSize);
            touch();
        }
        return;
    case Relaying:
        pumpToNode();
        return;
    default:
        if (!m_local->readAll().isEmpty())
            qCritical("Local unknown stage.");
        return;
    }
}

void SocksTcpSession::handshake()
{
    if (m_stage == Greeting) {
        const SocksGreeting g = SocksGreeting::parse(m_handshake);
        if (g.status == SocksGreeting::NeedMore)
            return;
        m_handshake.remove(0, g.consumed);
        if (!replyToClient(g.reply))
            return;
        if (g.status == SocksGreeting::Socks4) {
            // A SOCKS4 request carries nothing the node could use: answer and
            // end the connection once the answer is out.
            m_localEnded = true;
            m_stage = Associated;
            m_local->disconnectFromHost();
            return;
        }
        m_stage = Request;
    }
    if (m_stage != Request)
        return;
    const SocksRequest r = SocksRequest::parse(m_handshake, m_nodeAddress);
    switch (r.status) {
    case SocksRequest::NeedMore:
        return;
    case SocksRequest::Refused:
        close();
        return;
    case SocksRequest::UdpAssociate: {
        // The datagrams themselves go to the server's UDP relay, bound to
        // 127.0.0.1 at the listen port; this connection only keeps the
        // association and carries nothing more.
        QByteArray reply = QByteArray::fromHex("050000017f000001");
        quint16 port = qToBigEndian(m_listenPort);
        reply.append(reinterpret_cast<const char *>(&port), 2);
        m_stage = Associated;
        if (m_udpRelay) {
            m_associatedPeer = m_local->peerAddress();
            m_udpRelay->addAssociation(m_associatedPeer);
        }
        if (!replyToClient(reply))
            return;
        if (m_handshake.size() > r.consumed)
            qCritical("Local unknown stage.");
        m_handshake.clear();
        return;
    }
    case SocksRequest::Connect: {
        const QByteArray tail = r.tail + m_handshake.mid(r.consumed);
        m_handshake.clear();
        m_stage = Connecting;
        if (!replyToClient(kConnectSucceeded))
            return;
        createRemote(m_pool ? m_pool->take(m_nodeAddress, m_nodePort, this) : nullptr);
        writeRemoteHeader(tail);
        return;
    }
    }
}

// ready: a stream from the pool, its handshake done; null opens a new one.
void SocksTcpSession::createRemote(QSslSocket *ready)
{
    m_remote = ready;
    if (!m_remote) {
        m_remote = NodeStream::create(this);
        NodeStream::resumeSessions(m_remote, m_nodeAddress, m_nodePort);
    }
    connect(m_remote, &QSslSocket::encrypted, this, &SocksTcpSession::onRemoteConnected);
    connect(m_remote, &QSslSocket::encryptedBytesWritten, this, &SocksTcpSession::onRemoteWitten);
    connect(m_remote, &QAbstractSocket::errorOccurred, this, &SocksTcpSession::onRemoteError);
    connect(m_remote, &QIODevice::readyRead, this, &SocksTcpSession::onRemoteReadyRead);
    connect(m_remote, &QAbstractSocket::disconnected, this, &SocksTcpSession::onRemoteDisconnect);
}

void SocksTcpSession::writeRemoteHeader(const QByteArray &requestTail)
{
    m_toNode = StreamPreamble::withRequestTail(m_identity ? *m_identity : NodeIdentity(), requestTail);
    touch();
    if (m_remote->isEncrypted())
        onRemoteConnected();
    else
        NodeStream::open(m_remote, m_nodeAddress, m_nodePort);
}

void SocksTcpSession::onRemoteConnected()
{
    if (m_stage != Connecting || !m_remote)
        return;
    touch();
    m_stage = Relaying;
    m_remote->write(m_toNode);
    m_toNode.clear();
    pumpToNode();
}

void SocksTcpSession::pumpToNode()
{
    if (m_stage != Relaying || !m_local || !m_remote)
        return;
    if (m_remoteEnded) {
        m_local->readAll(); // nowhere to go any more
        return;
    }
    while (m_local->bytesAvailable() > 0 && queuedForNode() < kQueueBound) {
        if (!move(m_local, m_remote))
            break;
    }
    finishIfDrained();
}

// One chunk from one socket to the other through a scratch buffer that all
// sessions of the thread share (the sockets copy what they keep).
bool SocksTcpSession::move(QIODevice *from, QIODevice *to)
{
    static thread_local QByteArray scratch(int(kReadBufferSize), Qt::Uninitialized);
    const qint64 n = from->read(scratch.data(), kReadBufferSize);
    if (n <= 0)
        return false;
    touch();
    to->write(scratch.constData(), n);
    return true;
}

void SocksTcpSession::onRemoteReadyRead()
{
    if (m_localClosed || m_remoteClosed || !m_local || !m_remote)
        return;
    pumpToClient();
}

void SocksTcpSession::pumpToClient()
{
    if (m_stage != Relaying || !m_local || !m_remote)
        return;
    if (m_localEnded) {
        m_remote->readAll();
        return;
    }
    while (m_remote->bytesAvailable() > 0 && m_local->bytesToWrite() < kQueueBound) {
        if (!move(m_remote, m_local))
            break;
    }
    finishIfDrained();
}

// Once the side that ended has handed over everything it sent, close the
// other side gracefully: its queued bytes go out first, then its
// disconnected() closes the session.
void SocksTcpSession::finishIfDrained()
{
    if (m_remoteEnded && m_remote && m_remote->bytesAvailable() == 0 && m_local
        && m_local->state() == QAbstractSocket::ConnectedState) {
        m_local->disconnectFromHost();
        return;
    }
    if (m_localEnded && m_stage == Relaying && m_local && m_local->bytesAvailable() == 0 && m_remote
        && m_remote->state() == QAbstractSocket::ConnectedState) {
        m_remote->disconnectFromHost();
    }
}

void SocksTcpSession::drainProgress()
{
    if (m_drainTimer.isActive())
        m_drainTimer.start();
    touch();
}

void SocksTcpSession::onLocalWritten(qint64)
{
    if (m_remoteEnded)
        drainProgress();
    pumpToClient();
}

void SocksTcpSession::onRemoteWitten(qint64)
{
    if (m_localEnded)
        drainProgress();
    pumpToNode();
}

void SocksTcpSession::onLocalDisconnect()
{
    if (m_stage == Closed)
        return;
    m_localEnded = true;
    if (m_remoteEnded || (m_stage != Connecting && m_stage != Relaying)) {
        close();
        return;
    }
    m_drainTimer.start();
    pumpToNode();
}

void SocksTcpSession::onRemoteDisconnect()
{
    if (m_stage == Closed)
        return;
    m_remoteEnded = true;
    if (m_localEnded || m_stage != Relaying) {
        close();
        return;
    }
    m_drainTimer.start();
    pumpToClient();
}

void SocksTcpSession::onLocalError()
{
    if (m_local && m_local->error() == QAbstractSocket::RemoteHostClosedError)
        return; // an orderly end: disconnected() follows
    close();
}

void SocksTcpSession::onRemoteError()
{
    if (m_remote && m_remote->error() == QAbstractSocket::RemoteHostClosedError
        && m_stage == Relaying)
        return; // an orderly end: disconnected() follows
    // Refused, reset, TLS handshake or verification failure: nothing will
    // come through this stream.
    close();
}

void SocksTcpSession::onRemoteSslError(QList<QSslError>)
{
}

void SocksTcpSession::checkIdle()
{
    // An association's control connection stays silent while its datagrams
    // flow; those count as activity.
    if (m_stage == Associated && m_udpRelay && !m_associatedPeer.isNull()
        && m_udpRelay->sentRecently(m_associatedPeer, qint64(m_idleSeconds) * 1000))
        touch();
    if (m_clock() - m_lastActivity > m_idleSeconds)
        close();
}

void SocksTcpSession::close()
{
    if (m_stage == Closed && !m_local && !m_remote)
        return;
    m_stage = Closed;
    m_drainTimer.stop();
    endAssociation();
    if (m_local && !m_localClosed) {
        m_localClosed = true;
        QTcpSocket *s = m_local;
        m_local = nullptr;
        s->blockSignals(true);
        s->abort();
        s->deleteLater();
    }
    if (m_remote && !m_remoteClosed) {
        m_remoteClosed = true;
        QSslSocket *s = m_remote;
        m_remote = nullptr;
        s->blockSignals(true);
        s->abort();
        s->deleteLater();
    }
    deleteLater();
}
