/*
 * Keeps one TLS stream to a configured server and carries API requests over it as length-prefixed
 * JSON frames, turning each reply frame into a Qt signal. A request is turned into a JSON object,
 * queued, and written only once the server's 16-byte answer to the preamble has been read.
 * connectToServer creates the socket, and onRemoteConnected writes the preamble after the
 * handshake. onRemoteTcpSocketReadyRead first collects that answer, then flushes the queue, then
 * reassembles frames for dispatchReply. close resets every per-connection field but keeps the
 * queue, so the next sendQueued reconnects and resends it.
 */
#include "net/directdatatunnel.h"

#include "net/nodetrust.h"
#include "net/private/writeall.h"
#include "socks/nodestream.h"
#include "socks/streampreamble.h"

#include <QDebug>
#include <QJsonDocument>
#include <QSslSocket>
#include <QtEndian>

namespace {

// Default watchdog period; setWatchdogInterval can change it later.
constexpr int kWatchdogMs = 5000;
// Caps how many unread bytes the socket buffers. A reply frame (at most 2 + 65535 bytes) can be
// larger than this, so it is reassembled across several reads.
constexpr qint64 kReadBufferSize = 32768;

// Reply paths with a signal of their own.
const QString kLogin = QStringLiteral("/api/login");
// Shares the login signal with kLogin in dispatchReply.
const QString kRegister = QStringLiteral("/api/register");
const QString kUserInfo = QStringLiteral("/api/user/getUserInfo");
const QString kBaseConfig = QStringLiteral("/api/baseConfig");
const QString kModifyNodeData = QStringLiteral("/api/node/modifyNodeData/hash2");
const QString kDynamicNodeData = QStringLiteral("/api/node/dynamicNodeData/hash2");
const QString kSortNode = QStringLiteral("/api/node/sortNode");

} // namespace

// The watchdog is not single-shot, so while it runs it emits failed() once every interval, not
// just once.
DirectDataTunnel::DirectDataTunnel(QObject *parent)
    : QObject(parent)
{
    m_watchdog.setInterval(kWatchdogMs);
    connect(&m_watchdog, &QTimer::timeout, this, &DirectDataTunnel::failed);
}

DirectDataTunnel::~DirectDataTunnel() = default;

void DirectDataTunnel::setWatchdogInterval(int milliseconds)
{
    m_watchdog.setInterval(milliseconds);
}

// With withParams true a "param" member is added even for an empty object. request() decides this
// from the text, so a parameter text of "{}" sends "param": {}, while requestJson with an empty
// object sends no "param". Headers with empty values are left out, and "meta" appears only if at
// least one header remains.
QJsonObject DirectDataTunnel::requestObject(const QString &path, const QJsonObject &params, bool withParams,
                                            const QMap<QString, QString> &headers)
{
    QJsonObject request{{QStringLiteral("path"), path}, {QStringLiteral("method"), QStringLiteral("POST")}};
    if (withParams)
        request.insert(QStringLiteral("param"), params);
    QJsonObject meta;
    for (auto it = headers.cbegin(); it != headers.cend(); ++it) {
        if (!it.value().isEmpty())
            meta.insert(it.key(), it.value());
    }
    if (!meta.isEmpty())
        request.insert(QStringLiteral("meta"), meta);
    return request;
}

// The length prefix is the byte count of the compact UTF-8 JSON in big-endian order. For example,
// a 300-byte body gets the prefix bytes 0x01 0x2C. An empty result is the only signal of refusal,
// because any accepted body yields at least 2 + 2 bytes ("{}").
QByteArray DirectDataTunnel::frame(const QJsonObject &object)
{
    const QByteArray body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    if (body.size() > kMaxFrameBody)
        return QByteArray();
    QByteArray out(2, '\0');
    qToBigEndian<quint16>(quint16(body.size()), out.data());
    return out + body;
}

void DirectDataTunnel::request(const QString &path, const QString &params, const QMap<QString, QString> &headers)
{
    // Without a server address the request is dropped, not queued.
    if (m_serverAddress.isNull())
        return;
    QJsonObject object;
    // An empty text means no parameters at all. Any non-empty text must parse to a JSON object, so
    // an array or a scalar is refused too.
    if (!params.isEmpty()) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(params.toUtf8(), &error);
        if (!doc.isObject()) {
            qWarning().noquote() << "direct channel: parameters of" << path
                                 << "are not a JSON object, request not sent:" << error.errorString();
            return;
        }
        object = doc.object();
    }
    enqueue(requestObject(path, object, !params.isEmpty(), headers));
}

void DirectDataTunnel::requestJson(const QString &path, const QJsonObject &params, const QMap<QString, QString> &headers)
{
    if (m_serverAddress.isNull())
        return;
    enqueue(requestObject(path, params, !params.isEmpty(), headers));
}

// A body over 65535 bytes cannot be framed: writing it would put a wrong
// length on the wire and desynchronise every later frame, so it is refused.
void DirectDataTunnel::enqueue(const QJsonObject &request)
{
    // The framed bytes are only a size check here and are thrown away. The object itself is queued
    // and framed again when sendQueued writes it.
    if (frame(request).isEmpty()) {
        qWarning().noquote() << "direct channel: request for" << request.value(QStringLiteral("path")).toString()
                             << "is longer than" << kMaxFrameBody << "bytes, not sent";
        return;
    }
    // sendQueued either writes it right away or, if the answer has not yet arrived, starts a
    // connection and leaves it queued.
    m_queue.append(request);
    sendQueued();
}

void DirectDataTunnel::setServer(const QHostAddress &address, quint16 port)
{
    // close() clears m_ready, so the sendQueued that follows opens a stream to the new address.
    // With a null address connectToServer does nothing and the queue waits.
    m_serverAddress = address;
    m_serverPort = port;
    close();
    sendQueued();
}

void DirectDataTunnel::sendQueued()
{
    // While a socket exists but the answer is still missing, nothing is done.
    // onRemoteTcpSocketReadyRead calls back in once the answer is complete.
    if (!m_ready) {
        if (!m_socket)
            connectToServer();
        return;
    }
    if (!m_socket)
        return;
    // takeFirst removes each request before it is written, so a request whose write is dropped by
    // writeBytes is not retried. The socket check ends the loop if the stream has gone meanwhile.
    while (!m_queue.isEmpty() && m_socket)
        writeBytes(frame(m_queue.takeFirst()));
}

void DirectDataTunnel::connectToServer()
{
    // Only one socket at a time: a call during a connection attempt returns at once.
    if (m_socket || m_serverAddress.isNull())
        return;
    NodeTrust::loadFromSettings();
    m_socket = NodeStream::create(this);
    m_socket->setReadBufferSize(kReadBufferSize);
    connect(m_socket, &QSslSocket::encrypted, this, &DirectDataTunnel::onRemoteConnected);
    connect(m_socket, &QAbstractSocket::errorOccurred, this, &DirectDataTunnel::onRemoteTcpSocketError);
    // A peer disconnect runs the same reset as an error.
    connect(m_socket, &QAbstractSocket::disconnected, this, &DirectDataTunnel::close);
    connect(m_socket, &QIODevice::readyRead, this, &DirectDataTunnel::onRemoteTcpSocketReadyRead);
    connect(m_socket, &QIODevice::bytesWritten, this, &DirectDataTunnel::bytesSend);
    connect(m_socket, QOverload<const QList<QSslError> &>::of(&QSslSocket::sslErrors), this,
            &DirectDataTunnel::onSslRemoteTcpSocketError);
    // m_preamble is emptied each time it is sent (see onRemoteConnected), so it is rebuilt once
    // per connection.
    if (m_preamble.isEmpty()) {
        m_tokenBytes.resize(StreamPreamble::kTokenSize);
        for (int i = 0; i < m_tokenBytes.size(); ++i)
            m_tokenBytes[i] = char(i);
        m_preamble = StreamPreamble::directChannel();
    }
    // Started before opening so a connection that never completes its handshake ends in failed().
    m_watchdog.start();
    NodeStream::open(m_socket, m_serverAddress, m_serverPort);
}

void DirectDataTunnel::onRemoteConnected()
{
    QByteArray preamble;
    // Swapping leaves m_preamble empty. This marks the preamble as sent and makes connectToServer
    // build a fresh one for the next connection.
    preamble.swap(m_preamble);
    writeBytes(preamble);
}

void DirectDataTunnel::writeBytes(QByteArray data)
{
    // When no usable stream exists, these bytes are lost and only a new connection attempt is
    // made.
    if (!m_socket || !m_socket->isValid()) {
        connectToServer(); // acts only when there is no socket; these bytes are dropped
        return;
    }
    // Each successful write rearms the watchdog; it is stopped only when bytes come back.
    if (writeAll(m_socket, std::move(data)))
        m_watchdog.start();
}

void DirectDataTunnel::onRemoteTcpSocketReadyRead()
{
    // Any incoming bytes count as an answer for the watchdog.
    m_watchdog.stop();
    // The pointer is kept to detect a socket that sendQueued or a receiver of a reply signal
    // closed or replaced; m_socket is compared with it after each such call.
    QSslSocket *const socket = m_socket;
    if (!socket)
        return;
    if (!m_ready) {
        // The answer may come in pieces, and frame bytes may follow it in the
        // same read: take exactly 16 bytes.
        m_answer += socket->read(kAnswerSize - m_answer.size());
        if (m_answer.size() < kAnswerSize) {
            m_watchdog.start(); // the rest of the answer is still due
            return;
        }
        // m_ready must be set before sendQueued, or that call would return without writing the
        // queue.
        m_ready = true;
        sendQueued();
        if (m_socket != socket)
            return;
    }
    while (m_socket == socket && socket->bytesAvailable() > 0) {
        // The two length bytes are read one at a time, and m_headerCount keeps how many have
        // arrived across reads. A frame whose prefix is split between two reads therefore still
        // yields the right length.
        if (m_headerCount < 2) {
            char c;
            if (!socket->getChar(&c))
                break;
            m_headerBytes[m_headerCount++] = static_cast<unsigned char>(c);
            if (m_headerCount < 2)
                continue;
            // For example, header bytes 0x01 0x2C give m_expectedLength 300.
            m_expectedLength = quint16(m_headerBytes[0] << 8 | m_headerBytes[1]);
            if (m_expectedLength == 0) {
                resetReader(); // an empty frame carries nothing
                continue;
            }
        }
        // Reads at most the bytes still missing, so bytes of the next frame stay in the socket for
        // the next loop pass.
        m_frameBuffer += socket->read(m_expectedLength - m_frameBuffer.size());
        if (m_frameBuffer.size() < m_expectedLength)
            break;
        // The copy is needed because resetReader clears m_frameBuffer before dispatch. Resetting
        // first lets a receiver that closes the tunnel find the reader already clean.
        const QByteArray frameBytes = m_frameBuffer;
        resetReader();
        // A receiver may close the tunnel or move it to another server; the
        // loop then stops at the check above.
        dispatchReply(frameBytes);
    }
    // Part of a frame has come: the rest is still due, so a server that
    // stalls in the middle of it is reported like a silent one.
    if (m_socket == socket && m_headerCount > 0)
        m_watchdog.start();
}

void DirectDataTunnel::resetReader()
{
    m_headerCount = 0;
    m_expectedLength = 0;
    m_frameBuffer.clear();
}

void DirectDataTunnel::dispatchReply(const QByteArray &frameBytes)
{
    // Invalid JSON, a non-object, an empty object, or an object without a non-empty "path" is
    // dropped with no signal and no log.
    const QJsonDocument doc = QJsonDocument::fromJson(frameBytes);
    if (!doc.isObject() || doc.object().isEmpty())
        return;
    const QJsonObject reply = doc.object();
    const QString path = reply.value(QStringLiteral("path")).toString();
    if (path.isEmpty())
        return;
    // Login and register replies share onLogin. onBaseConfig receives only the "data" member;
    // every other signal receives the whole frame text.
    if (path == kLogin || path == kRegister)
        emit onLogin(frameBytes);
    else if (path == kUserInfo)
        emit onUserGetUserInfo(frameBytes);
    else if (path == kBaseConfig)
        emit onBaseConfig(reply.value(QStringLiteral("data")));
    else if (path == kModifyNodeData)
        emit onNodeModifyNodeData(frameBytes);
    else if (path == kDynamicNodeData)
        emit onDynamicNodeData(frameBytes);
    else if (path == kSortNode)
        emit onGetrecommendnode(frameBytes);
    else
        emit onDataReceived(path, frameBytes);
}

void DirectDataTunnel::onRemoteTcpSocketError()
{
    // close does not stop the watchdog, so a wait that was pending still ends in failed().
    close();
}

void DirectDataTunnel::onSslRemoteTcpSocketError(QList<QSslError> errors)
{
    // Each TLS error is logged before the stream is dropped.
    for (const QSslError &e : errors)
        qDebug().noquote() << "direct channel: TLS error:" << e.errorString();
    close();
}

void DirectDataTunnel::close()
{
    // m_socket is cleared before the old socket is touched, so code reached during the close sees
    // no socket.
    QSslSocket *old = m_socket;
    m_socket = nullptr;
    m_ready = false;
    // A new connection must read a whole new 16-byte answer and start frame parsing from a header.
    m_answer.clear();
    resetReader();
    if (old) {
        // Disconnecting first keeps the old socket's disconnected signal from calling close again.
        // deleteLater is used because close may be running inside one of that socket's own
        // signals.
        old->disconnect(this);
        old->close();
        old->deleteLater();
    }
}
