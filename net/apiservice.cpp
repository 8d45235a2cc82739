/*
 * Provides the client's HTTP layer over Qt networking. Synchronous GETs and POSTs funnel through
 * waitForReply, which blocks in a nested event loop bounded by the configured time-out.
 * Asynchronous POSTs use a second manager whose finished signal is forwarded as asyncFinished.
 * URLs are joined to a base address read from a replaceable source through a mutex-guarded
 * snapshot, and POST requests get the caller's headers plus fixed ones. Login builds a JSON body,
 * logs it without the password and attaches account headers that include a time-based device
 * token. Direct requests and their result signals pass through the embedded tunnel.
 */
#include "net/apiservice.h"

#include "crypto/aescipher.h"
#include "core/appconstants.h"
#include "core/appsettings.h"
#include "core/programexit.h"
#include "core/tlsconfig.h"

#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <memory>

namespace {

constexpr int kDefaultTimeoutMs = 15000;
const char kContentType[] = "application/json; charset=UTF-8";
// Sent as the "version-int" header with login requests.
const char kVersionInt[] = "12";

int requestTimeoutMs()
{
    bool ok = false;
    const int ms = AppSettings::instance().integer(QStringLiteral("client/requestTimeoutMs"), &ok);
    // A missing, unparsable or non-positive setting gives 15 seconds.
    return ok && ms > 0 ? ms : kDefaultTimeoutMs;
}

bool isHttps(const QString &url)
{
    return url.startsWith(QLatin1String("https"));
}

QNetworkRequest plainRequest(const QString &url)
{
    QNetworkRequest request{QUrl(url)};
    if (isHttps(url))
        request.setSslConfiguration(clientTlsConfiguration());
    return request;
}

// A URL as it may appear in the log: no user information, no query (a query
// can carry a token).
QString loggable(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery);
}

QByteArray compactJson(const QJsonObject &params)
{
    // An empty object is sent as an empty body, not as "{}".
    if (params.isEmpty())
        return QByteArray();
    return QJsonDocument(params).toJson(QJsonDocument::Compact);
}

// Proof of a genuine client on login and registration: the current time in
// milliseconds, AES-128-CBC-PKCS#7 under the configured key and vector, in
// Base64.
QByteArray deviceToken()
{
    const AppSettings &settings = AppSettings::instance();
    // toLatin1 gives one byte per character, so each setting must be 16 Latin-1 characters to make
    // a 16-byte AES-128 key or vector.
    const QByteArray key = settings.string(QStringLiteral("client/deviceTokenKey")).toLatin1();
    const QByteArray iv = settings.string(QStringLiteral("client/deviceTokenIv")).toLatin1();
    AesCipher cipher(AesCipher::Aes128, AesCipher::CBC, AesCipher::PKCS7);
    const QByteArray now = QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    const QByteArray sealed = cipher.encrypt(now, key, iv);
    // An empty result means a wrong-sized key or vector; postRequest then leaves the device-token
    // header out, since it skips empty values.
    if (sealed.isEmpty()) {
        qWarning("the device-token key and initialisation vector must be 16 bytes each");
        return QByteArray();
    }
    return sealed.toBase64();
}

} // namespace

ApiService *ApiService::instance()
{
    // Function-local static: built on the first call, with thread-safe initialisation, and
    // destroyed at program exit.
    static ApiService service;
    return &service;
}

ApiService::ApiService()
{
    // Load the TLS library now, before this process-lifetime object is
    // complete: its exit-time clean-up then runs after our destructor has
    // stopped the managers' HTTP threads, and each of those threads still
    // frees its own TLS state as it ends.
    QSslSocket::supportsSsl();

    m_requestManager.setProxy(QNetworkProxy::NoProxy);
    m_asyncManager.setProxy(QNetworkProxy::NoProxy);
    // Each reply of the async manager, success or error, is forwarded; nothing here deletes those
    // replies.
    connect(&m_asyncManager, &QNetworkAccessManager::finished, this, &ApiService::asyncFinished);

    // The tunnel's result signals are re-emitted unchanged as this service's own.
    connect(&m_tunnel, &DirectDataTunnel::onBaseConfig, this, &ApiService::onBaseConfig);
    connect(&m_tunnel, &DirectDataTunnel::onLogin, this, &ApiService::onLogin);
    connect(&m_tunnel, &DirectDataTunnel::onUserGetUserInfo, this, &ApiService::onUserGetUserInfo);
    connect(&m_tunnel, &DirectDataTunnel::onNodeModifyNodeData, this, &ApiService::onNodeModifyNodeData);
    connect(&m_tunnel, &DirectDataTunnel::onDynamicNodeData, this, &ApiService::onDynamicNodeData);
    connect(&m_tunnel, &DirectDataTunnel::onGetrecommendnode, this, &ApiService::onGetrecommendnode);
    connect(&m_tunnel, &DirectDataTunnel::onDataReceived, this, &ApiService::onDataReceived);
    connect(&m_tunnel, &DirectDataTunnel::failed, this, &ApiService::failed);
}

ApiService::~ApiService() = default;

void ApiService::setBaseUrlSource(std::function<QString()> source)
{
    // Allocated before locking so the lock is held only for the swap; a snapshot taken by valueOf
    // keeps the old function alive until its call ends.
    auto replacement = std::make_shared<const std::function<QString()>>(std::move(source));
    QMutexLocker lock(&m_sourceLock);
    m_baseUrl.swap(replacement);
    // the old source is released outside the lock, with replacement
}

void ApiService::setDeviceIdSource(std::function<QString()> source)
{
    auto replacement = std::make_shared<const std::function<QString()>>(std::move(source));
    QMutexLocker lock(&m_sourceLock);
    m_deviceId.swap(replacement);
}

// Called outside the lock: a source may take its own locks, or call back
// into this service.
QString ApiService::valueOf(const Source &source) const
{
    // Copying the shared_ptr under the lock keeps the function alive through the call, even if a
    // setter swaps it meanwhile.
    Source snapshot;
    {
        QMutexLocker lock(&m_sourceLock);
        snapshot = source;
    }
    // An unset source, or one holding an empty std::function, yields an empty string.
    return snapshot && *snapshot ? (*snapshot)() : QString();
}

QString ApiService::fullUrl(const QString &path) const
{
    const QString base = valueOf(m_baseUrl);
    if (path.startsWith(QLatin1Char('/')))
        return base + path;
    return base + QLatin1Char('/') + path;
}

QNetworkRequest ApiService::postRequest(const QString &url, const Headers &headers) const
{
    QNetworkRequest request = plainRequest(url);
    // QMap iterates in ascending key order.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        // Empty values are skipped, so mapping a header to an empty string leaves it out.
        if (!it.value().isEmpty())
            request.setRawHeader(it.key().toLatin1(), it.value().toLatin1());
    }
    // Set last, so that they replace a caller's entry of the same name.
    request.setRawHeader("Content-Type", kContentType);
    request.setRawHeader("proxy-code", AppSettings::instance().string(QStringLiteral("client/proxyCode")).toLatin1());
    return request;
}

ApiService::SyncResult ApiService::waitForReply(Method method, const QNetworkRequest &request, const QByteArray &body)
{
    // The managers belong to the main thread; a call from another thread gets
    // a manager of its own, living on the calling thread for this call only.
    // A program that is ending sends nothing more.
    if (ProgramExit::requested())
        return SyncResult();
    const bool onOwnThread = QThread::currentThread() == thread();
    std::unique_ptr<QNetworkAccessManager> threadManager;
    QNetworkAccessManager *manager = &m_requestManager;
    if (!onOwnThread) {
        // Qt registers its meta types in the manager's constructor with a
        // check-then-register that warns when two threads meet there.
        static QMutex constructionMutex;
        QMutexLocker lock(&constructionMutex);
        threadManager = std::make_unique<QNetworkAccessManager>();
        threadManager->setProxy(QNetworkProxy::NoProxy);
        manager = threadManager.get();
    }

    // The reply may already be finished, after an immediate error for one; then no loop runs.
    QNetworkReply *reply = method == Method::Get ? manager->get(request) : manager->post(request, body);
    {
        QEventLoop loop;
        // Connected before the isFinished check, so a finish that arrives once the loop runs still
        // ends it.
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        if (!reply->isFinished()) {
            QTimer timer;
            timer.setSingleShot(true);
            connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
            // Either the reply or this time-out quits the loop, whichever comes first.
            timer.start(requestTimeoutMs());
            if (onOwnThread) {
                // Counts nested waits of the main thread only; worker threads emit none of the
                // wait signals.
                ++m_waitingForReply;
                emit waitStarted();
            }
            ProgramExit::wait(loop);
            if (onOwnThread) {
                --m_waitingForReply;
                emit waitFinished();
                // Only the outermost wait emits waitsEnded: with two nested waits, the inner one
                // lowers the count from 2 to 1 and emits waitFinished alone.
                if (m_waitingForReply == 0)
                    emit waitsEnded();
            }
            timer.stop();
        }
    }

    SyncResult result;
    // After a time-out the body holds what arrived so far; with no HTTP status, toInt gives 0.
    result.body = reply->readAll();
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!reply->isFinished())
        reply->abort();
    // A main-thread reply is deleted later by the event loop; a worker's reply is deleted at once,
    // before its manager goes out of scope with threadManager.
    if (onOwnThread)
        reply->deleteLater();
    else
        delete reply;
    return result;
}

int ApiService::getHttpStatus(const QString &url)
{
    // Probes go out over plain HTTP: only the scheme changes.
    QString target = url;
    if (isHttps(target))
        target = QLatin1String("http") + target.mid(5);
    return waitForReply(Method::Get, plainRequest(target), QByteArray()).status;
}

QByteArray ApiService::get(const QString &url)
{
    // Any URL that contains "http" anywhere is used as given; anything else is joined to the base
    // address.
    const QString target = url.contains(QLatin1String("http")) ? url : fullUrl(url);
    return waitForReply(Method::Get, plainRequest(target), QByteArray()).body;
}

QByteArray ApiService::post(const QString &path, const QByteArray &body, const Headers &headers)
{
    return syncPost(fullUrl(path), body, headers);
}

QByteArray ApiService::postTo(const QString &baseUrl, const QString &path, const QByteArray &body,
                              const Headers &headers)
{
    // The same single-slash joining as fullUrl, on a base address the caller chooses.
    const QString separator = path.startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    return syncPost(baseUrl + separator + path, body, headers);
}

QByteArray ApiService::syncPost(const QString &url, const QByteArray &body, const Headers &headers)
{
    const QNetworkRequest request = postRequest(url, headers);
    qDebug().noquote() << "POST" << loggable(request.url());
    const SyncResult result = waitForReply(Method::Post, request, body);
    qDebug().noquote() << "HTTP status" << result.status;
    return result.body;
}

QByteArray ApiService::postJson(const QString &path, const QJsonObject &params, const Headers &headers)
{
    return post(path, compactJson(params), headers);
}

void ApiService::asyncPost(const QString &path, const QByteArray &body, const QString &replyName,
                           const Headers &headers)
{
    const QNetworkRequest request = postRequest(fullUrl(path), headers);
    qDebug().noquote() << "POST" << loggable(request.url());
    QNetworkReply *reply = m_asyncManager.post(request, body);
    // The reply is not kept here; its object name lets the asyncFinished receiver tell replies
    // apart.
    reply->setObjectName(replyName);
}

void ApiService::asyncPostJson(const QString &path, const QJsonObject &params, const QString &replyName,
                               const Headers &headers)
{
    asyncPost(path, compactJson(params), replyName, headers);
}

QNetworkReply *ApiService::asyncGet(const QString &url, int maxRedirects, int transferTimeoutMs)
{
    QNetworkRequest request = plainRequest(url);
    if (maxRedirects > 0) {
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        request.setMaximumRedirectsAllowed(maxRedirects);
    }
    if (transferTimeoutMs > 0)
        request.setTransferTimeout(transferTimeoutMs);
    // Goes through the synchronous manager, so this reply is not reported by asyncFinished; the
    // caller receives and handles it.
    return m_requestManager.get(request);
}

void ApiService::loginRequest(const QString &path, const QString &email, const QString &passwd,
                              const QString &inviteCode)
{
    qDebug().noquote() << QString(38, QLatin1Char('+'));
    QString device = valueOf(m_deviceId);
    // Colons become dashes: an identifier "aa:bb" is sent as device_no "pcaa-bb".
    device.replace(QLatin1Char(':'), QLatin1Char('-'));

    QJsonObject shown{
        {QStringLiteral("email"), email},
        {QStringLiteral("invite_code"), inviteCode},
        {QStringLiteral("device_no"), QStringLiteral("pc") + device},
    };
    // shown lacks the password, so only object, which adds it, is sent, and the logs never carry
    // it.
    qDebug().noquote() << QJsonDocument(shown).toJson(QJsonDocument::Compact);
    QJsonObject object = shown;
    object.insert(QStringLiteral("passwd"), passwd);

    // Kept in a member: the same keys are overwritten on each login, so the device token is fresh
    // every time.
    m_accountHeaders.insert(QStringLiteral("version-int"), QLatin1String(kVersionInt));
    m_accountHeaders.insert(QStringLiteral("device-type"), AppConstants::deviceType);
    m_accountHeaders.insert(QStringLiteral("device-token"), QString::fromLatin1(deviceToken()));

    qDebug().noquote() << path << QJsonDocument(shown).toJson(QJsonDocument::Compact);
    // The path doubles as the reply's object name.
    asyncPost(path, QJsonDocument(object).toJson(QJsonDocument::Compact), path, m_accountHeaders);
}

void ApiService::directRequest(const QString &path, const QString &params, const Headers &headers)
{
    m_tunnel.request(path, params, headers);
}

void ApiService::directRequestJson(const QString &path, const QJsonObject &params, const Headers &headers)
{
    m_tunnel.requestJson(path, params, headers);
}

void ApiService::setDirectServer(const QHostAddress &address, quint16 port)
{
    m_tunnel.setServer(address, port);
}
