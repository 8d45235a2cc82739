#include "socks/sockstcpsession.h"

#include "socks/nodestream.h"
#include "socks/private/localconnection.h"
#include "socks/readynodestreams.h"
#include "socks/socksrequest.h"
#include "socks/udpassociations.h"

#include <QDateTime>
#include <QSslSocket>
#include <QtEndian>

#include <limits>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

namespace {

const QByteArray kConnectSucceeded = QByteArray::fromHex("05000001000000001010");

// What one read moves from one side to the other, in a buffer that all
// sessions of a thread share.
char *scratch()
{
    static thread_local QByteArray buffer(int(SocksTcpSession::kReadBufferSize), Qt::Uninitialized);
    return buffer.data();
}

} // namespace

SocksTcpSession::SocksTcpSession(qintptr descriptor, std::shared_ptr<const Settings> settings, QObject *parent)
    : QObject(parent), m_settings(std::move(settings))
{
    touch();
    m_toClientTimer.setSingleShot(true);
    m_toClientTimer.setInterval(0);
    connect(&m_toClientTimer, &QTimer::timeout, this, &SocksTcpSession::pumpToClient);

    // The client's connection, with TCP_NODELAY and keep-alive; it reads
    // straight into the session's buffers (see LocalConnection).
    auto *local = new LocalConnection(descriptor, this);
    if (!local->isOpen()) {
        delete local;
        m_stage = Closed;
        return;
    }
    m_local = local;
    connect(m_local, &LocalConnection::failed, this, &SocksTcpSession::onLocalError);
    connect(m_local, &LocalConnection::readyRead, this, &SocksTcpSession::onLocalReadyRead);
    // Closed by the session itself once everything has gone out: the end.
    connect(m_local, &LocalConnection::closed, this, &SocksTcpSession::close);
    connect(m_local, &LocalConnection::bytesWritten, this, [this] { onLocalWritten(0); });
}

SocksTcpSession::~SocksTcpSession()
{
    endAssociation();
    releaseRemoteWatch();
}

void SocksTcpSession::releaseRemoteWatch()
{
    if (m_remoteWatch >= 0)
        ::close(m_remoteWatch);
    m_remoteWatch = -1;
}

bool SocksTcpSession::nodeWasReset() const
{
    return m_remoteWatch >= 0 && NodeStream::tcpState(m_remoteWatch) == TCP_CLOSE;
}

// Whether the node stream's error is the node's close_notify. Qt reports it
// as RemoteHostClosedError, as it does the end of the TCP connection and a
// reset, and tells it apart by its text alone.
bool SocksTcpSession::nodeSentCloseNotify() const
{
    return m_remote && m_remote->error() == QAbstractSocket::RemoteHostClosedError
           && m_remote->errorString() == QSslSocket::tr("The TLS/SSL connection has been closed");
}

// Closes the node stream now: the node sees its end at once.
void SocksTcpSession::dropRemote()
{
    releaseRemoteWatch();
    if (!m_remote)
        return;
    QSslSocket *s = m_remote;
    m_remote = nullptr;
    s->blockSignals(true);
    s->abort();
    s->deleteLater();
}

void SocksTcpSession::setReadyStreams(ReadyNodeStreams *streams)
{
    m_readyStreams = streams;
}

void SocksTcpSession::endAssociation()
{
    if (m_settings->udpAssociations && !m_associatedPeer.isNull())
        m_settings->udpAssociations->remove(m_associatedPeer);
    m_associatedPeer = QHostAddress();
}

qint64 SocksTcpSession::now() const
{
    return m_settings->clock ? m_settings->clock() : QDateTime::currentSecsSinceEpoch();
}

void SocksTcpSession::touch()
{
    m_lastActivity = now();
}

qint64 SocksTcpSession::heldForClient() const
{
    qint64 held = m_local ? m_local->bytesToWrite() : 0;
    if (m_remote)
        held += m_remote->bytesAvailable() + m_remote->encryptedBytesAvailable();
    return held;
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
    if (!m_local->write(reply.constData(), reply.size())) {
        close();
        return false;
    }
    return true;
}

// The client's end or failure, as read() or discard() reported it.
void SocksTcpSession::localGone(qint64 result)
{
    if (result == LocalConnection::Ended)
        onLocalDisconnect();
    else
        onLocalError();
}

// Appends what the client has sent to buffer, until it holds limit bytes or
// nothing more is waiting. Returns LocalConnection::NothingYet, or Ended or
// Failed when the client's side ended after what was read (for the caller
// to deal with once it has used those bytes).
qint64 SocksTcpSession::readLocalInto(QByteArray &buffer, int limit)
{
    while (buffer.size() < limit) {
        const int had = buffer.size();
        const int room = int(qMin<qint64>(limit - had, kReadBufferSize));
        buffer.resize(had + room);
        const qint64 n = m_local->read(buffer.data() + had, room);
        buffer.resize(had + int(qMax<qint64>(n, 0)));
        if (n > 0) {
            touch();
            continue;
        }
        return n;
    }
    return LocalConnection::NothingYet;
}

void SocksTcpSession::onLocalReadyRead()
{
    if (m_localClosed || m_remoteClosed || !m_local)
        return;
    switch (m_stage) {
    case Greeting:
    case Request: {
        // A client may send its request and end its side in one go: the
        // request counts all the same.
        const int had = m_handshake.size();
        const qint64 end = readLocalInto(m_handshake, int(kReadBufferSize));
        if (m_handshake.size() > had)
            handshake();
        if (end < 0 && m_stage != Closed)
            localGone(end);
        return;
    }
    case Connecting: {
        if (m_remoteEnded) {
            const qint64 n = m_local->discard();
            if (n < 0)
                localGone(n);
            return;
        }
        const qint64 end = readLocalInto(m_toNode, int(kQueueBound));
        if (end < 0) {
            localGone(end);
            return;
        }
        // The rest waits in the kernel (and then in the client) until the
        // stream stands.
        m_local->setReading(m_toNode.size() < kQueueBound);
        return;
    }
    case Relaying:
        pumpToNode();
        return;
    default: {
        const qint64 n = m_local->discard();
        if (n > 0)
            qCritical("Local unknown stage.");
        else if (n < 0)
            localGone(n);
        return;
    }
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
            emit requestDone();
            m_local->closeWhenWritten();
            return;
        }
        m_stage = Request;
    }
    if (m_stage != Request)
        return;
    const SocksRequest r = SocksRequest::parse(m_handshake, m_settings->nodeAddress);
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
        quint16 port = qToBigEndian(m_settings->listenPort);
        reply.append(reinterpret_cast<const char *>(&port), 2);
        m_stage = Associated;
        if (m_settings->udpAssociations) {
            m_associatedPeer = m_local->peerAddress();
            m_settings->udpAssociations->add(m_associatedPeer);
        }
        emit requestDone();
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
        createRemote(m_readyStreams ? m_readyStreams->take(m_settings->nodeAddress, m_settings->nodePort, this) : nullptr);
        writeRemoteHeader(tail);
        emit requestDone();
        return;
    }
    }
}

// ready: a stream from the pool, its handshake done; null opens a new one.
void SocksTcpSession::createRemote(QSslSocket *ready)
{
    m_remote = ready ? ready : NodeStream::create(this);
    connect(m_remote, &QSslSocket::encrypted, this, &SocksTcpSession::onRemoteConnected);
    connect(m_remote, &QSslSocket::encryptedBytesWritten, this, &SocksTcpSession::onRemoteWitten);
    connect(m_remote, &QAbstractSocket::errorOccurred, this, &SocksTcpSession::onRemoteError);
    connect(m_remote, &QIODevice::readyRead, this, &SocksTcpSession::onRemoteReadyRead);
    connect(m_remote, &QAbstractSocket::disconnected, this, &SocksTcpSession::onRemoteDisconnect);
}

void SocksTcpSession::writeRemoteHeader(const QByteArray &requestTail)
{
    m_toNode = StreamPreamble::withRequestTail(m_settings->identity, requestTail);
    touch();
    if (m_remote->isEncrypted())
        onRemoteConnected();
    else
        NodeStream::open(m_remote, m_settings->nodeAddress, m_settings->nodePort);
}

void SocksTcpSession::onRemoteConnected()
{
    if (m_stage != Connecting || !m_remote)
        return;
    touch();
    m_stage = Relaying;
    const qintptr fd = m_remote->socketDescriptor();
    if (fd >= 0)
        m_remoteWatch = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    m_remote->write(m_toNode);
    m_toNode = QByteArray();
    m_remote->flush();
    if (!m_remote)
        return; // the flush ended the session
    pumpToNode();
}

// Pumps run once at a time: a flush of the node stream can report its
// progress (onRemoteWitten) while a pump is still under way.
void SocksTcpSession::pumpToNode()
{
    if (m_stage != Relaying || !m_local || m_pumpingToNode)
        return;
    if (m_remoteEnded) {
        const qint64 n = m_local->discard(); // nowhere to go any more
        if (n < 0 && !m_localEnded)
            localGone(n);
        return;
    }
    if (!m_remote)
        return;
    if (!m_localEnded) {
        m_pumpingToNode = true;
        bool wrote = false;
        qint64 n = 0;
        while (queuedForNode() < kQueueBound) {
            n = m_local->read(scratch(), kReadBufferSize);
            if (n <= 0)
                break;
            touch();
            m_remote->write(scratch(), n);
            wrote = true;
        }
        // Encrypted and on its way now, not on the next turn of the loop.
        if (wrote)
            m_remote->flush();
        m_pumpingToNode = false;
        if (!m_local || !m_remote)
            return; // the flush ended the session
        if (n < 0) {
            localGone(n);
            return;
        }
        m_local->setReading(queuedForNode() < kQueueBound);
    }
    finishIfDrained();
}

// The TLS socket announces what it decrypts a few KiB at a time, many times
// over for one read from the node. The node's data moves on once that read
// has been decrypted whole: in one write to the client instead of one for
// every piece (a write to a socket costs much more than the bytes it copies).
// A zero timer rather than a posted call: it costs no wake-up of the loop,
// and the loop looks at its sockets once more before it fires, so that what
// the node sent meanwhile goes along.
void SocksTcpSession::onRemoteReadyRead()
{
    if (m_localClosed || m_remoteClosed || !m_local || !m_remote || m_toClientTimer.isActive())
        return;
    m_toClientTimer.start();
}

void SocksTcpSession::pumpToClient()
{
    if (m_stage != Relaying || !m_local || !m_remote || m_localClosed || m_remoteClosed)
        return;
    // What the client has not taken yet stays within kQueueBound.
    if (!passToClient(kQueueBound))
        return;
    followClient();
    finishIfDrained();
}

// Moves what the node stream holds decrypted into the client's queue until
// that holds limit bytes. False when the client's connection has failed:
// the session has closed then.
bool SocksTcpSession::passToClient(qint64 limit)
{
    while (m_remote && m_local && m_remote->bytesAvailable() > 0 && m_local->bytesToWrite() < limit) {
        const qint64 n = m_remote->read(scratch(), qMin(kReadBufferSize, limit - m_local->bytesToWrite()));
        if (n <= 0)
            break;
        touch();
        if (!m_local->write(scratch(), n)) {
            onLocalError();
            return false;
        }
    }
    return true;
}

// A client that does not take what it is sent at once has its bytes kept
// here (up to kQueueBound), and behind them the node stream would keep as
// much again in each of its buffers (encrypted, inside TLS, decrypted).
// While the client lags the node stream reads only a little ahead: the node
// waits in the kernel, and a client that does not read costs the relay
// little. Once the client has taken everything, the stream reads at full
// size again.
void SocksTcpSession::followClient()
{
    if (!m_remote || !m_local)
        return;
    const bool lagging = m_local->bytesToWrite() > 0;
    if (lagging == m_clientLagging)
        return;
    m_clientLagging = lagging;
    m_remote->setReadBufferSize(lagging ? kLaggingReadBufferSize : NodeStream::kReadBufferSize);
}

// Once the node has ended and everything it sent has been handed to the
// client, close the client's connection gracefully: its queued bytes go out
// first, then the session closes. The client's end alone closes nothing: the
// node's answer may still be on its way (the node stream has no half-close,
// so the stream stays open until the node ends it or the session idles out).
void SocksTcpSession::finishIfDrained()
{
    if (m_remoteEnded && m_local && (!m_remote || m_remote->bytesAvailable() == 0))
        m_local->closeWhenWritten();
}

// Some of what the client was owed has gone out: progress, whether the node
// is still there or not. More is taken from the node only once all of it
// has gone.
void SocksTcpSession::onLocalWritten(qint64)
{
    touch();
    if (m_local && m_local->bytesToWrite() == 0)
        pumpToClient();
}

void SocksTcpSession::onRemoteWitten(qint64)
{
    pumpToNode();
}

// The client has ended its sending side: everything it sent has been read.
// That is not the end of the session: many clients shut their sending side
// once their request is out and then wait for the answer. The session stops
// reading from the client and goes on delivering what the node sends.
void SocksTcpSession::onLocalDisconnect()
{
    if (m_stage == Closed || m_localEnded)
        return;
    m_localEnded = true;
    if (m_stage != Connecting && m_stage != Relaying) {
        close();
        return;
    }
    if (m_stage == Relaying)
        pumpToClient();
}

void SocksTcpSession::onRemoteDisconnect()
{
    if (m_stage == Closed)
        return;
    if (m_stage != Relaying) {
        close();
        return;
    }
    if (nodeWasReset())
        cut();
    else
        nodeEnded();
}

// The node has ended its stream in order: its close_notify, or the end of
// its TCP connection. Nothing more comes from it, and everything it sent is
// decrypted by now: Qt reports a close_notify once every record before it
// has been read, and the end of the connection once the socket's last
// bytes have been. That goes into the client's queue, and the stream is
// closed at once: the node sees its end now (a node that waits for the
// answer to its close_notify does not wait for a slow client), and the
// session holds no descriptor of the node any more. The client's
// connection ends in order once it has taken everything.
void SocksTcpSession::nodeEnded()
{
    if (m_remoteEnded || !m_local)
        return;
    m_remoteEnded = true;
    m_toClientTimer.stop();
    if (!passToClient(std::numeric_limits<qint64>::max()))
        return;
    dropRemote();
    finishIfDrained();
}

void SocksTcpSession::onLocalError()
{
    close();
}

void SocksTcpSession::onRemoteError()
{
    // The node's close_notify is its orderly end, whatever follows it: a
    // node that closes with data of the client's still unread has its kernel
    // reset the connection right after it, and by the time Qt reads the
    // close_notify the reset may have come too. Without one, Qt tells the end
    // of the TCP connection and a reset alike; the socket's TCP state tells
    // the reset apart.
    if (m_stage == Relaying
        && (nodeSentCloseNotify()
            || (m_remote && m_remote->error() == QAbstractSocket::RemoteHostClosedError && !nodeWasReset()))) {
        nodeEnded();
        return;
    }
    // Refused, reset, TLS handshake or verification failure: nothing will
    // come through this stream, and what the client got of its answer may be
    // cut.
    cut();
}

// Ends the session with a reset of the client's connection: an orderly end
// would pass what the client got for the whole answer.
void SocksTcpSession::cut()
{
    m_resetClient = true;
    close();
}

// Bytes on their way through the relayed stream that closing now would
// lose: the request while the node stream is not ready, what the node sent
// and the client has not taken, what the client sent and the node has not.
bool SocksTcpSession::carriesData() const
{
    if (m_stage == Connecting)
        return true;
    return m_stage == Relaying && (heldForClient() > 0 || (m_remote && queuedForNode() > 0));
}

void SocksTcpSession::checkIdle()
{
    // An association's control connection stays silent while its datagrams
    // flow; those count as activity.
    const int limit = m_settings->idleSeconds;
    if (m_stage == Associated && m_settings->udpAssociations && !m_associatedPeer.isNull()
        && m_settings->udpAssociations->sentRecently(m_associatedPeer, qint64(limit) * 1000))
        touch();
    if (now() - m_lastActivity <= limit)
        return;
    if (carriesData())
        cut();
    else
        close();
}

void SocksTcpSession::close()
{
    if (m_stage == Closed && !m_local && !m_remote)
        return;
    const bool wasOpen = m_stage != Closed;
    m_stage = Closed;
    if (wasOpen)
        emit finished();
    m_toClientTimer.stop();
    endAssociation();
    if (m_local && !m_localClosed) {
        m_localClosed = true;
        LocalConnection *s = m_local;
        m_local = nullptr;
        s->blockSignals(true);
        if (m_resetClient)
            s->reset();
        else
            s->abort();
        s->deleteLater();
    }
    m_remoteClosed = m_remoteClosed || m_remote;
    dropRemote();
    deleteLater();
}
