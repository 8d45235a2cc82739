#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTimer>
#include <QVector>

#include "socks/socksudpserver.h"
#include "socks/sockstcpsession.h"
#include "socks/streampreamble.h"

#include <functional>
#include <memory>

class NodeStreamPool;
class QThread;
class RelayWorker;

// The relay's listening SOCKS5 endpoint on 127.0.0.1: every accepted
// connection becomes a SocksTcpSession that relays to the node with this
// server's identity values. The UDP half (the UDP relay at the same port)
// hooks into setAuth(), setRemote() and startListening().
//
// Threads: the server accepts on its own thread, which also runs the UDP
// relay and the timers. Sessions run on a fixed set of worker threads, one
// per core, started with the listener: each accepted connection goes to the
// worker with the fewest sessions (among those, one with a node stream
// ready) and stays there until it ends. The workers also open the node
// streams of the NodeStreamPool ahead of time. The identity values and the
// idle settings are read by those threads: set them before listening.
class SocksServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int kIdleCheckMs = 60 * 1000;
    // Node streams opened ahead of CONNECTs: at most this many at once, in
    // their handshake or ready.
    static constexpr int kReadyStreamLimit = 4;

    explicit SocksServer(QObject *parent = nullptr);
    ~SocksServer() override;

    void setAuth(int accountValue, int userId, const QByteArray &token);
    void setRemote(const QHostAddress &address, quint16 port);
    // Listens on 127.0.0.1 at port, reads the TLS trust store (once per
    // process: the session threads never wait for it), starts the workers
    // and the idle sweep. Returns false (and leaves errorString()) when it
    // does not listen: no node yet, a port that cannot be bound; true when
    // listening already.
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

    // Worker threads (0 until listening) and the sessions each one holds;
    // readable from any thread.
    int workerCount() const { return m_workers.size(); }
    QVector<int> sessionsPerWorker() const;
    int sessionCount() const;
    // The most sessions held at once since the last call; starts again from
    // the current count.
    int takeSessionPeak();
    // Sessions not yet closed (asks every worker in turn: never call it on a
    // worker's thread).
    int openSessionCount() const;
    // Node streams opened ahead of time: in their handshake or ready (never
    // more than kReadyStreamLimit), and ready with the workers. Any thread.
    int nodeStreamsOutstanding() const;
    int nodeStreamsReady() const;

signals:
    void bytesRead(qint64 count);
    void bytesSend(qint64 count);
    void listenOn(quint16 port);
    void checkIdle();
    void shutdownSession();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void startWorkers();
    void stopWorkers();
    // Runs f on every worker's thread, one after the other, and returns when
    // all are done.
    void onEveryWorker(const std::function<void(RelayWorker *)> &f) const;
    RelayWorker *pickWorker() const;

    struct Worker
    {
        QThread *thread = nullptr;
        RelayWorker *worker = nullptr;
    };
    QVector<Worker> m_workers;
    std::unique_ptr<NodeStreamPool> m_pool;
    mutable int m_nextWorker = 0;
    int m_sessionPeak = 0;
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
