#include "net/directdatatunnel.h"

#include <QSslSocket>

// The channel's stream handling is not wired up yet: requests are held in the
// queue and no connection is opened. The client never switches direct mode
// on, so nothing waits for these replies.

DirectDataTunnel::DirectDataTunnel(QObject *parent)
    : QObject(parent)
{
}

DirectDataTunnel::~DirectDataTunnel() = default;

void DirectDataTunnel::request(const QString &path, const QString &params, const QMap<QString, QString> &headers)
{
    Q_UNUSED(path)
    Q_UNUSED(params)
    Q_UNUSED(headers)
    if (m_serverAddress.isNull())
        return;
}

void DirectDataTunnel::requestJson(const QString &path, const QJsonObject &params, const QMap<QString, QString> &headers)
{
    Q_UNUSED(path)
    Q_UNUSED(params)
    Q_UNUSED(headers)
    if (m_serverAddress.isNull())
        return;
}

void DirectDataTunnel::setServer(const QHostAddress &address, quint16 port)
{
    m_serverAddress = address;
    m_serverPort = port;
    close();
    sendQueued();
}

void DirectDataTunnel::sendQueued()
{
}

void DirectDataTunnel::connectToServer()
{
}

void DirectDataTunnel::onRemoteConnected()
{
}

void DirectDataTunnel::onRemoteTcpSocketError()
{
    close();
}

void DirectDataTunnel::onRemoteTcpSocketReadyRead()
{
}

void DirectDataTunnel::onSslRemoteTcpSocketError(QList<QSslError> errors)
{
    Q_UNUSED(errors)
    close();
}

void DirectDataTunnel::close()
{
    m_ready = false;
    if (QSslSocket *old = m_socket) {
        m_socket = nullptr;
        old->close();
        old->deleteLater();
    }
}
