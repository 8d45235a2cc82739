#include "server/socksserver.h"

#include "server/relayworker.h"
#include "socks/nodestream.h"
#include "socks/nodestreampool.h"

#include <QSslSocket>
#include <QThread>
#include <QtDebug>

#include <sys/socket.h>

SocksServer::SocksServer(QObject *parent) : QTcpServer(parent)
{
    m_idleTimer.setInterval(kIdleCheckMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &SocksServer::checkIdle);
    // Both reach every session on its own thread and return once done.
    connect(this, &SocksServer::checkIdle, this, [this] { onEveryWorker([](RelayWorker *w) { w->checkIdle(); }); });
    connect(this, &SocksServer::shutdownSession, this,
            [this] { onEveryWorker([](RelayWorker *w) { w->closeAll(); }); });
}

SocksServer::~SocksServer()
{
    if (isListening())
        close();
    stopWorkers();
}

void SocksServer::setAuth(int accountValue, int userId, const QByteArray &token)
{
    m_identity.accountValue = accountValue;
    m_identity.userId = userId;
    m_identity.token = token;
    m_udpRelay.setAuth(accountValue, userId, token);
}

void SocksServer::setRemote(const QHostAddress &address, quint16 port)
{
    m_nodeAddress = address;
    m_nodePort = port;
    m_udpRelay.setRemote(address, port);
    // Holders first: a stream for the new node must not find a holder that
    // still expects the old one (it would only be dropped).
    for (const Worker &w : qAsConst(m_workers)) {
        RelayWorker *worker = w.worker;
        QMetaObject::invokeMethod(worker, [worker, address, port] { worker->setNode(address, port); },
                                  Qt::QueuedConnection);
    }
    if (m_pool)
        m_pool->setNode(address, port);
}

bool SocksServer::startListening(quint16 port)
{
    if (isListening())
        return true;
    if (m_nodePort == 0 || m_nodeAddress.isNull())
        return false;
    if (!listen(QHostAddress::LocalHost, port))
        return false;
    // Qt listens with a backlog of 50: a browser that opens many
    // connections at once would see some of them wait for a SYN retry.
    ::listen(int(socketDescriptor()), SOMAXCONN);
    // Without its UDP port the relay still serves TCP.
    if (!m_udpRelay.bindRelay(port))
        qWarning("vexaloserver: no UDP relay on 127.0.0.1 port %u: %s", port,
                 qPrintable(m_udpRelay.errorString()));
    m_listenPort = port;
    // Reading the trust store takes a moment (seconds on a busy machine):
    // now, once, with the port already taken, and never by a session thread,
    // whose other sessions would wait for it.
    NodeStream::configuration();
    startWorkers();
    m_idleTimer.start();
    emit listenOn(port);
    return true;
}

void SocksServer::startWorkers()
{
    if (!m_workers.isEmpty())
        return;
    {
        // Qt registers some types on a socket's first use; done here once,
        // not by several threads at the same moment.
        QSslSocket warmUp;
    }
    const int count = qMax(1, QThread::idealThreadCount());
    m_pool = std::make_unique<NodeStreamPool>(kReadyStreamLimit);
    for (int i = 0; i < count; ++i) {
        Worker w;
        w.thread = new QThread;
        w.thread->setObjectName(QStringLiteral("relay %1").arg(i));
        w.worker = new RelayWorker((kReadyStreamLimit + count - 1) / count);
        w.worker->readyNodeStreams()->setPool(m_pool.get());
        m_pool->addHolder(w.worker->readyNodeStreams());
        w.worker->moveToThread(w.thread);
        // Deleted on its own thread once that thread's loop has ended.
        connect(w.thread, &QThread::finished, w.worker, &QObject::deleteLater);
        w.thread->start();
        m_workers.append(w);
    }
    setRemote(m_nodeAddress, m_nodePort);
}

// The holders let go of their streams and stop reporting, the pool goes,
// then the sessions.
void SocksServer::stopWorkers()
{
    if (m_workers.isEmpty())
        return;
    onEveryWorker([](RelayWorker *w) { w->readyNodeStreams()->detach(); });
    m_pool.reset();
    onEveryWorker([](RelayWorker *w) { w->closeAll(); });
    for (const Worker &w : qAsConst(m_workers)) {
        w.thread->quit();
        w.thread->wait();
        delete w.thread;
    }
    m_workers.clear();
}

void SocksServer::onEveryWorker(const std::function<void(RelayWorker *)> &f) const
{
    for (const Worker &w : m_workers) {
        RelayWorker *worker = w.worker;
        QMetaObject::invokeMethod(worker, [worker, &f] { f(worker); }, Qt::BlockingQueuedConnection);
    }
}

QVector<int> SocksServer::sessionsPerWorker() const
{
    QVector<int> counts;
    for (const Worker &w : m_workers)
        counts.append(w.worker->sessionCount());
    return counts;
}

int SocksServer::sessionCount() const
{
    int n = 0;
    for (const Worker &w : m_workers)
        n += w.worker->sessionCount();
    return n;
}

int SocksServer::takeSessionPeak()
{
    const int peak = qMax(m_sessionPeak, sessionCount());
    m_sessionPeak = sessionCount();
    return peak;
}

int SocksServer::openSessionCount() const
{
    int n = 0;
    onEveryWorker([&n](RelayWorker *w) { n += w->openSessions(); });
    return n;
}

int SocksServer::nodeStreamsOutstanding() const
{
    return m_pool ? m_pool->outstanding() : 0;
}

int SocksServer::nodeStreamsReady() const
{
    int n = 0;
    for (const Worker &w : m_workers)
        n += w.worker->readyStreams();
    return n;
}

void SocksServer::setClock(SocksTcpSession::Clock clock)
{
    m_clock = std::move(clock);
}

void SocksServer::setIdleLimit(int seconds)
{
    m_idleSeconds = qMax(1, seconds);
    m_idleTimer.setInterval(int(qMin<qint64>(kIdleCheckMs, qint64(m_idleSeconds) * 1000 / 3)));
}

// The least busy worker; among equals one with a node stream ready, so that
// the CONNECT to come need not wait for a handshake; then the next in turn.
RelayWorker *SocksServer::pickWorker() const
{
    RelayWorker *best = nullptr;
    int bestSessions = 0;
    bool bestReady = false;
    const int n = m_workers.size();
    for (int k = 0; k < n; ++k) {
        RelayWorker *w = m_workers.at((m_nextWorker + k) % n).worker;
        const int sessions = w->sessionCount();
        const bool ready = w->readyStreams() > 0;
        if (!best || sessions < bestSessions || (sessions == bestSessions && ready && !bestReady)) {
            best = w;
            bestSessions = sessions;
            bestReady = ready;
        }
    }
    m_nextWorker = (m_nextWorker + 1) % qMax(1, n);
    return best;
}

void SocksServer::incomingConnection(qintptr descriptor)
{
    if (m_nodePort == 0 || m_workers.isEmpty())
        return;
    RelayWorker::SessionSettings settings;
    settings.listenPort = m_listenPort;
    settings.nodeAddress = m_nodeAddress;
    settings.nodePort = m_nodePort;
    settings.sessionParameter = m_sessionParameter;
    settings.identity = &m_identity;
    settings.udpRelay = &m_udpRelay;
    settings.clock = m_clock;
    settings.idleSeconds = m_idleSeconds;
    settings.server = this;
    RelayWorker *worker = pickWorker();
    worker->expectSession();
    m_sessionPeak = qMax(m_sessionPeak, sessionCount());
    QMetaObject::invokeMethod(worker, [worker, descriptor, settings] { worker->adopt(descriptor, settings); },
                              Qt::QueuedConnection);
}
