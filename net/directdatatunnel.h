#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSslError>
#include <QString>

class QSslSocket;

// A second road to the backend beside HTTP: one TLS stream to a server,
// opened with the stream preamble, over which requests and replies travel as
// length-prefixed JSON frames. Each reply frame names the API path it
// answers and comes out as one of the reply signals below.
class DirectDataTunnel : public QObject
{
    Q_OBJECT
public:
    explicit DirectDataTunnel(QObject *parent = nullptr);
    ~DirectDataTunnel() override;

    // Queues a request (does nothing while no server is set). A non-empty
    // parameter text is parsed as JSON and its object becomes the request's
    // parameters.
    void request(const QString &path, const QString &params, const QMap<QString, QString> &headers);
    void requestJson(const QString &path, const QJsonObject &params, const QMap<QString, QString> &headers);
    // Moves the channel to another server: the current stream is closed,
    // queued requests are kept and go out on the new one.
    void setServer(const QHostAddress &address, quint16 port);
    void sendQueued();
    void connectToServer();

signals:
    void bytesSend(qint64 bytes);
    void finished();
    void onBaseConfig(QJsonValue data);
    void onLogin(QByteArray data);
    void onUserGetUserInfo(QByteArray data);
    void onNodeModifyNodeData(QByteArray data);
    void onDynamicNodeData(QByteArray data);
    void onGetrecommendnode(QByteArray data);
    void onDataReceived(QString path, QByteArray data);
    void failed();

public slots:
    void onRemoteConnected();
    void onRemoteTcpSocketError();
    void onRemoteTcpSocketReadyRead();
    void onSslRemoteTcpSocketError(QList<QSslError> errors);
    void close();

private:
    QSslSocket *m_socket = nullptr;
    QHostAddress m_serverAddress;
    quint16 m_serverPort = 0;
    bool m_ready = false;
    QList<QJsonObject> m_queue;
};
