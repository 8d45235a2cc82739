#pragma once

// Test-side driver of the fake backend (fakebackend.py): starts it on a
// loopback address inside the test's namespace, rewrites its routes, and
// reads back the requests it recorded. Independent of the product's code.
//
//   FakeBackend backend;
//   QVERIFY(backend.start(QJsonObject{{"POST /api/nav", QJsonObject{{"json", ...}}}}));
//   ... point the client at backend.baseUrl() ...
//   QVERIFY(backend.waitForRequests(1));
//   QCOMPARE(backend.requests().last().header("token"), QByteArray("..."));

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

struct FakeRequest
{
    QString local; // "address:port" the request arrived at
    QString method;
    QString target; // as sent: path and query
    QString path;
    QString query;
    QList<QPair<QByteArray, QByteArray>> headers; // as received, in order
    QByteArray body;

    // Value of the first header of that name (case-insensitive); empty when
    // absent. count() tells absent from empty.
    QByteArray header(const QByteArray &name) const;
    int count(const QByteArray &name) const;
};

class FakeBackend
{
public:
    FakeBackend();
    ~FakeBackend();

    // Starts the server with the given routes (empty: the default routes.json
    // next to the script). With certificate and key it speaks TLS.
    bool start(const QJsonObject &routes = QJsonObject(), const QString &tlsCert = QString(),
               const QString &tlsKey = QString(), const QString &host = QStringLiteral("127.0.0.1"));
    // Listens on every host and every port from firstPort to lastPort (plain
    // HTTP). Routes may name a host: "192.0.2.20 POST /api/baseConfig".
    bool startOn(const QStringList &hosts, quint16 firstPort, quint16 lastPort, const QJsonObject &routes);
    void stop();
    void setRoutes(const QJsonObject &routes);

    quint16 port() const { return m_port; }
    QString host() const { return m_host; }
    // "http://host:port" (or https when started with TLS)
    QString baseUrl() const;

    QList<FakeRequest> requests() const;
    // Waits (running the event loop) until at least n requests are recorded.
    bool waitForRequests(int n, int timeoutMs = 60000) const;
    void clearRequests();

    static QString scriptDir();

private:
    bool launch(const QJsonObject &routes, const QStringList &listenArgs);

    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_host;
    quint16 m_port = 0;
    bool m_tls = false;
};
