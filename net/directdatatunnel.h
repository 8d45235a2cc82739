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
#include <QTimer>

class QSslSocket;

// A second road to the backend beside HTTP: one TLS stream to a server,
// opened with the stream preamble, over which requests and replies travel as
// length-prefixed JSON frames. Each reply frame names the API path it
// answers and comes out as one of the reply signals below.
//
// Wire: after the TLS handshake the client writes the 25-byte preamble (user
// 0, account 1, token bytes 00..0F, kind 13); the server answers 16 bytes;
// then both sides exchange frames of a big-endian quint16 length and that
// many bytes of compact JSON. Requests wait in a queue until the answer is
// in. A watchdog emits failed() every 5 s while a connection attempt or a
// write goes unanswered, or the answer or a reply frame stops half-way.
class DirectDataTunnel : public QObject
{
    Q_OBJECT
public:
    static constexpr int kAnswerSize = 16;
    static constexpr int kMaxFrameBody = 65535;

    explicit DirectDataTunnel(QObject *parent = nullptr);
    ~DirectDataTunnel() override;

    // Queues a request (does nothing while no server is set). A non-empty
    // parameter text is parsed as JSON and its object becomes the request's
    // parameters. A request that does not fit in one frame, or whose
    // parameter text is not a JSON object, is refused.
    void request(const QString &path, const QString &params, const QMap<QString, QString> &headers);
    void requestJson(const QString &path, const QJsonObject &params, const QMap<QString, QString> &headers);
    // Moves the channel to another server: the current stream is closed,
    // queued requests are kept and go out on the new one.
    void setServer(const QHostAddress &address, quint16 port);
    void sendQueued();
    void connectToServer();

    void setWatchdogInterval(int milliseconds);
    int queuedRequests() const { return m_queue.size(); }

    // The request object as it travels: "path", "method", and "param" and
    // "meta" when they have content.
    static QJsonObject requestObject(const QString &path, const QJsonObject &params, bool withParams,
                                     const QMap<QString, QString> &headers);
    // Length prefix and compact JSON; empty when the body is too long.
    static QByteArray frame(const QJsonObject &object);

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
    void enqueue(const QJsonObject &request);
    void writeBytes(QByteArray data);
    void dispatchReply(const QByteArray &frame);
    void resetReader();

    QSslSocket *m_socket = nullptr;
    QByteArray m_tokenBytes;
    QByteArray m_preamble;
    QHostAddress m_serverAddress;
    quint16 m_serverPort = 0;
    bool m_ready = false;
    QList<QJsonObject> m_queue;
    // the server's answer to the preamble, collected across reads
    QByteArray m_answer;
    int m_headerCount = 0;
    unsigned char m_headerBytes[2] = {0, 0};
    quint16 m_expectedLength = 0;
    QByteArray m_frameBuffer;
    QTimer m_watchdog;
};
