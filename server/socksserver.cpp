#include "server/socksserver.h"

#include "server/relayworker.h"
#include "socks/nodestream.h"
#include "socks/nodestreampool.h"

#include <QMutexLocker>
#include <QSslSocket>
#include <QThread>
#include <QtDebug>

#include <sys/socket.h>
#include <unistd.h>

SocksServer::SocksServer(QObject *parent) : QTcpServer(parent), m_acceptRetry(this)
{
    m_settings.nodeAddress = QHostAddress(QHostAddress::LocalHost);
    m_settings.udpAssociations = m_udpRelay.associations();
    connect(this, &SocksServer::checkIdle, this,
            [this] { onEveryWorker([](RelayWorker *w) { w->checkIdle(); }, false); });
    connect(this, &SocksServer::shutdownSession, this,
            [this] { onEveryWorker([](RelayWorker *w) { w->closeAll(); }, false); });
    // A failed accept makes QTcpServer stop accepting for good (out of
    // descriptors, it would otherwise be woken again at once by the
    // connections still waiting); and nothing tells when descriptors come
    // free again. So it tries again after a pause, for as long as it
    // fails, unless a worker accepts meanwhile.
    m_acceptRetry.setSingleShot(true);
    m_acceptRetry.setInterval(kAcceptRetryMs);
    connect(this, &QTcpServer::acceptError, &m_acceptRetry, qOverload<>(&QTimer::start));
    connect(&m_acceptRetry, &QTimer::timeout, this, &SocksServer::followWorkers);
}

SocksServer::~SocksServer()
{
    onEveryWorker([](RelayWorker *w) { w->stopAccepting(); }, true);
    m_ownThreadAccepts.storeRelease(0);
    if (isListening())
        close();
    stopWorkers();
}

// The sessions' settings are fixed once the workers hold them.
bool SocksServer::refuseOnceListening(const char *what) const
{
    if (m_workers.isEmpty())
        return false;
    qWarning("vexaloserver: %s after the relay has started listening is ignored", what);
    return true;
}

bool SocksServer::setAuth(int accountValue, int userId, const QByteArray &token)
{
    if (refuseOnceListening("setAuth"))
        return false;
    m_settings.identity.accountValue = accountValue;
    m_settings.identity.userId = userId;
    m_settings.identity.token = token;
    m_udpRelay.setAuth(accountValue, userId, token);
    return true;
}

bool SocksServer::setRemote(const QHostAddress &address, quint16 port)
{
    if (refuseOnceListening("setRemote"))
        return false;
    m_settings.nodeAddress = address;
    m_settings.nodePort = port;
    m_udpRelay.setRemote(address, port);
    return true;
}

bool SocksServer::setClock(SocksTcpSession::Clock clock)
{
    if (refuseOnceListening("setClock"))
        return false;
    m_settings.clock = std::move(clock);
    return true;
}

bool SocksServer::setIdleLimit(int seconds)
{
    if (refuseOnceListening("setIdleLimit"))
        return false;
    m_settings.idleSeconds = qMax(1, seconds);
    return true;
}

bool SocksServer::startListening(quint16 port)
{
    if (isListening())
        return true;
    if (m_settings.nodePort == 0 || m_settings.nodeAddress.isNull())
        return false;
    // Reading the trust store takes a moment (the whole system store when
    // SSL_CERT_FILE or SSL_CERT_DIR names it): once, before the port is
    // taken. The client counts the relay as started once the port accepts,
    // and waits for that; a session thread must never do it, nor the loop
    // once clients may be waiting for their answers.
    NodeStream::configuration();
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
    m_settings.listenPort = port;
    m_ownThreadAccepts.storeRelease(1);
    startWorkers();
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
    const auto settings = std::make_shared<const SocksTcpSession::Settings>(m_settings);
    const int count = qMax(1, QThread::idealThreadCount());
    auto pool = std::make_unique<NodeStreamPool>(kReadyStreamLimit);
    QVector<Worker> workers;
    for (int i = 0; i < count; ++i) {
        Worker w;
        w.thread = new QThread;
        w.thread->setObjectName(QStringLiteral("relay %1").arg(i));
        w.worker = new RelayWorker(settings, (kReadyStreamLimit + count - 1) / count);
        w.worker->readyNodeStreams()->setPool(pool.get());
        pool->addHolder(w.worker->readyNodeStreams());
        w.worker->moveToThread(w.thread);
        // Deleted on its own thread once that thread's loop has ended.
        connect(w.thread, &QThread::finished, w.worker, &QObject::deleteLater);
        w.thread->start();
        workers.append(w);
    }
    {
        QMutexLocker locker(&m_workersLock);
        m_workers = workers;
        m_pool = std::move(pool);
    }
    const qintptr listener = socketDescriptor();
    const auto acceptingChanged = [this](bool on) { workerAccepting(on); };
    onEveryWorker([listener, acceptingChanged](RelayWorker *w) {
        w->start();
        w->acceptOn(listener, acceptingChanged);
    }, true);
    m_pool->setNode(settings->nodeAddress, settings->nodePort);
}

// Any thread. The listening thread stays out of the way while a worker
// accepts (a connection it took would go over to a worker first), and
// takes over when none does.
void SocksServer::workerAccepting(bool on)
{
    const int before = on ? m_acceptingWorkers.fetchAndAddOrdered(1) : m_acceptingWorkers.fetchAndAddOrdered(-1);
    if ((on && before == 0) || (!on && before == 1))
        QMetaObject::invokeMethod(this, &SocksServer::followWorkers, Qt::QueuedConnection);
}

void SocksServer::followWorkers()
{
    if (!isListening())
        return;
    const bool own = m_acceptingWorkers.loadAcquire() == 0;
    if (own)
        resumeAccepting();
    else
        pauseAccepting();
    m_ownThreadAccepts.storeRelease(own);
}

// The holders let go of their streams and stop reporting, the pool goes,
// then the sessions.
void SocksServer::stopWorkers()
{
    if (m_workers.isEmpty())
        return;
    onEveryWorker([](RelayWorker *w) { w->stopAccepting(); }, true);
    onEveryWorker([](RelayWorker *w) { w->readyNodeStreams()->detach(); }, true);
    onEveryWorker([](RelayWorker *w) { w->closeAll(); }, true);
    QVector<Worker> workers;
    std::unique_ptr<NodeStreamPool> pool;
    {
        QMutexLocker locker(&m_workersLock);
        workers.swap(m_workers);
        pool = std::move(m_pool);
    }
    for (const Worker &w : qAsConst(workers)) {
        w.thread->quit();
        w.thread->wait();
        delete w.thread;
    }
}

void SocksServer::onEveryWorker(const std::function<void(RelayWorker *)> &f, bool wait) const
{
    for (const Worker &w : m_workers) {
        RelayWorker *worker = w.worker;
        if (wait)
            QMetaObject::invokeMethod(worker, [worker, &f] { f(worker); }, Qt::BlockingQueuedConnection);
        else
            QMetaObject::invokeMethod(worker, [worker, f] { f(worker); }, Qt::QueuedConnection);
    }
}

qint64 SocksServer::largestHeldForClient() const
{
    qint64 largest = 0;
    onEveryWorker([&largest](RelayWorker *w) { largest = qMax(largest, w->largestHeldForClient()); }, true);
    return largest;
}

int SocksServer::workerCount() const
{
    QMutexLocker locker(&m_workersLock);
    return m_workers.size();
}

int SocksServer::sumOverWorkers(int (RelayWorker::*count)() const) const
{
    QMutexLocker locker(&m_workersLock);
    int n = 0;
    for (const Worker &w : m_workers)
        n += (w.worker->*count)();
    return n;
}

QVector<int> SocksServer::sessionsPerWorker() const
{
    QMutexLocker locker(&m_workersLock);
    QVector<int> counts;
    for (const Worker &w : m_workers)
        counts.append(w.worker->sessionCount());
    return counts;
}

int SocksServer::sessionCount() const
{
    return sumOverWorkers(&RelayWorker::sessionCount);
}

int SocksServer::openSessionCount() const
{
    return sumOverWorkers(&RelayWorker::openSessionCount);
}

QVector<int> SocksServer::idleSweepsPerWorker() const
{
    QMutexLocker locker(&m_workersLock);
    QVector<int> counts;
    for (const Worker &w : m_workers)
        counts.append(w.worker->idleSweeps());
    return counts;
}

int SocksServer::nodeStreamsOutstanding() const
{
    QMutexLocker locker(&m_workersLock);
    return m_pool ? m_pool->outstanding() : 0;
}

int SocksServer::nodeStreamsReady() const
{
    return sumOverWorkers(&RelayWorker::readyStreams);
}

int SocksServer::acceptedByWorkers() const
{
    return sumOverWorkers(&RelayWorker::acceptedHere);
}

int SocksServer::takeSessionPeak()
{
    const int now = sessionCount();
    const int peak = qMax(m_sessionPeak, now);
    m_sessionPeak = now;
    return peak;
}

// The least busy worker; among equals one with a node stream ready, so that
// the CONNECT to come need not wait for a handshake; then the next in turn.
RelayWorker *SocksServer::pickWorker(int *sessions)
{
    RelayWorker *best = nullptr;
    int bestSessions = 0;
    bool bestReady = false;
    int total = 0;
    const int n = m_workers.size();
    for (int k = 0; k < n; ++k) {
        RelayWorker *w = m_workers.at((m_nextWorker + k) % n).worker;
        const int held = w->sessionCount();
        const bool ready = w->readyStreams() > 0;
        total += held;
        if (!best || held < bestSessions || (held == bestSessions && ready && !bestReady)) {
            best = w;
            bestSessions = held;
            bestReady = ready;
        }
    }
    m_nextWorker = (m_nextWorker + 1) % qMax(1, n);
    *sessions = total;
    return best;
}

void SocksServer::incomingConnection(qintptr descriptor)
{
    if (m_workers.isEmpty()) {
        ::close(int(descriptor)); // not taken up
        return;
    }
    int sessions = 0;
    RelayWorker *worker = pickWorker(&sessions);
    worker->expectSession();
    m_sessionPeak = qMax(m_sessionPeak, sessions + 1);
    QMetaObject::invokeMethod(worker, [worker, descriptor] { worker->adopt(descriptor); }, Qt::QueuedConnection);
}
