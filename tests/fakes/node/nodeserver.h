#pragma once

#include <QTcpServer>

#include "nodeconfig.h"
#include "nodelog.h"

#include <QSslConfiguration>

class QSslSocket;

// Accepts TLS connections, reads the 24 identity bytes and the kind byte of
// each stream, checks the identity and hands the stream to its kind.
class NodeServer : public QTcpServer
{
    Q_OBJECT
public:
    NodeServer(const NodeConfig &config, QObject *parent = nullptr);
    // Loads the certificate and key and listens; returns an error text or "".
    QString start();

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void onHeaderBytes(QSslSocket *s);

    NodeConfig m_config;
    NodeLog m_log;
    QSslConfiguration m_tls;
    int m_nextId = 1;
};
