#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>

#include <functional>

class QTcpServer;
class QTcpSocket;

// A minimal HTTP server on 127.0.0.1 that hands the proxy auto-configuration
// scripts to the system's web clients: "GET /pac" gets the smart-mode script
// (domains of its lists go through the local SOCKS proxy), "GET
// /browserGlobal" the script that sends every host through it.
//
// Answers are written without blocking: each connection is closed once its
// answer is written, or dropped when it has not finished within the
// connection time limit (setting "netServices/pacConnectionLimitMs").
//
// The smart-mode script, its cache and the proxied-domain block are shared by
// the whole process (main thread only).
class PacServer : public QObject
{
    Q_OBJECT
public:
    enum class Route { Refused, Smart, BrowserGlobal };

    explicit PacServer(QObject *parent = nullptr);
    ~PacServer() override;

    // Listens on 127.0.0.1 with a port the system picks; nothing when
    // already listening. A failure leaves serverPort() at 0.
    void listen();
    quint16 serverPort() const;
    void close();

    // Where the current local SOCKS port comes from (the relay handle's listen
    // port); without one the port is 0.
    void setSocksPortSource(std::function<int()> source);
    void setConnectionLimit(int milliseconds);
    int connectionLimit() const { return m_connectionLimitMs; }

    // The smart-mode script for a local SOCKS port; a port other than the one
    // the cache was built for reloads the template first.
    static QByteArray pacScript(int socksPort);
    // Reloads the cached script from the template: the downloaded PAC file
    // when it exists, else the built-in one.
    static void rebuildPacScript();
    // The downloaded smart-mode script that replaces the built-in one while
    // it exists (the work folder's "gfwpac").
    static void setDownloadedPacFile(const QString &path);
    // Builds the object literal of domains sent through the proxy from the
    // user's entries (lines "\"name\": 1,") and the built-in list. Entries
    // that are not host names are left out.
    static void buildDomainsUsingProxy(const QString &domainText);
    static QByteArray domainsUsingProxy();

    // Pure helpers of the HTTP side.
    static QByteArray httpAnswer(const QByteArray &body);
    static Route routeRequest(const QByteArray &request, quint16 serverPort);
    // True once the request head is complete (or too long to wait for).
    static bool requestHeadComplete(const QByteArray &bytes);

public slots:
    void newConnection();
    void readyRead();

private:
    void answer(QTcpSocket *socket, const QByteArray &request);

    QTcpServer *m_server;
    // request bytes of connections still waiting for their request head
    QHash<QTcpSocket *, QByteArray> m_pending;
    std::function<int()> m_socksPort;
    int m_connectionLimitMs;
};
