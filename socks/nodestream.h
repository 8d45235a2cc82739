#pragma once

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class QObject;
class QSslSocket;

// The one way a TLS stream toward a node (or the backend's direct channel)
// is opened, whoever opens it (the relay's sessions and its ready streams,
// the UDP relay, the probe, the direct channel): a QSslSocket that never
// goes through a proxy, keeps its read buffer at 64 KiB, turns on
// TCP_NODELAY and keep-alive once connected, and verifies the node's
// certificate (TLS 1.2 or later) against the system store
// (TrustStore::system()) plus any CA certificates added here, for the node's
// address as Qt matches a peer name. The stream is "ready" on encrypted();
// errors arrive through errorOccurred().
//
// Every stream starts from one configuration, built once and shared. A
// stream resumes the TLS session of an earlier stream to the same node
// (address and port) when one is kept, and keeps the session it gets for
// the next one (session tickets, RFC 8446 section 4.6.1 and RFC 5077):
// that spares the node's certificate chain and signature. Sessions live in
// this process's memory only.
class NodeStream
{
public:
    static constexpr qint64 kReadBufferSize = 65536;

    // A new, unconnected stream owned by parent.
    static QSslSocket *create(QObject *parent);
    // Starts the TCP connection and TLS handshake to the node.
    static void open(QSslSocket *socket, const QHostAddress &node, quint16 port);
    // The kernel's TCP state of a stream's socket (TCP_ESTABLISHED,
    // TCP_CLOSE_WAIT, ... of <netinet/tcp.h>), which also tells of an end
    // that Qt has not seen yet; -1 when it cannot be read.
    static int tcpState(qintptr descriptor);
    // Bytes that the kernel holds for a stream's socket and Qt has not read
    // yet (records of the node's: data, an alert, a session ticket), without
    // taking them; -1 when that cannot be read.
    static int bytesWaiting(qintptr descriptor);

    // Process-wide extra trust anchors for node streams (PEM file). Returns
    // false and sets error when the file cannot be read or holds no
    // certificate. Kept sessions are forgotten when the anchors change.
    static bool addTrustedCaFile(const QString &path, QString *error = nullptr);
    static void addTrustedCaCertificates(const QList<QSslCertificate> &certificates);
    // The TLS configuration every new stream gets.
    static QSslConfiguration configuration();

    // Whether a session of this node is kept for the next stream.
    static bool hasKeptSession(const QHostAddress &node, quint16 port);
    // Forgets every kept session.
    static void forgetSessions();
};
