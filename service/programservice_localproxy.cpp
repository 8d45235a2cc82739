#include "service/programservice.h"

#include "net/systemproxy.h"

#include <QDebug>
#include <QHostAddress>

// The node is stored before it is checked, so a rejected address still stays in m_nodeAddress.
bool ProgramService::startLocalProxy(const QString &nodeAddress, quint16 nodePort)
{
    m_nodeAddress = nodeAddress;
    m_nodePort = nodePort;
    const QHostAddress address(nodeAddress);
    // A host name makes QHostAddress null, so only a numeric address is accepted.
    if (address.isNull() || nodePort == 0) {
        qWarning().noquote() << "local proxy: the node" << nodeAddress << "port" << nodePort
                             << "is not a numeric address and port";
        return false;
    }
    m_socksServer.setRemote(address, nodePort);
    if (!m_socksServer.isListening())
        m_socksServer.startListening();
    // Global mode needs no PAC server.
    if (m_globalMode)
        return true;
    m_pacServer.listen();
    if (m_pacServer.serverPort() == 0) {
        qWarning().noquote() << "local proxy: the PAC server cannot listen on 127.0.0.1";
        return false;
    }
    return true;
}

bool ProgramService::applyProxyMode(int mode)
{
    // Port 0 means the PAC server is not listening yet.
    if (m_pacServer.serverPort() == 0)
        m_pacServer.listen();
    const quint16 port = m_pacServer.serverPort();
    // Cleared first, so any later failure leaves the proxy off rather than on an old script.
    if (!clearSystemProxy()) {
        qWarning().noquote() << "local proxy: the system proxy cannot be changed";
        return false;
    }
    const QString url = pacUrl(mode, port);
    // Modes other than Smart and BrowserGlobal leave the proxy cleared and count as success.
    if (url.isEmpty())
        return true;
    if (port == 0) {
        // A URL with port 0 would leave the browsers without any proxy script.
        qWarning().noquote() << "local proxy: the PAC server cannot listen on 127.0.0.1; the system proxy stays off";
        return false;
    }
    if (!setAutoConfigUrl(url)) {
        qWarning().noquote() << "local proxy: the system proxy cannot be pointed at" << url;
        return false;
    }
    qDebug().noquote() << "local proxy: system proxy script" << url;
    return true;
}

bool ProgramService::launchServerProcess()
{
    return m_socksServer.launchTool();
}

bool ProgramService::stopServerProcess()
{
    return m_socksServer.stopTool();
}

// Teardown always runs; false means only that clearing the system proxy failed.
bool ProgramService::stopLocalProxy(bool clearProxy)
{
    bool cleared = true;
    if (clearProxy && !clearSystemProxy()) {
        qWarning().noquote() << "local proxy: the system proxy cannot be turned off";
        cleared = false;
    }
    m_socksServer.clearRemote();
    m_pacServer.close();
    m_nodeAddress.clear();
    m_nodePort = 0;
    return cleared;
}

QString ProgramService::pacUrl(int mode, quint16 pacPort)
{
    switch (mode) {
    case ProxyMode::Smart:
        return QStringLiteral("http://127.0.0.1:%1/pac").arg(pacPort);
    case ProxyMode::BrowserGlobal:
        return QStringLiteral("http://127.0.0.1:%1/browserGlobal").arg(pacPort);
    default:
        return QString();
    }
}
