#pragma once

#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

class QObject;
class QSslSocket;

// How a TLS stream toward a node (or the backend's direct channel) is
// opened as a QSslSocket: one that never goes through a proxy, keeps its
// read buffer at 64 KiB, turns on TCP_NODELAY and keep-alive once connected,
// and verifies the node's certificate (TLS 1.2 or later) against the system
// store (TrustStore::system()) plus any CA certificates added here. The
// stream is "ready" on encrypted(); errors arrive through errorOccurred().
// The relay's TCP sessions use NodeTlsConnection instead, with the same
// checks and trust anchors.
class NodeStream
{
public:
    static constexpr qint64 kReadBufferSize = 65536;

    // A new, unconnected stream owned by parent.
    static QSslSocket *create(QObject *parent);
    // Starts the TCP connection and TLS handshake to the node.
    static void open(QSslSocket *socket, const QHostAddress &node, quint16 port);

    // Process-wide extra trust anchors for node streams (PEM file). Returns
    // false and sets error when the file cannot be read or holds no
    // certificate.
    static bool addTrustedCaFile(const QString &path, QString *error = nullptr);
    static void addTrustedCaCertificates(const QList<QSslCertificate> &certificates);
    // The TLS configuration every new stream gets.
    static QSslConfiguration configuration();
    // The trust anchors themselves (the system store and the added
    // certificates), and a number that changes whenever they do.
    static QList<QSslCertificate> trustAnchors();
    static int trustGeneration();
};
