/*
 * Exercises the ApiService singleton against FakeBackend HTTP servers whose routes answer, delay,
 * hang or close the connection. initTestCase sets the values the service reads per request (proxy
 * code, device token key and IV, request time limit), starts one backend, and gives the service
 * sources for its base address and device identifier. init resets the base address and the
 * recorded requests before each test. A process-wide message handler collects every log line, so
 * tests can check that no secret is logged and that no warnings come from worker threads. Each
 * test compares the method, target, headers and body the backend recorded with what the service
 * call should have sent.
 */
#include <QtTest>

#include "fakes/backend/fakebackend.h"
#include "net/apiservice.h"
#include "core/appsettings.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTcpServer>
#include <QtConcurrent>

#include <openssl/evp.h>

#include <memory>

namespace {

// Expected in the proxy-code header of every request, whatever the caller passes.
const char kProxyCode[] = "TESTCODE-01";
// Key and IV for the device token; accountRequestBodyAndToken decrypts the login's device-token
// header with them through OpenSSL.
const char kTokenKey[] = "0123456789abcdef";
const char kTokenIv[] = "fedcba9876543210";
// Real-time limit used by all tests; neverAnswerTimesOut shortens it for a moment and then sets it
// back to this value.
constexpr int kRequestLimitMs = 60000;

using Headers = ApiService::Headers;

// Route answer with a JSON body: the fake sends the json value, serialised, as the response body.
QJsonObject reply(const QJsonValue &json)
{
    return QJsonObject{{"json", json}};
}

// A success envelope whose data field carries the marker, so a test can tell which route answered;
// for example, data is "/api/nav" for the nav route.
QJsonObject envelope(const QString &marker)
{
    return reply(QJsonObject{{"errorCode", 0}, {"msg", ""}, {"data", marker}});
}

// Headers that Qt's HTTP stack adds on its own.
bool isTransportHeader(const QByteArray &name)
{
    // The names are compared in lowercase, so "Content-Length" and "content-length" both match.
    static const QList<QByteArray> names{"host", "content-length", "connection", "accept-encoding",
                                         "accept-language", "user-agent"};
    return names.contains(name.toLower());
}

// Sorted, lowercase names of the headers the service set itself; for example, a plain signed-out
// post gives content-type, device-type, proxy-code.
QStringList ownHeaderNames(const FakeRequest &r)
{
    QStringList names;
    for (const auto &h : r.headers) {
        if (!isTransportHeader(h.first))
            names << QString::fromLatin1(h.first.toLower());
    }
    names.sort();
    return names;
}

// AES-128-CBC with OpenSSL, PKCS#7 removed: the backend's view of the token.
QByteArray opensslDecrypt(const QByteArray &cipher, const QByteArray &key, const QByteArray &iv)
{
    // The context is freed on every return path, the early failure returns included.
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX *)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
                       reinterpret_cast<const unsigned char *>(iv.constData()));
    // EVP can write up to one block more than its input in a single call, so the buffer gets 16
    // bytes extra.
    QByteArray out(cipher.size() + 16, '\0');
    int len = 0;
    int total = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(out.data()), &len,
                          reinterpret_cast<const unsigned char *>(cipher.constData()), cipher.size()) != 1)
        return QByteArray();
    total = len;
    // Final checks and strips the PKCS#7 padding; when the padding does not check out, the result
    // is empty.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(out.data()) + total, &len) != 1)
        return QByteArray();
    // Example: a 16-byte cipher carrying 13 bytes of text gives total 0 after Update, because EVP
    // holds back the last block, and len 13 after Final.
    out.resize(total + len);
    return out;
}

// Every message of the process, for the log checks.
QMutex g_logMutex;
// Every message since the last clear; secretsNeverLogged clears it and then scans it.
QStringList g_log;
// Only messages above debug and info level; getFromPoolThreads expects there to be none.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Runs on whichever thread logs, pool workers included, hence the mutex; the previous handler is
// still called, so the output stays visible.
void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    {
        QMutexLocker lock(&g_logMutex);
        g_log << text;
        if (type != QtDebugMsg && type != QtInfoMsg)
            g_warnings << text;
    }
    if (g_previousHandler)
        g_previousHandler(type, context, text);
}

} // namespace

class TestApiService : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void headersPerKind_data();
    void headersPerKind();
    void accountRequestHeaders();
    void urlBuilding_data();
    void urlBuilding();
    void getTargets();
    void httpStatusProbe();
    void emptyObjectSendsEmptyBody();
    void callerContentTypeReplaced();
    void settingsReadPerRequest();
    void accountRequestBodyAndToken();
    void twoAccountRequestsDiffer();
    void neverAnswerTimesOut();
    void closedWithoutReply();
    void timerRunsDuringSyncWait();
    void asyncFinishedOnRefusedConnection();
    void asyncReplyCarriesItsName();
    void asyncGetDownload();
    void getFromPoolThreads();
    void baseUrlSourceReplacedWhilePoolThreadsRead();
    void ignoresApplicationProxy();
    void httpsVerifiesPeer();
    void secretsNeverLogged();

private:
    FakeRequest lastRequest();
    FakeRequest loginAndWait(const QString &password = QStringLiteral("pw"));

    // Main backend for the whole run; its routes are fixed in initTestCase.
    FakeBackend m_backend;
    // The base address that the service reads from pool threads as well:
    // written and read under the lock.
    void setBase(const QString &base)
    {
        QMutexLocker lock(&m_baseLock);
        m_base = base;
    }
    QString base() const
    {
        QMutexLocker lock(&m_baseLock);
        return m_base;
    }
    // Mutable so that the const base() can lock it.
    mutable QMutex m_baseLock;
    QString m_base;
    // Device identifier handed to the service; the login body carries it as pc6f1c-2a-bb.
    QString m_deviceId = QStringLiteral("6f1c:2a:bb");
};

void TestApiService::initTestCase()
{
    // QSignalSpy stores QNetworkReply* arguments in a QVariant, which needs the type to be
    // registered.
    qRegisterMetaType<QNetworkReply *>();
    AppSettings &s = AppSettings::instance();
    s.set(QStringLiteral("client/proxyCode"), QString::fromLatin1(kProxyCode));
    s.set(QStringLiteral("client/deviceTokenKey"), QString::fromLatin1(kTokenKey));
    s.set(QStringLiteral("client/deviceTokenIv"), QString::fromLatin1(kTokenIv));
    // The requests' time limit runs on real time: far beyond what a busy
    // machine under the sanitizers needs for an answer.
    s.set(QStringLiteral("client/requestTimeoutMs"), kRequestLimitMs);

    // Each POST route echoes its own path in the envelope's data field.
    const QStringList paths{"/api/baseConfig", "/api/login", "/api/register", "/api/user/getUserInfo",
                            "/api/node/modifyNodeData/hash2", "/api/password/forget", "/api/nav"};
    QJsonObject routes;
    for (const QString &p : paths)
        routes.insert(QStringLiteral("POST ") + p, envelope(p));
    // Status-only routes; the two different codes let httpStatusProbe tell the two probes apart.
    routes.insert(QStringLiteral("GET /probe"), QJsonObject{{"status", 204}});
    routes.insert(QStringLiteral("GET /https/probe"), QJsonObject{{"status", 203}});
    routes.insert(QStringLiteral("GET /doh"), reply(QJsonObject{{"Answer", QJsonArray{}}}));
    // /slow answers after 400 ms, /silent never answers and /drop closes the connection, for the
    // timing tests.
    routes.insert(QStringLiteral("/slow"), QJsonObject{{"body", "late"}, {"delay_ms", 400}});
    routes.insert(QStringLiteral("/silent"), QJsonObject{{"action", "hang"}});
    routes.insert(QStringLiteral("/drop"), QJsonObject{{"action", "close"}});
    // 20000 bytes given as hex text; asyncGetDownload compares them byte for byte.
    routes.insert(QStringLiteral("GET /dl/package.zip"), QJsonObject{{"body_hex", QString(QStringLiteral("504b0304")).repeated(5000)}});
    QVERIFY(m_backend.start(routes));
    setBase(m_backend.baseUrl());

    // The sources are lambdas that are asked again on each request, so setBase takes effect with
    // the next request; base() locks because pool threads call it too.
    ApiService::instance()->setBaseUrlSource([this] { return base(); });
    ApiService::instance()->setDeviceIdSource([this] { return m_deviceId; });
    // The previous handler is kept so that captureMessage can pass messages on to it and
    // cleanupTestCase can put it back.
    g_previousHandler = qInstallMessageHandler(captureMessage);
}

void TestApiService::init()
{
    // Some tests change the base address; each test starts from the main backend with no recorded
    // requests.
    setBase(m_backend.baseUrl());
    m_backend.clearRequests();
}

void TestApiService::cleanupTestCase()
{
    qInstallMessageHandler(g_previousHandler);
    m_backend.stop();
}

// A default FakeRequest when nothing arrived, so the comparisons that follow fail instead of
// reading past the end of the list.
FakeRequest TestApiService::lastRequest()
{
    const QList<FakeRequest> all = m_backend.requests();
    return all.isEmpty() ? FakeRequest() : all.last();
}

// Sends a login through the async account path and returns the request it produced. An empty
// FakeRequest means either that asyncFinished did not come within 60 seconds or that no new
// request was recorded after the count taken before the call.
FakeRequest TestApiService::loginAndWait(const QString &password)
{
    QSignalSpy spy(ApiService::instance(), &ApiService::asyncFinished);
    const int before = m_backend.requests().size();
    ApiService::instance()->loginRequest(QStringLiteral("/api/login"), QStringLiteral("user@example.org"), password,
                                         QStringLiteral("INV42"));
    if (!spy.wait(60000))
        return FakeRequest();
    auto *r = spy.at(0).at(0).value<QNetworkReply *>();
    r->deleteLater();
    const QList<FakeRequest> all = m_backend.requests();
    return all.size() > before ? all.last() : FakeRequest();
}

void TestApiService::headersPerKind_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<bool>("async");
    // expected lists only the headers the service sets, sorted and lowercase as ownHeaderNames
    // returns them; content-type and proxy-code are in every row.
    QTest::addColumn<QStringList>("expected");
    const QString dt = QStringLiteral("device-type");
    const QStringList fixed{"content-type", "proxy-code"};
    QTest::newRow("base configuration") << "/api/baseConfig" << Headers{{dt, "windows"}} << false
                                        << QStringList{"content-type", "device-type", "proxy-code"};
    QTest::newRow("public content, async") << "/api/nav" << Headers{{dt, "windows"}} << true
                                           << QStringList{"content-type", "device-type", "proxy-code"};
    QTest::newRow("signed-in") << "/api/user/getUserInfo" << Headers{{dt, "windows"}, {"token", "0123abcd"}} << false
                               << QStringList{"content-type", "device-type", "proxy-code", "token"};
    QTest::newRow("signed-in, async") << "/api/user/getUserInfo" << Headers{{dt, "windows"}, {"token", "0123abcd"}}
                                      << true << QStringList{"content-type", "device-type", "proxy-code", "token"};
    QTest::newRow("node modification")
        << "/api/node/modifyNodeData/hash2" << Headers{{dt, "windows"}, {"timestamp", "1700000000"}, {"token", "t"}}
        << false << QStringList{"content-type", "device-type", "proxy-code", "timestamp", "token"};
    // With no caller headers, only the two fixed ones remain.
    QTest::newRow("password forgotten") << "/api/password/forget" << Headers{} << false << fixed;
    // an empty value is not sent at all
    QTest::newRow("empty token left out") << "/api/user/getUserInfo" << Headers{{dt, "windows"}, {"token", ""}}
                                          << false << QStringList{"content-type", "device-type", "proxy-code"};
}

void TestApiService::headersPerKind()
{
    QFETCH(QString, path);
    QFETCH(Headers, headers);
    QFETCH(bool, async);
    QFETCH(QStringList, expected);
    ApiService *api = ApiService::instance();
    // Async rows go through asyncPostJson and the asyncFinished signal; sync rows go through
    // postJson, which returns the body itself.
    if (async) {
        QSignalSpy spy(api, &ApiService::asyncFinished);
        api->asyncPostJson(path, QJsonObject{{"k", 1}}, path, headers);
        QVERIFY(spy.wait(60000));
        auto *r = spy.at(0).at(0).value<QNetworkReply *>();
        // The async reply's body is the route's JSON in compact form.
        QCOMPARE(r->readAll(), QJsonDocument(envelope(path).value("json").toObject()).toJson(QJsonDocument::Compact));
        r->deleteLater();
    } else {
        const QByteArray body = api->postJson(path, QJsonObject{{"k", 1}}, headers);
        QCOMPARE(QJsonDocument::fromJson(body).object().value("data").toString(), path);
    }
    const FakeRequest r = lastRequest();
    QCOMPARE(r.method, QStringLiteral("POST"));
    QCOMPARE(r.path, path);
    QCOMPARE(ownHeaderNames(r), expected);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json; charset=UTF-8"));
    QCOMPARE(r.header("proxy-code"), QByteArray(kProxyCode));
    // Every caller header with a value must arrive unchanged; empty ones are covered by their
    // absence from expected.
    for (auto it = headers.constBegin(); it != headers.constEnd(); ++it) {
        if (!it.value().isEmpty())
            QCOMPARE(r.header(it.key().toLatin1()), it.value().toLatin1());
    }
}

void TestApiService::accountRequestHeaders()
{
    const FakeRequest r = loginAndWait();
    QCOMPARE(r.path, QStringLiteral("/api/login"));
    // The account path adds device-token and version-int by itself; the caller passes only the
    // path, email, password and invite code.
    QCOMPARE(ownHeaderNames(r), (QStringList{"content-type", "device-token", "device-type", "proxy-code", "version-int"}));
    QCOMPARE(r.header("device-type"), QByteArray("windows"));
    QCOMPARE(r.header("version-int"), QByteArray("12"));
}

void TestApiService::urlBuilding_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("target"); // what reaches the server
    const QString b = QStringLiteral("http://127.0.0.1:%1").arg(m_backend.port());
    QTest::newRow("leading slash") << b << "/api/nav" << b + "/api/nav" << "/api/nav";
    QTest::newRow("no leading slash") << b << "api/nav" << b + "/api/nav" << "/api/nav";
    // Qt's HTTP stack sends the "//" path normalised
    QTest::newRow("base ends in slash") << b + "/" << "/api/nav" << b + "//api/nav" << "/api/nav";
    QTest::newRow("query kept") << b << "/api/nav?x=1" << b + "/api/nav?x=1" << "/api/nav?x=1";
}

void TestApiService::urlBuilding()
{
    QFETCH(QString, base);
    QFETCH(QString, path);
    QFETCH(QString, url);
    QFETCH(QString, target);
    setBase(base);
    // fullUrl shows the joined text, while the recorded target shows what the HTTP stack actually
    // sent.
    QCOMPARE(ApiService::instance()->fullUrl(path), url);
    ApiService::instance()->post(path, QByteArray("{}"), Headers{});
    QCOMPARE(lastRequest().target, target);
}

void TestApiService::getTargets()
{
    ApiService *api = ApiService::instance();
    // an API path goes to the base address
    QCOMPARE(api->get(QStringLiteral("/doh")), QByteArray(R"({"Answer":[]})"));
    QCOMPARE(lastRequest().method, QStringLiteral("GET"));
    // A GET carries none of the service's own headers.
    QCOMPARE(ownHeaderNames(lastRequest()), QStringList());
    // any text with "http" in it is used as it stands, whatever the base is
    const QString full = m_backend.baseUrl() + QStringLiteral("/doh?name=example.org&type=A");
    setBase(QStringLiteral("http://192.0.2.1:9"));
    QCOMPARE(api->get(full), QByteArray(R"({"Answer":[]})"));
    QCOMPARE(lastRequest().target, QStringLiteral("/doh?name=example.org&type=A"));
}

void TestApiService::httpStatusProbe()
{
    ApiService *api = ApiService::instance();
    const QString hostPort = QStringLiteral("127.0.0.1:%1").arg(m_backend.port());
    QCOMPARE(api->getHttpStatus(QStringLiteral("http://") + hostPort + QStringLiteral("/probe")), 204);
    // an https address is probed over plain http; only the scheme changes
    QCOMPARE(api->getHttpStatus(QStringLiteral("https://") + hostPort + QStringLiteral("/https/probe")), 203);
    QCOMPARE(lastRequest().target, QStringLiteral("/https/probe"));
    // An unrouted path gets 404 from the fake, and that status comes back as it is, not as 0.
    QCOMPARE(api->getHttpStatus(QStringLiteral("http://") + hostPort + QStringLiteral("/unrouted")), 404);
    // no server: no status
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    // 0 stands for no HTTP status at all.
    QCOMPARE(api->getHttpStatus(QStringLiteral("http://127.0.0.1:%1/probe").arg(port)), 0);
}

void TestApiService::emptyObjectSendsEmptyBody()
{
    ApiService::instance()->postJson(QStringLiteral("/api/nav"), QJsonObject(), Headers{});
    const FakeRequest r = lastRequest();
    // An empty QJsonObject is sent as no body at all, not as "{}".
    QCOMPARE(r.body, QByteArray());
    QCOMPARE(r.header("Content-Length"), QByteArray("0"));
    // and a non-empty object travels as compact JSON
    ApiService::instance()->postJson(QStringLiteral("/api/nav"), QJsonObject{{"b", 2}, {"a", "x"}}, Headers{});
    // QJsonObject keeps its keys sorted, so the object built as {b, a} is serialised with a first.
    QCOMPARE(lastRequest().body, QByteArray(R"({"a":"x","b":2})"));
}

void TestApiService::callerContentTypeReplaced()
{
    // The caller's content-type and proxy-code clash with the service's own; the service's values
    // must replace them rather than be sent as well.
    const Headers headers{{"content-type", "text/plain"}, {"proxy-code", "forged-code"}, {"device-type", "windows"}};
    ApiService::instance()->post(QStringLiteral("/api/nav"), QByteArray("x"), headers);
    const FakeRequest r = lastRequest();
    QCOMPARE(r.count("Content-Type"), 1);
    QCOMPARE(r.header("Content-Type"), QByteArray("application/json; charset=UTF-8"));
    QCOMPARE(r.count("proxy-code"), 1);
    QCOMPARE(r.header("proxy-code"), QByteArray(kProxyCode));
}

void TestApiService::settingsReadPerRequest()
{
    AppSettings &s = AppSettings::instance();
    // Changed just before this one request and restored right after it, so no other request
    // carries it.
    s.set(QStringLiteral("client/proxyCode"), QStringLiteral("OTHERCODE-2"));
    ApiService::instance()->post(QStringLiteral("/api/nav"), QByteArray(), Headers{});
    s.set(QStringLiteral("client/proxyCode"), QString::fromLatin1(kProxyCode));
    QCOMPARE(lastRequest().header("proxy-code"), QByteArray("OTHERCODE-2"));
    // a changed base address takes effect with the next request
    FakeBackend second;
    QVERIFY(second.start(QJsonObject{{"/api/nav", envelope("second")}}));
    setBase(second.baseUrl());
    QCOMPARE(QJsonDocument::fromJson(ApiService::instance()->post(QStringLiteral("/api/nav"), QByteArray(), Headers{}))
                 .object().value("data").toString(),
             QStringLiteral("second"));
}

void TestApiService::accountRequestBodyAndToken()
{
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    // A password with a space, a non-ASCII letter and an @ must reach the body exactly as typed.
    const FakeRequest r = loginAndWait(QStringLiteral("p@ss wörd"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // keys in ascending order, the device identifier with "-" for ":", the
    // password exactly as typed
    QCOMPARE(QString::fromUtf8(r.body),
             QStringLiteral(R"({"device_no":"pc6f1c-2a-bb","email":"user@example.org","invite_code":"INV42","passwd":"p@ss wörd"})"));
    const QByteArray token = r.header("device-token");
    // 24 base64 characters decode to 16 bytes, a single AES block, which holds a 13-digit
    // millisecond timestamp plus padding.
    QCOMPARE(token.size(), 24);
    const QByteArray plain = opensslDecrypt(QByteArray::fromBase64(token), kTokenKey, kTokenIv);
    bool ok = false;
    const qint64 stamp = plain.toLongLong(&ok);
    QVERIFY2(ok, plain.constData());
    // The token's plain text is the current time in milliseconds; one second of slack is allowed
    // on each side of the call.
    QVERIFY(stamp >= before - 1000 && stamp <= after + 1000);
}

void TestApiService::twoAccountRequestsDiffer()
{
    const QByteArray first = loginAndWait().header("device-token");
    // 2 ms apart, so the embedded timestamps differ, and with a fixed key and IV so do the tokens.
    QTest::qWait(2);
    const QByteArray second = loginAndWait().header("device-token");
    QCOMPARE(first.size(), 24);
    QCOMPARE(second.size(), 24);
    QVERIFY(first != second);
}

void TestApiService::neverAnswerTimesOut()
{
    // the production wait is 15 s; tests shorten it through the setting
    AppSettings defaults(QString::fromLatin1(AppSettings::kDefaultsResource), QString(), true);
    QCOMPARE(defaults.integer(QStringLiteral("client/requestTimeoutMs")), 15000);

    // 600 ms; both the post and the status probe must give up after it.
    AppSettings::instance().set(QStringLiteral("client/requestTimeoutMs"), 600);
    ApiService *api = ApiService::instance();
    QElapsedTimer t;
    t.start();
    // A post that timed out yields an empty body.
    QCOMPARE(api->post(QStringLiteral("/silent"), QByteArray("{}"), Headers{}), QByteArray());
    const qint64 postMs = t.restart();
    QCOMPARE(api->getHttpStatus(m_backend.baseUrl() + QStringLiteral("/silent")), 0);
    const qint64 probeMs = t.elapsed();
    // Restored before the checks, since a failing check returns at once.
    AppSettings::instance().set(QStringLiteral("client/requestTimeoutMs"), kRequestLimitMs);
    // not the production wait, with room for a busy machine
    QVERIFY2(postMs >= 550 && postMs < 10000, qPrintable(QString::number(postMs)));
    QVERIFY2(probeMs >= 550 && probeMs < 10000, qPrintable(QString::number(probeMs)));
    // the abandoned requests did not leave the service stuck
    QCOMPARE(api->getHttpStatus(m_backend.baseUrl() + QStringLiteral("/probe")), 204);
}

void TestApiService::closedWithoutReply()
{
    QElapsedTimer t;
    t.start();
    // The fake closes the connection, so the call must end early with an empty body.
    QCOMPARE(ApiService::instance()->post(QStringLiteral("/drop"), QByteArray("{}"), Headers{}), QByteArray());
    // not after the time limit
    QVERIFY2(t.elapsed() < kRequestLimitMs / 2, qPrintable(QString::number(t.elapsed())));
}

void TestApiService::timerRunsDuringSyncWait()
{
    bool fired = false;
    // Due well before /slow answers after 400 ms; it can only fire if the synchronous call runs an
    // event loop while it waits.
    QTimer::singleShot(50, this, [&fired] { fired = true; });
    const QByteArray body = ApiService::instance()->post(QStringLiteral("/slow"), QByteArray(), Headers{});
    QVERIFY(fired);
    QCOMPARE(body, QByteArray("late"));
}

void TestApiService::asyncFinishedOnRefusedConnection()
{
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    setBase(QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort()));
    closed.close();
    ApiService *api = ApiService::instance();
    QSignalSpy spy(api, &ApiService::asyncFinished);
    // The name in the fourth argument becomes the reply's objectName, so a receiver can tell
    // replies apart.
    api->asyncPost(QStringLiteral("/api/nav"), QByteArray("{}"), QStringLiteral("/api/nav"), Headers{});
    QVERIFY(spy.wait(60000));
    auto *r = spy.at(0).at(0).value<QNetworkReply *>();
    QCOMPARE(r->error(), QNetworkReply::ConnectionRefusedError);
    QCOMPARE(r->objectName(), QStringLiteral("/api/nav"));
    r->deleteLater();
    // the account request ends there as well
    QSignalSpy login(api, &ApiService::asyncFinished);
    // Same refused base address; the register call must also end, with an error reply named after
    // its path.
    api->loginRequest(QStringLiteral("/api/register"), QStringLiteral("a@b.c"), QStringLiteral("x"), QString());
    QVERIFY(login.wait(60000));
    auto *lr = login.at(0).at(0).value<QNetworkReply *>();
    QCOMPARE(lr->objectName(), QStringLiteral("/api/register"));
    QVERIFY(lr->error() != QNetworkReply::NoError);
    lr->deleteLater();
}

void TestApiService::asyncReplyCarriesItsName()
{
    ApiService *api = ApiService::instance();
    QSignalSpy spy(api, &ApiService::asyncFinished);
    api->asyncPost(QStringLiteral("/api/nav"), QByteArray(), QStringLiteral("nav-reply"), Headers{});
    api->asyncPost(QStringLiteral("/api/baseConfig"), QByteArray(), QStringLiteral("/api/baseConfig"), Headers{});
    // The two replies can finish in either order; they are matched by objectName, not by arrival.
    QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 2, 60000);
    QMap<QString, QByteArray> bodies;
    for (const QList<QVariant> &args : spy) {
        auto *r = args.at(0).value<QNetworkReply *>();
        bodies.insert(r->objectName(), r->readAll());
        r->deleteLater();
    }
    QCOMPARE(QJsonDocument::fromJson(bodies.value("nav-reply")).object().value("data").toString(),
             QStringLiteral("/api/nav"));
    QCOMPARE(QJsonDocument::fromJson(bodies.value("/api/baseConfig")).object().value("data").toString(),
             QStringLiteral("/api/baseConfig"));
}

void TestApiService::asyncGetDownload()
{
    // a download URL is used as it stands, never joined to the base address
    setBase(QStringLiteral("http://192.0.2.1:9"));
    // asyncGet returns the reply itself, and the test watches that reply's finished signal rather
    // than asyncFinished.
    QNetworkReply *r = ApiService::instance()->asyncGet(m_backend.baseUrl() + QStringLiteral("/dl/package.zip"));
    QVERIFY(r);
    QSignalSpy finished(r, &QNetworkReply::finished);
    QVERIFY(finished.wait(60000));
    QCOMPARE(r->error(), QNetworkReply::NoError);
    QCOMPARE(r->readAll(), QByteArray::fromHex("504b0304").repeated(5000));
    r->deleteLater();
    // a failing download still returns its reply, which reports the error
    QNetworkReply *bad = ApiService::instance()->asyncGet(QStringLiteral("http://127.0.0.1:1/x"));
    QVERIFY(bad);
    QSignalSpy errors(bad, &QNetworkReply::errorOccurred);
    QVERIFY(errors.wait(60000));
    bad->deleteLater();
}

void TestApiService::getFromPoolThreads()
{
    // the DNS-over-HTTPS lookup calls get() from pool workers while the
    // main thread goes on with its own requests
    {
        QMutexLocker lock(&g_logMutex);
        // Cleared first, so only warnings from this test count.
        g_warnings.clear();
    }
    const QString url = m_backend.baseUrl() + QStringLiteral("/doh?name=a.example");
    QList<QFuture<QByteArray>> futures;
    for (int i = 0; i < 4; ++i)
        futures << QtConcurrent::run([url] { return ApiService::instance()->get(url); });
    QFuture<QByteArray> viaPath = QtConcurrent::run([] { return ApiService::instance()->get(QStringLiteral("/doh")); });
    QCOMPARE(ApiService::instance()->getHttpStatus(m_backend.baseUrl() + QStringLiteral("/probe")), 204);
    for (QFuture<QByteArray> &f : futures) {
        f.waitForFinished();
        QCOMPARE(f.result(), QByteArray(R"({"Answer":[]})"));
    }
    viaPath.waitForFinished();
    QCOMPARE(viaPath.result(), QByteArray(R"({"Answer":[]})"));
    // no object crossed threads on the way
    QMutexLocker lock(&g_logMutex);
    QCOMPARE(g_warnings, QStringList());
}

void TestApiService::baseUrlSourceReplacedWhilePoolThreadsRead()
{
    // Pool workers build URLs while the main thread keeps handing the
    // service a new base address, each captured in a source of its own.
    ApiService *api = ApiService::instance();
    const QStringList bases{QStringLiteral("http://192.0.2.1:9"), QStringLiteral("http://192.0.2.2:10")};
    // Starts from the second base address, so readers see a valid URL before the swaps begin.
    api->setBaseUrlSource([b = bases.at(1)] { return b; });
    const int readerCount = 4;
    QThreadPool pool;
    pool.setMaxThreadCount(readerCount);
    QAtomicInt started(0);
    QAtomicInt stop(0);
    QList<QFuture<QStringList>> readers;
    for (int i = 0; i < readerCount; ++i) {
        readers << QtConcurrent::run(&pool, [api, &started, &stop] {
            QStringList seen;
            // Counted so that the swaps start only once every reader is running.
            started.fetchAndAddRelease(1);
            while (!stop.loadAcquire()) {
                const QString url = api->fullUrl(QStringLiteral("/api/nav"));
                // Only distinct URLs are kept, so the list stays small over many iterations.
                if (!seen.contains(url))
                    seen << url;
            }
            return seen;
        });
    }
    QTRY_COMPARE_WITH_TIMEOUT(started.loadAcquire(), readerCount, 60000);
    // 20000 swaps alternating between the two bases, each swap a new lambda holding its own copy
    // of the address.
    for (int i = 0; i < 20000; ++i) {
        const QString b = bases.at(i % 2);
        api->setBaseUrlSource([b] { return b; });
    }
    // Pairs with loadAcquire in the readers, which stop at their next check.
    stop.storeRelease(1);
    QStringList seen;
    for (QFuture<QStringList> &f : readers) {
        f.waitForFinished();
        for (const QString &url : f.result()) {
            if (!seen.contains(url))
                seen << url;
        }
    }
    // Back to the test's own source before the checks, since later tests rely on base().
    api->setBaseUrlSource([this] { return base(); });
    // every URL is one base address and the path, never a torn or empty one
    for (const QString &url : seen)
        QVERIFY2(url == bases.at(0) + "/api/nav" || url == bases.at(1) + "/api/nav", qPrintable(url));
    QVERIFY(!seen.isEmpty());
}

void TestApiService::ignoresApplicationProxy()
{
    // the client installs a system proxy for browsers; its own calls must
    // not go through it
    FakeBackend proxy;
    QVERIFY(proxy.start(QJsonObject{{"*", envelope("through the proxy")}}));
    // The fake proxy answers anything with an envelope and records it; zero requests there proves
    // the service went around the proxy.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host(), proxy.port()));
    const QByteArray body = ApiService::instance()->post(QStringLiteral("/api/nav"), QByteArray(), Headers{});
    const QByteArray got = ApiService::instance()->get(QStringLiteral("/doh"));
    // Reset before the checks, so a failing check does not leave the proxy set for later tests.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QCOMPARE(QJsonDocument::fromJson(body).object().value("data").toString(), QStringLiteral("/api/nav"));
    QCOMPARE(got, QByteArray(R"({"Answer":[]})"));
    QCOMPARE(proxy.requests().size(), 0);
}

void TestApiService::httpsVerifiesPeer()
{
    QTemporaryDir dir;
    QProcess ca;
    ca.start(QStringLiteral(VEXALO_SOURCE_DIR_PATH "/tests/tools/make-test-ca"), {dir.path(), "127.0.0.1"});
    QVERIFY(ca.waitForFinished(60000) && ca.exitCode() == 0);

    FakeBackend trusted;
    QVERIFY(trusted.start(QJsonObject{{"/doh", reply("tls ok")}}, dir.filePath("server.pem"), dir.filePath("server.key")));
    FakeBackend again; // a fresh connection for the check without the test CA
    QVERIFY(again.start(QJsonObject{{"/doh", reply("tls ok")}}, dir.filePath("server.pem"), dir.filePath("server.key")));
    FakeBackend foreign;
    QVERIFY(foreign.start(QJsonObject{{"/doh", reply("foreign")}}, dir.filePath("other.pem"), dir.filePath("other.key")));

    // The CA bundle is read per request: it is set for the next three calls and cleared for the
    // last one.
    AppSettings::instance().set(QStringLiteral("tls/caBundle"), dir.filePath("ca.pem"));
    ApiService *api = ApiService::instance();
    const QByteArray ok = api->get(trusted.baseUrl() + QStringLiteral("/doh"));
    const QByteArray refused = api->get(foreign.baseUrl() + QStringLiteral("/doh"));
    setBase(trusted.baseUrl());
    const QByteArray posted = api->post(QStringLiteral("/doh"), QByteArray(), Headers{});
    AppSettings::instance().set(QStringLiteral("tls/caBundle"), QString());
    // without the test CA the trusted server is unknown as well
    const QByteArray unknown = api->get(again.baseUrl() + QStringLiteral("/doh"));

    QCOMPARE(ok, QByteArray("\"tls ok\""));
    QCOMPARE(posted, QByteArray("\"tls ok\""));
    QCOMPARE(refused, QByteArray());
    QCOMPARE(unknown, QByteArray());
    // Neither refused server recorded a request; the handshake failed before any HTTP was sent.
    QCOMPARE(foreign.requests().size(), 0);
    QCOMPARE(again.requests().size(), 0);
}

void TestApiService::secretsNeverLogged()
{
    const QString password = QStringLiteral("Sup3r-S3cret-pw");
    const QString token = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015");
    {
        QMutexLocker lock(&g_logMutex);
        g_log.clear();
    }
    const FakeRequest login = loginAndWait(password);
    const QByteArray deviceToken = login.header("device-token");
    QVERIFY(!deviceToken.isEmpty());
    ApiService::instance()->postJson(QStringLiteral("/api/user/getUserInfo"), QJsonObject{},
                                     Headers{{"device-type", "windows"}, {"token", token}});
    QSignalSpy spy(ApiService::instance(), &ApiService::asyncFinished);
    // The token also appears in the query string of the path, which the logs must not show either.
    ApiService::instance()->asyncPost(QStringLiteral("/pc/user/shop?token=") + token, QByteArray(),
                                      QStringLiteral("shop"), Headers{{"token", token}});
    QVERIFY(spy.wait(60000));
    spy.at(0).at(0).value<QNetworkReply *>()->deleteLater();

    QMutexLocker lock(&g_logMutex);
    // the service does log its requests; none of the lines carries a secret
    QVERIFY(g_log.contains(QString(38, QLatin1Char('+'))));
    QVERIFY(!g_log.filter(QStringLiteral("/api/user/getUserInfo")).isEmpty());
    for (const QString &line : qAsConst(g_log)) {
        QVERIFY2(!line.contains(password), qPrintable(line));
        QVERIFY2(!line.contains(token), qPrintable(line));
        QVERIFY2(!line.contains(QString::fromLatin1(deviceToken)), qPrintable(line));
        QVERIFY2(!line.contains(QLatin1String(kTokenKey)), qPrintable(line));
    }
}

QTEST_GUILESS_MAIN(TestApiService)
#include "tst_apiservice.moc"
