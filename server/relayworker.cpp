#include "server/relayworker.h"

RelayWorker::RelayWorker(int poolLimit) : m_readyStreams(&m_sessions, poolLimit, this) {}

void RelayWorker::adopt(qintptr descriptor, const SessionSettings &settings)
{
    auto *session = new SocksTcpSession(descriptor, settings.listenPort, settings.nodeAddress, settings.nodePort,
                                        settings.sessionParameter, true, this);
    connect(session, &QObject::destroyed, this, [this] { m_sessions.deref(); });
    if (!session->isValid()) {
        delete session;
        return;
    }
    session->setServer(settings.identity);
    session->setUdpRelay(settings.udpRelay);
    session->setReadyStreams(&m_readyStreams);
    if (settings.clock)
        session->setClock(settings.clock);
    session->setIdleLimit(settings.idleSeconds);
    if (settings.server) {
        connect(session, SIGNAL(bytesSend(qint64)), settings.server, SIGNAL(bytesSend(qint64)));
        connect(session, SIGNAL(bytesRead(qint64)), settings.server, SIGNAL(bytesRead(qint64)));
    }
}

void RelayWorker::checkIdle()
{
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->checkIdle();
}

void RelayWorker::closeAll()
{
    const auto sessions = findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly);
    for (SocksTcpSession *s : sessions)
        s->close();
}

void RelayWorker::setNode(const QHostAddress &address, quint16 port)
{
    m_readyStreams.setNode(address, port);
}

int RelayWorker::openSessions() const
{
    int n = 0;
    for (const SocksTcpSession *s : findChildren<SocksTcpSession *>(QString(), Qt::FindDirectChildrenOnly))
        n += s->stage() != SocksTcpSession::Closed;
    return n;
}
