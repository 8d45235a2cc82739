#pragma once

#include "socks/dnsanswercache.h"
#include "socks/dnspendingquestions.h"
#include "socks/udpassociations.h"

#include <QAbstractSocket>
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QPointer>
#include <QQueue>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

#include <QSslSocket>
struct UdpRelayFrame;

// The UDP half of the local SOCKS5 server (RFC 1928, section 7). Datagrams
// from clients that hold a UDP ASSOCIATE are wrapped into relay frames, keyed
// by the client's own address, and carried to the node over one shared TLS
// stream; the node's frames come back with the key and are handed to that
// client as SOCKS5 UDP datagrams. Repeated DNS questions are answered from a
// cache without asking the node.
class SocksUdpServer : public QUdpSocket
{
    Q_OBJECT

public:
    struct Limits
    {
        qint64 queueBytes = 1024 * 1024;  // frames waiting for the node stream
        // From opening a node stream to the node's answer (TCP, TLS and the
        // preamble): a stream not ready by then is dropped.
        int handshakeTimeoutMs = 10000;
        qint64 pendingTimeoutMs = DnsPendingQuestions::kDefaultTimeoutMs;
        int pendingEntries = DnsPendingQuestions::kDefaultMaxEntries;
        int cacheEntries = DnsAnswerCache::kDefaultMaxEntries;
    };

    explicit SocksUdpServer(QObject *parent = nullptr);
    SocksUdpServer(const Limits &limits, QObject *parent = nullptr);
    ~SocksUdpServer() override;

    void setAuth(int accountValue, int userId, const QByteArray &token);
    void setRemote(const QHostAddress &address, quint16 port);
    // Binds to 127.0.0.1 at port, exclusively: no other program may share
    // the port and take the relay's datagrams.
    bool bindRelay(quint16 port);

    // Datagrams are taken only from addresses that hold a live UDP
    // ASSOCIATE (the sessions, on their own threads, add and remove them).
    const std::shared_ptr<UdpAssociations> &associations() const { return m_associations; }

    // Milliseconds on a monotonic clock, also the associations'; tests
    // replace it before use.
    void setClock(std::function<qint64()> clock);

    qint64 queuedBytes() const { return m_queuedBytes; }
    bool streamReady() const { return m_remote && m_handshakeDone; }

private slots:
    void onRemoteConnected();
    void onRemoteTcpSocketError(QAbstractSocket::SocketError error);
    void onRemoteTcpSocketReadyRead();
    void onRemoteDisconnect();
    void onReadyRead();
    void flush();
    void onHandshakeTimeout();

private:
    void handleDatagram(const QByteArray &datagram, const QHostAddress &sender, quint16 senderPort);
    void handleFrame(const UdpRelayFrame &frame);
    void queueFrame(const QByteArray &frame);
    void openStream();
    void dropStream();
    qint64 now() const { return m_clock(); }

    QPointer<QSslSocket> m_remote;
    QHostAddress m_nodeAddress;
    quint16 m_nodePort = 0;
    QByteArray m_preamble;
    QQueue<QByteArray> m_queue;
    qint64 m_queuedBytes = 0;
    QByteArray m_received;
    bool m_handshakeDone = false;
    QTimer m_handshakeTimer;
    DnsPendingQuestions m_pending;
    DnsAnswerCache m_cache;
    int m_accountValue = 0;
    int m_userId = 0;
    QByteArray m_token;
    Limits m_limits;
    std::shared_ptr<UdpAssociations> m_associations;
    QElapsedTimer m_elapsed;
    std::function<qint64()> m_clock;
};
