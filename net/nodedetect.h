#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTimer>

#include "socks/streampreamble.h"

class QSslSocket;

// Checks a node before it is used: opens a TLS stream to it, sends the stream
// preamble with the probe kind and some filler bytes, and reports the node's
// answer (a 2-byte big-endian length and that many bytes of text such as
// "HelloWorld" or "NotAuthorized"), the socket's error text, or "timeout",
// through NodeDetectFinished, exactly once per probe.
class NodeDetect : public QObject
{
    Q_OBJECT
public:
    explicit NodeDetect(QObject *parent = nullptr);
    ~NodeDetect() override;

    void setTarget(const QHostAddress &address, quint16 port, int nodeId);
    // The signed-in user's values that the preamble carries.
    void setIdentity(const NodeIdentity &identity);
    // Starts a probe with count filler bytes (20 to 299 in the client).
    void startDetect(int count);

    // How long a probe waits for the whole answer: the setting
    // "netServices/probeTimeoutMs" when the probe was made.
    int timeout() const { return m_timeoutMs; }

signals:
    void bytesSend(qint64 bytes);
    void NodeDetectFinished(QByteArray data, QString address, int nodeId);

public slots:
    void socketReadyRead();
    void onSocketTcpSocketError();
    void onSocketConnected();
    void onSocketConnectFailed();
    void close();

private:
    void createSocket();
    void report(const QByteArray &data);

    QSslSocket *m_socket = nullptr;
    QHostAddress m_address;
    quint16 m_port = 0;
    int m_nodeId = 0;
    NodeIdentity m_identity;
    QByteArray m_probePacket;
    QByteArray m_filler;
    int m_count = 0;
    QTimer m_timer;
    int m_timeoutMs;
    // bytes of the answer collected so far, length prefix included
    QByteArray m_answer;
    bool m_reported = true;
};
