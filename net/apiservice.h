#pragma once

#include "net/directdatatunnel.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QJsonValue>
#include <QMap>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class QNetworkReply;
class QNetworkRequest;

// The client's one HTTP client for the backend and for plain downloads.
//
// API paths are joined to the current backend base address; every POST
// carries the caller's headers, then the fixed "Content-Type" and
// "proxy-code". Synchronous calls wait in a nested event loop for at most the
// configured time-out (client/requestTimeoutMs) and return the body, empty
// on failure; once the program is ending (ProgramExit) they return empty at
// once. Asynchronous POSTs end in asyncFinished, success or not.
//
// The instance and its managers belong to the main thread. The synchronous
// calls may also be made from another thread (a pool worker); they then use a
// manager of their own on that thread.
//
// No request goes through a proxy: the client's own calls must not loop
// through the PAC script and system proxy that the client installs.
class ApiService : public QObject
{
    Q_OBJECT
public:
    using Headers = QMap<QString, QString>;

    static ApiService *instance();

    // Where the base address of the backend ("http://host:port") and the
    // device identifier come from. A source is called each time a request
    // needs its value, on the thread that builds the request: the main
    // thread, and pool workers that call get() or post(), possibly several
    // at once. So a source must be safe to call from any thread: it returns
    // a copy of its value taken under the lock that also guards the value's
    // writes, or a value that it captured itself. Setting a new source is
    // safe at any time, also while other threads build requests (a call
    // under way finishes with the source it started with). Until set, both
    // values are empty.
    void setBaseUrlSource(std::function<QString()> source);
    void setDeviceIdSource(std::function<QString()> source);

    QString fullUrl(const QString &path) const;

    int getHttpStatus(const QString &url);
    QByteArray get(const QString &url);
    QByteArray post(const QString &path, const QByteArray &body, const Headers &headers);
    QByteArray postJson(const QString &path, const QJsonObject &params, const Headers &headers);
    // post() to another base address than the current one (a candidate
    // backend that is being tried).
    QByteArray postTo(const QString &baseUrl, const QString &path, const QByteArray &body, const Headers &headers);
    void asyncPost(const QString &path, const QByteArray &body, const QString &replyName, const Headers &headers);
    void asyncPostJson(const QString &path, const QJsonObject &params, const QString &replyName,
                       const Headers &headers);
    // A plain GET. With maxRedirects above 0 it follows that many HTTP
    // redirects, never from https to http; with transferTimeoutMs above 0
    // it ends with an error once nothing has arrived for that long.
    QNetworkReply *asyncGet(const QString &url, int maxRedirects = 0, int transferTimeoutMs = 0);

    // Login or registration ("/api/login", "/api/register"): sent
    // asynchronously with the account proof headers; the reply arrives
    // through asyncFinished under the path as its object name.
    void loginRequest(const QString &path, const QString &email, const QString &passwd, const QString &inviteCode);

    // Whether a synchronous call of the main thread waits in its nested
    // event loop: whatever the loop runs meanwhile runs inside the handler
    // that made the call (a window's button, for one).
    bool waitingForReply() const { return m_waitingForReply > 0; }

    void directRequest(const QString &path, const QString &params, const Headers &headers);
    void directRequestJson(const QString &path, const QJsonObject &params, const Headers &headers);
    void setDirectServer(const QHostAddress &address, quint16 port);

signals:
    void asyncFinished(QNetworkReply *reply);
    void onBaseConfig(QJsonValue data);
    void onLogin(QByteArray data);
    void onUserGetUserInfo(QByteArray data);
    void onNodeModifyNodeData(QByteArray data);
    void onDynamicNodeData(QByteArray data);
    void onGetrecommendnode(QByteArray data);
    void onDataReceived(QString path, QByteArray data);
    void failed();
    // A synchronous call of the main thread begins to wait in its nested
    // event loop, and that wait is over (answered or given up): one pair a
    // wait, nested waits inside out, emitted on the main thread before and
    // after the loop runs.
    void waitStarted();
    void waitFinished();
    // The last synchronous call of the main thread that waited has its
    // answer (or gave up).
    void waitsEnded();

private:
    ApiService();
    ~ApiService() override;

    enum class Method { Get, Post };
    struct SyncResult
    {
        QByteArray body;
        int status = 0;
    };

    using Source = std::shared_ptr<const std::function<QString()>>;
    QString valueOf(const Source &source) const;

    QNetworkRequest postRequest(const QString &url, const Headers &headers) const;
    QByteArray syncPost(const QString &url, const QByteArray &body, const Headers &headers);
    SyncResult waitForReply(Method method, const QNetworkRequest &request, const QByteArray &body);

    QNetworkAccessManager m_requestManager;
    QNetworkAccessManager m_asyncManager;
    int m_waitingForReply = 0; // nested waits of the main thread
    Headers m_accountHeaders;
    DirectDataTunnel m_tunnel;
    // The sources, replaced under the lock and called through a snapshot.
    mutable QMutex m_sourceLock;
    Source m_baseUrl;
    Source m_deviceId;
};
