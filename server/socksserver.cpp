#include "server/socksserver.h"

#include <QtDebug>

SocksServer::SocksServer(QObject *parent) : QTcpServer(parent)
{
    m_idleTimer.setInterval(kIdleCheckMs);
    connect(&m_idleTimer, &QTimer::timeout, this, &SocksServer::checkIdle);
}

SocksServer::~SocksServer()
{
    if (isListening())
        close();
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
}

bool SocksServer::startListening(quint16 port)
{
    if (isListening())
        return true;
    if (m_nodePort == 0 || m_nodeAddress.isNull())
        return false;
    if (!listen(QHostAddress::LocalHost, port))
        return false;
    // Without its UDP port the relay still serves TCP.
    if (!m_udpRelay.bindRelay(port))
        qWarning("vexaloserver: no UDP relay on 127.0.0.1 port %u: %s", port,
                 qPrintable(m_udpRelay.errorString()));
    m_listenPort = port;
    m_idleTimer.start();
    emit listenOn(port);
    return true;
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

void SocksServer::incomingConnection(qintptr descriptor)
{
    if (m_nodePort == 0)
        return;
    // Sessions delete themselves when they close; parenting them to the
    // server only ends the ones still open when the server goes.
    auto *session = new SocksTcpSession(descriptor, m_listenPort, m_nodeAddress, m_nodePort,
                                        m_sessionParameter, true, this);
    if (!session->isValid()) {
        delete session;
        return;
    }
    session->setServer(&m_identity);
    session->setUdpRelay(&m_udpRelay);
    if (m_clock)
        session->setClock(m_clock);
    session->setIdleLimit(m_idleSeconds);
    connect(this, &SocksServer::shutdownSession, session, &SocksTcpSession::close);
    connect(this, &SocksServer::checkIdle, session, &SocksTcpSession::checkIdle);
    connect(session, &SocksTcpSession::bytesSend, this, &SocksServer::bytesSend);
    connect(session, &SocksTcpSession::bytesRead, this, &SocksServer::bytesRead);
}
