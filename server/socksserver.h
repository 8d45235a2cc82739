#pragma once

#include <QAtomicInt>
#include <QHostAddress>
#include <QMutex>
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
// Threads: sessions run on a fixed set of worker threads, one per core,
// started with the listener. A worker that holds a ready node stream for a
// new connection accepts it itself; while none does, the server accepts on
// its own thread (which also runs the UDP relay) and hands each connection
// to the worker with the fewest sessions (among those, one with a node
// stream ready). A session stays on its worker until it ends. Each worker sweeps its own sessions for
// idleness and opens the node streams of the NodeStreamPool ahead of time.
// What the sessions need (identity, node, idle limit, clock) is fixed when
// the server starts listening and each worker holds it unchanged: the
// setters refuse once the server listens.
class SocksServer : public QTcpServer
{
    Q_OBJECT
public:
    // Node streams opened ahead of CONNECTs: at most this many at once, in
    // their handshake or ready.
    static constexpr int kReadyStreamLimit = 4;
    // After a failed accept (out of descriptors, most often) the listening
    // thread tries again this long after.
    static constexpr int kAcceptRetryMs = 100;

    explicit SocksServer(QObject *parent = nullptr);
    ~SocksServer() override;

    // Before startListening() only: false (and nothing changes) once the
    // server listens.
    bool setAuth(int accountValue, int userId, const QByteArray &token);
    bool setRemote(const QHostAddress &address, quint16 port);
    // Time source of the sessions' idle check (seconds since the epoch).
    bool setClock(SocksTcpSession::Clock clock);
    // Sessions silent for more than this many seconds are closed (default
    // SocksTcpSession::kIdleSeconds); each worker sweeps at least three
    // times within the limit.
    bool setIdleLimit(int seconds);

    // Listens on 127.0.0.1 at port, reads the TLS trust store (once per
    // process: the session threads never wait for it), starts the workers
    // with their idle sweeps. Returns false (and leaves errorString()) when
    // it does not listen: no node yet, a port that cannot be bound; true
    // when listening already.
    bool startListening(quint16 port);

    // On the server's thread:
    quint16 listenPort() const { return m_listenPort; }
    SocksUdpServer &udpRelay() { return m_udpRelay; }
    const NodeIdentity &identity() const { return m_settings.identity; }
    int idleLimit() const { return m_settings.idleSeconds; }
    // The most sessions held at once since the last call; starts again from
    // the current count.
    int takeSessionPeak();

    // Any thread; all 0 or empty before listening. Worker threads, the
    // sessions each one holds (until they are deleted), sessions not yet
    // closed, and the idle sweeps each worker has done.
    int workerCount() const;
    QVector<int> sessionsPerWorker() const;
    int sessionCount() const;
    int openSessionCount() const;
    QVector<int> idleSweepsPerWorker() const;
    // Node streams opened ahead of time: in their handshake or ready (never
    // more than kReadyStreamLimit), and ready with the workers.
    int nodeStreamsOutstanding() const;
    int nodeStreamsReady() const;
    // Workers that accept new connections themselves now, and the
    // connections they have accepted so far.
    int acceptingWorkers() const { return m_acceptingWorkers.loadAcquire(); }
    int acceptedByWorkers() const;
    // The most that one session holds of what its node sent and its client
    // has not taken yet. On the server's thread; waits for every worker.
    qint64 largestHeldForClient() const;
    // Whether this server's own thread accepts new connections now (it
    // stands back while a worker does).
    bool acceptsOnOwnThread() const { return m_ownThreadAccepts.loadAcquire() != 0; }

signals:
    void listenOn(quint16 port);
    // Each worker sweeps its sessions for idleness now, on its own thread
    // (they also do so on their own timers); returns at once.
    void checkIdle();
    // Every session closes, each on its worker's thread; returns at once.
    void shutdownSession();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    bool refuseOnceListening(const char *what) const;
    void startWorkers();
    void stopWorkers();
    // Queues f on every worker's thread; with wait, returns once all are done.
    void onEveryWorker(const std::function<void(RelayWorker *)> &f, bool wait) const;
    // One count of every worker, added up under the workers' lock.
    int sumOverWorkers(int (RelayWorker::*count)() const) const;
    // The worker for a new session, and the sessions all workers hold.
    RelayWorker *pickWorker(int *sessions);
    void workerAccepting(bool on);
    void followWorkers();

    struct Worker
    {
        QThread *thread = nullptr;
        RelayWorker *worker = nullptr;
    };
    // Changed on the server's thread only, under the lock; read there
    // without it, elsewhere with it.
    mutable QMutex m_workersLock;
    QVector<Worker> m_workers;
    std::unique_ptr<NodeStreamPool> m_pool;

    QAtomicInt m_acceptingWorkers;
    QAtomicInt m_ownThreadAccepts;
    int m_nextWorker = 0;
    int m_sessionPeak = 0;
    quint16 m_listenPort = 0;
    QTimer m_acceptRetry;
    SocksTcpSession::Settings m_settings;
    SocksUdpServer m_udpRelay;
};
