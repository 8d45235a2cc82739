#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>

#include "socks/socksudpserver.h"
#include "socks/sockstcpsession.h"
#include "socks/streampreamble.h"

// The relay's listening SOCKS5 endpoint on 127.0.0.1: every accepted
// connection becomes a SocksTcpSession that relays to the node with this
// server's identity values. The UDP half (the UDP relay at the same port)
// hooks into setAuth(), setRemote() and startListening().
class SocksServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int kIdleCheckMs = 60 * 1000;

    explicit SocksServer(QObject *parent = nullptr);
    ~SocksServer() override;

    void setAuth(int accountValue, int userId, const QByteArray &token);
    void setRemote(const QHostAddress &address, quint16 port);
    // Listens on 127.0.0.1 at port and starts the idle sweep. Returns false
    // (and leaves errorString()) when it does not listen: no node yet, a
    // port that cannot be bound; true when listening already.
    bool startListening(quint16 port);

    quint16 listenPort() const { return m_listenPort; }
    SocksUdpServer &udpRelay() { return m_udpRelay; }
    const NodeIdentity &identity() const { return m_identity; }
    // Time source of the sessions' idle check (seconds since the epoch).
    void setClock(SocksTcpSession::Clock clock);
    // Sessions silent for more than this many seconds are closed (default
    // SocksTcpSession::kIdleSeconds); the sweep runs at least three times
    // within the limit.
    void setIdleLimit(int seconds);
    int idleLimit() const { return m_idleSeconds; }

signals:
    void bytesRead(qint64 count);
    void bytesSend(qint64 count);
    void listenOn(quint16 port);
    void checkIdle();
    void shutdownSession();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    quint16 m_listenPort = 0;
    QHostAddress m_nodeAddress{QHostAddress::LocalHost};
    quint16 m_nodePort = 0;
    int m_sessionParameter = 10;
    int m_idleSeconds = SocksTcpSession::kIdleSeconds;
    QTimer m_idleTimer;
    NodeIdentity m_identity;
    SocksTcpSession::Clock m_clock;
    SocksUdpServer m_udpRelay;
};
