#include "server/relayworker.h"

RelayWorker::RelayWorker(std::shared_ptr<const SocksTcpSession::Settings> settings, int poolLimit)
    : m_settings(std::move(settings)), m_readyStreams(&m_sessions, poolLimit, this), m_idleTimer(this)
{
    m_readyStreams.setNode(m_settings->nodeAddress, m_settings->nodePort);
    m_idleTimer.setInterval(int(qMin<qint64>(kIdleSweepMs, qint64(qMax(1, m_settings->idleSeconds)) * 1000 / 3)));
    connect(&m_idleTimer, &QTimer::timeout, this, &RelayWorker::checkIdle);
}

void RelayWorker::start()
{
    m_idleTimer.start();
}

void RelayWorker::adopt(qintptr descriptor)
{
    auto *session = new SocksTcpSession(descriptor, m_settings, this);
    connect(session, &QObject::destroyed, this, [this] { m_sessions.deref(); });
    if (!session->isValid()) {
        delete session;
        return;
    }
    m_open.ref();
    connect(session, &SocksTcpSession::finished, this, [this] { m_open.deref(); });
    session->setReadyStreams(&m_readyStreams);
}

void RelayWorker::checkIdle()
{
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->checkIdle();
    m_sweeps.ref();
}

void RelayWorker::closeAll()
{
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->close();
}
