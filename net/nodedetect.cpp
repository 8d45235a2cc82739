/*
 * Runs one probe of a node at a time over a TLS stream, and reports the node's reply text, the
 * socket error text, or "timeout" through NodeDetectFinished. startDetect arms a single-shot timer
 * and opens the stream, and onSocketConnected writes the probe preamble followed by the filler.
 * socketReadyRead collects the length-prefixed answer. Each outcome goes through report, whose
 * m_reported flag makes later events of the same probe do nothing, and close detaches and deletes
 * the socket so the next probe creates a fresh one.
 */
#include "net/nodedetect.h"

#include "core/appsettings.h"
#include "net/nodetrust.h"
#include "net/private/writeall.h"
#include "socks/nodestream.h"

#include <QDebug>
#include <QSslSocket>
#include <QtEndian>

namespace {
// Size of the big-endian length in front of the answer.
constexpr int kLengthPrefix = 2;
constexpr int kDefaultTimeoutMs = 10000;
} // namespace

// The setting is read once here, and a missing or non-positive value gives 10000 ms.
NodeDetect::NodeDetect(QObject *parent)
    : QObject(parent)
    , m_timeoutMs(AppSettings::instance().integer(QStringLiteral("netServices/probeTimeoutMs")))
{
    if (m_timeoutMs <= 0)
        m_timeoutMs = kDefaultTimeoutMs;
    m_timer.setSingleShot(true);
    connect(&m_timer, &QTimer::timeout, this, &NodeDetect::onSocketConnectFailed);
}

NodeDetect::~NodeDetect() = default;

void NodeDetect::setTarget(const QHostAddress &address, quint16 port, int nodeId)
{
    m_address = address;
    m_port = port;
    m_nodeId = nodeId;
}

void NodeDetect::setIdentity(const NodeIdentity &identity)
{
    m_identity = identity;
    // Clearing the packet makes createSocket rebuild it with the new identity, though only when a
    // new socket is created.
    m_probePacket.clear();
}

void NodeDetect::startDetect(int count)
{
    m_count = count;
    m_answer.clear();
    m_reported = false;
    if (!m_socket)
        createSocket();
    // A negative count gives no filler. Byte i of the filler has the value i & 0xff.
    m_filler.resize(qMax(0, count));
    for (int i = 0; i < m_filler.size(); ++i)
        m_filler[i] = char(i & 0xff);
    m_timer.start(m_timeoutMs);
    NodeStream::open(m_socket, m_address, m_port);
}

void NodeDetect::createSocket()
{
    NodeTrust::loadFromSettings();
    m_socket = NodeStream::create(this);
    connect(m_socket, &QSslSocket::encrypted, this, &NodeDetect::onSocketConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &NodeDetect::onSocketTcpSocketError);
    connect(m_socket, &QAbstractSocket::disconnected, this, &NodeDetect::close);
    connect(m_socket, &QIODevice::readyRead, this, &NodeDetect::socketReadyRead);
    connect(m_socket, &QIODevice::bytesWritten, this, &NodeDetect::bytesSend);
    if (m_probePacket.isEmpty())
        m_probePacket = StreamPreamble::withKind(m_identity, StreamPreamble::Probe);
}

void NodeDetect::onSocketConnected()
{
    if (m_socket)
        writeAll(m_socket, m_probePacket + m_filler);
}

// The answer is a 2-byte big-endian length and that many bytes; it may arrive
// in pieces, so bytes are collected until it is whole (or the time limit
// ends the probe).
void NodeDetect::socketReadyRead()
{
    if (!m_socket || m_reported)
        return;
    m_answer += m_socket->readAll();
    // For example, a first read of 1 byte waits. Once 2 + 10 bytes have arrived for a length
    // prefix of 10, those 10 bytes are reported and any extra bytes are ignored.
    if (m_answer.size() < kLengthPrefix)
        return;
    const int length = qFromBigEndian<quint16>(m_answer.constData());
    if (m_answer.size() < kLengthPrefix + length)
        return;
    report(m_answer.mid(kLengthPrefix, length));
}

void NodeDetect::onSocketTcpSocketError()
{
    if (!m_socket || m_reported)
        return;
    report(m_socket->errorString().toUtf8());
}

void NodeDetect::onSocketConnectFailed()
{
    if (m_reported)
        return;
    report(QByteArrayLiteral("timeout"));
}

void NodeDetect::report(const QByteArray &data)
{
    // The flag is set and the timer stopped before close, so neither a socket error nor the
    // timeout can report a second time. The signal comes last, when m_socket is already null, so a
    // receiver that starts another probe gets a new socket.
    m_reported = true;
    m_timer.stop();
    close();
    emit NodeDetectFinished(data, m_address.toString(), m_nodeId);
}

// Lets go of the stream: after this no signal of the old socket reaches the
// probe, so nothing touches it once it is deleted.
void NodeDetect::close()
{
    QSslSocket *socket = m_socket;
    if (!socket)
        return;
    m_socket = nullptr;
    // Signals are detached before disconnecting, so disconnectFromHost cannot call back into close
    // or the error slot.
    socket->disconnect(this);
    socket->disconnectFromHost();
    socket->deleteLater();
}
