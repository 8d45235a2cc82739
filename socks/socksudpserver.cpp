/*
 * Carries SOCKS5 UDP datagrams between local clients and the node over one TLS stream, which is
 * opened only when a datagram needs it. A datagram from an associated client is checked and
 * answered from the DNS cache when possible; otherwise it is wrapped into a relay frame keyed by
 * its sender and put in a bounded queue. flush() drains that queue only after the node has
 * answered the preamble. Bytes from the node collect in m_received and are split into frames, and
 * each frame goes back to the client its key names, with DNS answers cached on the way. A stream
 * error, disconnect or handshake timeout drops the stream and the pending DNS questions, and the
 * next datagram opens a new stream.
 */
#include "socks/socksudpserver.h"

#include "socks/dnsmessage.h"
#include "socks/nodestream.h"
#include "socks/socksaddress.h"
#include "socks/streampreamble.h"
#include "socks/udprelayframe.h"

#include <QNetworkDatagram>
#include <QSslSocket>
#include <QtDebug>

namespace {

constexpr quint16 kDnsPort = 53;
// Shorter DNS parts (a header and a root question at most) carry no answer
// worth caching.
constexpr int kMinDnsAnswerSize = 17;
// Bytes of a client datagram before FRAG: RSV.
constexpr int kReservedSize = 2;
// Where ATYP is in a client datagram, and in a frame's payload (after FRAG).
constexpr int kDatagramAddressAt = kReservedSize + 1;
constexpr int kPayloadAddressAt = 1;
// This is the smallest client datagram: RSV (2), FRAG (1), ATYP (1), an IPv4 address (4) and a
// port (2).
constexpr int kMinDatagramSize = 10;

} // namespace

SocksUdpServer::SocksUdpServer(QObject *parent) : SocksUdpServer(Limits(), parent) {}

SocksUdpServer::SocksUdpServer(const Limits &limits, QObject *parent)
    : QUdpSocket(parent),
      m_nodeAddress(QHostAddress::LocalHost),
      m_pending(limits.pendingTimeoutMs, limits.pendingEntries),
      m_cache(limits.cacheEntries),
      m_limits(limits),
      m_associations(std::make_shared<UdpAssociations>())
{
    m_elapsed.start();
    // The default clock counts milliseconds since construction, and setClock() replaces it.
    // m_nodePort stays 0 until setRemote(), so until then datagrams only queue.
    m_clock = [this] { return m_elapsed.elapsed(); };
    m_handshakeTimer.setSingleShot(true);
    m_handshakeTimer.setInterval(limits.handshakeTimeoutMs);
    connect(&m_handshakeTimer, &QTimer::timeout, this, &SocksUdpServer::onHandshakeTimeout);
    connect(this, &QUdpSocket::readyRead, this, &SocksUdpServer::onReadyRead);
}

SocksUdpServer::~SocksUdpServer()
{
    // Signals are blocked first, so a disconnected or error signal raised by abort() cannot reach
    // dropStream() while the object is being destroyed.
    if (m_remote) {
        m_remote->blockSignals(true);
        m_remote->abort();
    }
}

void SocksUdpServer::setAuth(int accountValue, int userId, const QByteArray &token)
{
    m_accountValue = accountValue;
    m_userId = userId;
    m_token = token;
}

void SocksUdpServer::setRemote(const QHostAddress &address, quint16 port)
{
    m_nodeAddress = address;
    m_nodePort = port;
}

bool SocksUdpServer::bindRelay(quint16 port)
{
    return bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress);
}

void SocksUdpServer::setClock(std::function<qint64()> clock)
{
    // Associations and DNS timing get the same clock, so their times share one base.
    m_associations->setClock(clock);
    m_clock = std::move(clock);
}

void SocksUdpServer::onReadyRead()
{
    while (hasPendingDatagrams()) {
        const QNetworkDatagram datagram = receiveDatagram();
        if (!datagram.isValid())
            break;
        handleDatagram(datagram.data(), datagram.senderAddress(), quint16(datagram.senderPort()));
    }
}

void SocksUdpServer::handleDatagram(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort)
{
    // noteDatagram() refuses senders without an association and stamps the arrival time for those
    // that hold one.
    if (!m_associations->noteDatagram(sender))
        return;
    if (datagram.size() < kMinDatagramSize)
        return;
    SocksAddress address;
    if (!SocksAddress::read(datagram, kDatagramAddressAt, &address) || address.port == 0)
        return;

    UdpRelayFrame frame;
    frame.key = UdpRelayFrame::makeKey(sender, senderPort);
    // The payload drops the two RSV bytes. With a key of k bytes, a 100-byte datagram needs 1 + k
    // + 98 to fit within the frame limit; otherwise it is dropped, never split.
    if (1 + frame.key.size() + datagram.size() - kReservedSize > UdpRelayFrame::kMaxLength)
        return; // larger than a frame can carry
    if (address.port == kDnsPort) {
        const QByteArray query = datagram.mid(address.end);
        const DnsMessage message = DnsMessage::parse(query);
        if (message.questions().size() != 1)
            return;
        const qint64 t = now();
        // This client already has this query id on its way to the node, so the retry is dropped
        // and the coming answer serves it.
        if (m_pending.contains(frame.key, message.id(), t))
            return;
        const DnsQuestion &question = message.questions().first();
        // ATYP, DST.ADDR and DST.PORT: answers are kept per resolver asked.
        const QByteArray destination = datagram.mid(kDatagramAddressAt, address.end - kDatagramAddressAt);
        const QByteArray cacheKey = DnsAnswerCache::makeKey(destination, question);
        QByteArray answer = m_cache.lookup(cacheKey, t);
        if (!answer.isEmpty()) {
            // A cached answer still carries the id of the query that filled it. Its first two
            // bytes, the DNS id, are taken from this query so the client can match the reply.
            answer[0] = query[0];
            answer[1] = query[1];
            writeDatagram(datagram.left(address.end) + answer, sender, senderPort);
            return;
        }
        // This is recorded so handleFrame() can cache the node's answer once its id and question
        // match.
        m_pending.add(frame.key, message.id(), {cacheKey, DnsAnswerCache::questionKey(question)}, t);
    }
    frame.payload = datagram.mid(kReservedSize);
    queueFrame(frame.encode());
    flush();
}

void SocksUdpServer::queueFrame(const QByteArray &frame)
{
    // UDP may lose datagrams: while the node is out of reach the oldest give
    // way, so memory stays bounded and the newest (the retries) go first.
    while (!m_queue.isEmpty() && m_queuedBytes + frame.size() > m_limits.queueBytes)
        m_queuedBytes -= m_queue.dequeue().size();
    m_queue.enqueue(frame);
    m_queuedBytes += frame.size();
}

void SocksUdpServer::flush()
{
    // The first datagram opens the stream and waits in the queue. The readyRead handler calls
    // flush() again once the node has answered the preamble.
    if (!m_remote) {
        openStream();
        return;
    }
    if (!m_handshakeDone)
        return;
    // Frames beyond what the stream has not yet sent wait in the bounded
    // queue; encryptedBytesWritten() brings us back.
    while (!m_queue.isEmpty()
           && m_remote->bytesToWrite() + m_remote->encryptedBytesToWrite() < m_limits.queueBytes) {
        const QByteArray frame = m_queue.dequeue();
        m_queuedBytes -= frame.size();
        if (m_remote->write(frame) != frame.size())
            qWarning("UDP relay: a frame could not be written to the node stream");
    }
}

void SocksUdpServer::openStream()
{
    // With no node address or port, no stream is opened, and frames stay queued with the oldest
    // giving way under the byte bound.
    if (m_nodeAddress.isNull() || m_nodePort == 0)
        return;
    // The preamble is rebuilt whenever it is empty, and onRemoteConnected() clears it after
    // writing it, so every new stream gets one.
    if (m_preamble.isEmpty()) {
        NodeIdentity identity;
        identity.userId = m_userId;
        identity.accountValue = m_accountValue;
        identity.token = m_token;
        m_preamble = StreamPreamble::withKind(identity, StreamPreamble::UdpRelay);
    }
    m_handshakeDone = false;
    m_received.clear();
    QSslSocket *socket = NodeStream::create(this);
    m_remote = socket;
    connect(socket, &QSslSocket::encrypted, this, &SocksUdpServer::onRemoteConnected);
    connect(socket, &QAbstractSocket::errorOccurred, this, &SocksUdpServer::onRemoteTcpSocketError);
    connect(socket, &QAbstractSocket::disconnected, this, &SocksUdpServer::onRemoteDisconnect);
    connect(socket, &QIODevice::readyRead, this, &SocksUdpServer::onRemoteTcpSocketReadyRead);
    connect(socket, &QSslSocket::encryptedBytesWritten, this, &SocksUdpServer::flush);
    m_handshakeTimer.start();
    NodeStream::open(socket, m_nodeAddress, m_nodePort);
}

// A node that takes the connection and never answers would otherwise hold
// every datagram back until the process ends.
void SocksUdpServer::onHandshakeTimeout()
{
    if (!m_remote || m_handshakeDone)
        return;
    qWarning("UDP relay: the node stream was not ready within %d ms; opening a new stream with the next datagram",
             m_limits.handshakeTimeoutMs);
    dropStream();
}

void SocksUdpServer::onRemoteConnected()
{
    if (sender() != m_remote)
        return;
    m_remote->write(m_preamble);
    m_preamble.clear();
}

void SocksUdpServer::onRemoteTcpSocketError(QAbstractSocket::SocketError)
{
    if (sender() == m_remote)
        dropStream();
}

void SocksUdpServer::onRemoteDisconnect()
{
    if (sender() == m_remote)
        dropStream();
}

void SocksUdpServer::dropStream()
{
    m_handshakeTimer.stop();
    if (m_remote) {
        // Signals are blocked so abort() cannot re-enter this method, and deleteLater() keeps the
        // socket alive for any handler still on the stack.
        m_remote->blockSignals(true);
        m_remote->abort();
        m_remote->deleteLater();
        m_remote = nullptr;
    }
    m_handshakeDone = false;
    m_received.clear();
    // Answers to questions asked on the lost stream will not come: let the
    // clients' retries through.
    m_pending.clear();
}

void SocksUdpServer::onRemoteTcpSocketReadyRead()
{
    if (sender() != m_remote || state() != QAbstractSocket::BoundState)
        return;
    if (!m_handshakeDone) {
        // The node's answer to the preamble is one read; its content is the
        // node's business.
        if (m_remote->readAll().isEmpty())
            return;
        m_handshakeTimer.stop();
        m_handshakeDone = true;
        flush();
        return;
    }
    m_received.append(m_remote->readAll());
    int consumed = 0;
    for (;;) {
        UdpRelayFrame frame;
        int frameSize = 0;
        // decode() reads from the offset consumed, so several frames from one read are taken
        // without shifting the buffer. The bytes are removed once after the loop, and a partial
        // frame stays for the next read.
        const auto result = UdpRelayFrame::decode(m_received, &frame, &frameSize, consumed);
        if (result == UdpRelayFrame::NeedMore)
            break;
        if (result == UdpRelayFrame::Invalid) {
            qWarning("UDP relay: the node sent a frame that cannot be read; opening a new stream with the next datagram");
            dropStream();
            return;
        }
        consumed += frameSize;
        handleFrame(frame);
        // If the stream is gone after a frame, m_received no longer belongs to it, so the loop
        // stops without trimming.
        if (!m_remote)
            return;
    }
    m_received.remove(0, consumed);
}

void SocksUdpServer::handleFrame(const UdpRelayFrame &frame)
{
    QHostAddress client;
    quint16 clientPort = 0;
    // The key gives back the address and port that the client datagram came from. Frames for a
    // client whose association has ended are dropped.
    if (!UdpRelayFrame::parseKey(frame.key, &client, &clientPort) || !m_associations->contains(client))
        return;
    SocksAddress address;
    SocksAddress::read(frame.payload, kPayloadAddressAt, &address); // checked by the decoder
    // An answer is cached only when take() finds a pending question for this key and id, which
    // also removes that question, and the answer's first question matches the one that was asked.
    if (address.port == kDnsPort && frame.payload.size() - address.end >= kMinDnsAnswerSize) {
        const QByteArray answerBytes = frame.payload.mid(address.end);
        const DnsMessage answer = DnsMessage::parse(answerBytes);
        DnsPendingQuestions::Question question;
        const qint64 t = now();
        if (!answer.questions().isEmpty() && m_pending.take(frame.key, answer.id(), t, &question)
            && DnsAnswerCache::questionKey(answer.questions().first()) == question.questionKey)
            m_cache.insert(question.cacheKey, answerBytes, answer, t);
    }
    // Two zero RSV bytes in front of the payload, which starts at FRAG, make it a SOCKS5 UDP
    // datagram again.
    writeDatagram(QByteArray(2, '\0') + frame.payload, client, clientPort);
}
