/*
 * Drives ProgramService through signing in, registering, the periodic account refresh and signing
 * out, with FakeBackend serving JSON routes that each test swaps in. The backend and profile are
 * set up once, and init rebuilds the service for every test. init also connects
 * ApiService::asyncFinished to a lambda that passes login and registration replies to loginConfig.
 * Tests change routes through setRoutes, then use signIn to send a request and wait for
 * loginFinished. Each test checks the service's timers, user data, saved users or the requests the
 * backend recorded.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/apipaths.h"
#include "core/appsettings.h"
#include "fakes/backend/fakebackend.h"
#include "net/apiservice.h"
#include "service/localuser.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/tempprofile.h"

#include <QJsonDocument>
#include <QNetworkReply>

// Signing in, registering, the account refresh and signing out, against the
// fake backend on the loopback device of the test's own namespace. The test
// hands account replies to the service as the window's reply dispatch does.
class TestLogin : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Data function for account: each row it adds is run once through account, which reads the
    // columns with QFETCH.
    void account_data();
    void account();
    void savedLogins();
    void accountRefresh();
    void forcedLogoutOnce();
    void logoutStopsEverything();
    void lateRefreshAfterLogout();

private:
    // Installs the default routes with the given entries laid over them, keyed as "METHOD /path".
    void setRoutes(const QJsonObject &extra);
    // Sends the request and waits for its result; the signal's arguments.
    QVariantList signIn(const QString &path, const QString &email = QStringLiteral("a@example.org"),
                        const QString &password = QStringLiteral("secret"));
    // Number of recorded backend requests whose path equals the argument.
    int requestsTo(const QString &path) const;

    // Created once in initTestCase and wiped before every test.
    std::unique_ptr<TempProfile> m_profile;
    // Started once for the whole case; only its routes and request record change between tests.
    FakeBackend m_backend;
    // Cleared in init and given one canned answer, for the route query.
    RecordingRunner m_runner;
    // Rebuilt in every init and destroyed in cleanup, so no session state passes between tests.
    std::unique_ptr<ProgramService> m_service;
    // Kept so cleanup can cut the dispatch before the service it captures is destroyed.
    QMetaObject::Connection m_dispatch;
};

namespace {

// 32 hex characters; account() expects sessionTokenBytes to be their hex decoding.
const QString kToken = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
// The token that userInfo and the request headers hold after a failed sign-in or a logout, as the
// tests compare it.
const QString kSignedOut = QStringLiteral("00000000000000000000000000000000");

// Wraps a JSON body as a route answer. delay_ms is added only when non-zero, so the default leaves
// the answer undelayed.
QJsonObject answer(const QJsonObject &json, int delayMs = 0)
{
    QJsonObject a{{"json", json}};
    if (delayMs)
        a.insert("delay_ms", delayMs);
    return a;
}

// Builds the backend's reply envelope. data is left out when it is undefined or null, so refusals
// such as the wrong-password row carry no data field.
QJsonObject envelope(int code, const QString &msg, const QJsonValue &data = QJsonValue())
{
    QJsonObject o{{"errorCode", code}, {"msg", msg}};
    if (!data.isUndefined() && !data.isNull())
        o.insert("data", data);
    return o;
}

// One fixed user, id 4711. class_expire is in epoch seconds and passed as a double, the type
// QJsonValue uses for numbers.
QJsonObject userInfo(int cls, qint64 expire, int recharge)
{
    return QJsonObject{{"id", 4711}, {"email", "a@example.org"}, {"user_name", "Ann"}, {"money", "3.00"},
                       {"class", cls}, {"class_expire", double(expire)}, {"recharge", recharge}, {"status", 0}};
}

// Half a day more than whole days: the days left stay the same however
// long the test takes to get there.
QJsonObject accountData(const QString &msg = QStringLiteral("welcome"))
{
    // account() expects remainingDays 9 for this expiry, as accountRefresh expects 39 for forty
    // and a half days.
    const qint64 inTenDays = QDateTime::currentSecsSinceEpoch() + 10 * 86400 + 43200;
    QJsonObject data{{"token", kToken}, {"user_info", userInfo(2, inTenDays, 1)}};
    // A null msg leaves the key out. "login without message" then expects an empty message, and
    // registration expects its fixed default.
    if (!msg.isNull())
        data.insert("msg", msg);
    return data;
}

} // namespace

void TestLogin::initTestCase()
{
    // QFAIL in initTestCase stops the whole case, so no test runs outside the namespace.
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        QFAIL("runs only inside its own network namespace (scripts/netns-run)");
    // The account refresh ticks every 150 ms, so refresh tests see several ticks quickly. The
    // discovery retry of 600000 ms stays out of every test's run.
    m_profile = std::make_unique<TempProfile>("[client]\nrequestTimeoutMs=60000\nuserInfoRefreshMs=150\n"
                                              "[discovery]\nretryFirstMs=600000\n");
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    // Catch-all 404 until init installs the real routes.
    QVERIFY(m_backend.start(QJsonObject{{"*", QJsonObject{{"status", 404}}}}));
}

void TestLogin::cleanupTestCase()
{
    m_backend.stop();
}

void TestLogin::init()
{
    // Wiping the profile keeps users.dat from one test out of the next, which savedLogins depends
    // on.
    m_profile->wipe();
    setRoutes(QJsonObject());
    m_runner.clear();
    // The route query is the only command the runner is given an answer for.
    m_runner.respond(QStringLiteral("ip -j -4 route show table main"), RecordingRunner::success("[]"));
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    m_service->setBaseUrl(m_backend.baseUrl());
    QCOMPARE(m_service->baseUrl(), m_backend.baseUrl());
    // Dropped after setup, so every count and order a test checks starts from its own actions.
    m_backend.clearRequests();

    ProgramService *service = m_service.get();
    // Replies are told apart by objectName, which holds the request path. Only login and
    // registration replies reach loginConfig. Every other reply, getUserInfo included, is only
    // freed here.
    m_dispatch = connect(ApiService::instance(), &ApiService::asyncFinished, this, [service](QNetworkReply *reply) {
        const QString path = reply->objectName();
        if (path == ApiPaths::instance().login || path == ApiPaths::instance().registerUser)
            service->loginConfig(reply->readAll());
        reply->deleteLater();
    });
}

void TestLogin::cleanup()
{
    // The lambda holds a raw service pointer, so it must be disconnected before the reset, or a
    // late reply would reach a destroyed service.
    disconnect(m_dispatch);
    m_service.reset();
}

void TestLogin::setRoutes(const QJsonObject &extra)
{
    // Defaults: login succeeds with accountData, and getUserInfo answers class 2 with expiry 0;
    // any other route gets 404 with an empty body.
    QJsonObject routes{
        {"POST /api/baseConfig", answer(envelope(0, "", QJsonObject{{"version", "1.0.7"}}))},
        {"POST /api/login", answer(envelope(0, "", accountData()))},
        {"POST /api/user/getUserInfo", answer(envelope(0, "", QJsonObject{{"user_info", userInfo(2, 0, 0)}}))},
        {"*", QJsonObject{{"status", 404}, {"body", ""}}},
    };
    // Same-named keys replace the defaults. For example, an extra "POST /api/login" changes only
    // the login answer.
    for (auto it = extra.begin(); it != extra.end(); ++it)
        routes.insert(it.key(), it.value());
    m_backend.setRoutes(routes);
}

QVariantList TestLogin::signIn(const QString &path, const QString &email, const QString &password)
{
    // The spy exists before the request, so an emission during requestLogin is still recorded.
    QSignalSpy finished(m_service.get(), &ProgramService::loginFinished);
    m_service->requestLogin(path, email, password, QString());
    // On timeout the result is an empty list: it fails any row comparison, and value(1).toBool()
    // gives false.
    if (!QTest::qWaitFor([&] { return finished.count() > 0; }, 60000))
        return QVariantList();
    // As the rows show, the arguments are: whether it was a login, whether it succeeded, and the
    // message.
    return finished.takeFirst();
}

int TestLogin::requestsTo(const QString &path) const
{
    int n = 0;
    for (const FakeRequest &r : m_backend.requests())
        n += r.path == path ? 1 : 0;
    return n;
}

void TestLogin::account_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("reply"); // the fake backend's answer
    QTest::addColumn<QVariantList>("result"); // loginFinished's arguments
    QTest::addColumn<bool>("signedIn");

    const QString login = ApiPaths::instance().login;
    const QString reg = ApiPaths::instance().registerUser;
    // Login rows carry true as the first argument, registration rows false.
    QTest::newRow("login") << login << answer(envelope(0, "", accountData())) << QVariantList{true, true, "welcome"}
                           << true;
    QTest::newRow("login without message")
        << login << answer(envelope(0, "", accountData(QString()))) << QVariantList{true, true, ""} << true;
    QTest::newRow("wrong password") << login << answer(envelope(1, QStringLiteral("密码错误")))
                                    << QVariantList{true, false, QStringLiteral("密码错误")} << false;
    // Error code 1001 at login fails the sign-in, and account() also checks that it raises no
    // forceLogout.
    QTest::newRow("forced-logout code at login")
        << login << answer(envelope(1001, "elsewhere", accountData())) << QVariantList{true, false, "elsewhere"}
        << false;
    QTest::newRow("no user info") << login << answer(envelope(0, "", QJsonObject{{"token", kToken}}))
                                  << QVariantList{true, false, ""} << false;
    // A token that is not hex is refused even though the envelope reports success.
    QJsonObject badToken = accountData();
    badToken["token"] = "not-a-token";
    QTest::newRow("unusable token") << login << answer(envelope(0, "", badToken)) << QVariantList{true, false, ""}
                                    << false;
    // A 200 reply that is not JSON fails with an empty message.
    QTest::newRow("a page, not the backend")
        << login << QJsonObject{{"status", 200}, {"body", "<html>portal</html>"}} << QVariantList{true, false, ""}
        << false;
    // With no msg in the reply, registration reports its own fixed message.
    QTest::newRow("registration") << reg << answer(envelope(0, "", accountData(QString())))
                                  << QVariantList{false, true, QStringLiteral("注册成功")} << true;
    QTest::newRow("registration with message") << reg << answer(envelope(0, "", accountData("hello")))
                                               << QVariantList{false, true, "hello"} << true;
    QTest::newRow("registration refused") << reg << answer(envelope(2, "taken"))
                                          << QVariantList{false, false, "taken"} << false;
}

void TestLogin::account()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, reply);
    QFETCH(QVariantList, result);
    QFETCH(bool, signedIn);
    // path starts with a slash, so the key reads like "POST /api/login"; only this route is
    // replaced.
    setRoutes(QJsonObject{{"POST " + path, reply}});
    QSignalSpy forced(m_service.get(), &ProgramService::forceLogout);

    QCOMPARE(signIn(path), result);
    QCOMPARE(forced.count(), 0);
    // a login goes on with the node changes: the account's request is the
    // last one of its path
    const QList<FakeRequest> sent = m_backend.requests();
    const auto request = std::find_if(sent.crbegin(), sent.crend(), [&](const FakeRequest &r) { return r.path == path; });
    QVERIFY(request != sent.crend());
    // The password goes out as plain text in the JSON body's passwd field.
    QCOMPARE(QJsonDocument::fromJson(request->body).object().value("passwd").toString(), QStringLiteral("secret"));

    const UserInfo &user = m_service->userInfo();
    // All three timers run only after a successful sign-in, and none after a failed one.
    QCOMPARE(m_service->nodeTimer().isActive(), signedIn);
    QCOMPARE(m_service->userInfoTimer().isActive(), signedIn);
    QCOMPARE(m_service->updateTimer().isActive(), signedIn);
    if (signedIn) {
        QCOMPARE(user.id, 4711);
        QCOMPARE(user.userName, QStringLiteral("Ann"));
        QCOMPARE(user.grade, 2);
        QCOMPARE(user.remainingDays, 9);
        QCOMPARE(user.token, kToken);
        QCOMPARE(m_service->sessionTokenBytes(), QByteArray::fromHex(kToken.toLatin1()));
        QCOMPARE(m_service->nodeIdentity().userId, 4711);
        QCOMPARE(m_service->userRequestHeaders().value("token"), kToken);
        // These intervals do not come from the profile, whose refresh setting is 150 ms.
        QCOMPARE(m_service->updateTimer().interval(), 1800000);
        QCOMPARE(m_service->nodeTimer().interval(), 300000);
    } else {
        QCOMPARE(user.id, 0);
        QCOMPARE(user.token, kSignedOut);
        QVERIFY(m_service->sessionTokenBytes().isEmpty());
        // A failed attempt saves no local user.
        QVERIFY(m_service->localUsers().isEmpty());
    }
}

// The account that signed in is offered at the next start, with the
// password that worked; the same address is kept once (case counts).
void TestLogin::savedLogins()
{
    // The same address twice with different passwords, then a different case, then a refused
    // address: two entries are expected, and a@ keeps "second".
    QCOMPARE(signIn(ApiPaths::instance().login, "a@example.org", "first").value(1).toBool(), true);
    QCOMPARE(signIn(ApiPaths::instance().login, "a@example.org", "second").value(1).toBool(), true);
    QCOMPARE(signIn(ApiPaths::instance().login, "A@example.org", "third").value(1).toBool(), true);
    setRoutes(QJsonObject{{"POST /api/login", answer(envelope(1, "no"))}});
    QCOMPARE(signIn(ApiPaths::instance().login, "b@example.org", "wrong").value(1).toBool(), false);

    const QList<LocalUser> saved = LocalUser::readFile(m_profile->workDir() + "/users.dat");
    QCOMPARE(saved.size(), 2);
    QStringList entries;
    for (const LocalUser &u : saved) {
        entries << u.email + '/' + u.pwd;
        QVERIFY(u.rem && u.autoLogin && u.lastLogin > 0);
    }
    // The file's order is not checked; sorting puts "A" before "a".
    entries.sort();
    QCOMPARE(entries, (QStringList{"A@example.org/third", "a@example.org/second"}));
}

// The account is refreshed on every tick of its timer with the session's
// token; what the refresh carries replaces what the login said.
void TestLogin::accountRefresh()
{
    QCOMPARE(signIn(ApiPaths::instance().login).value(1).toBool(), true);
    // Forty and a half days, expected as 39 remaining.
    const qint64 expire = QDateTime::currentSecsSinceEpoch() + 40 * 86400 + 43200;
    // Swapped in after sign-in, so the login itself used the default routes.
    setRoutes(QJsonObject{{"POST /api/user/getUserInfo",
                           answer(envelope(0, "", QJsonObject{{"user_info", userInfo(3, expire, 5)}}))}});
    QTRY_COMPARE_WITH_TIMEOUT(m_service->userInfo().grade, 3, 60000);
    QCOMPARE(m_service->userInfo().recharge, 5);
    QCOMPARE(m_service->userInfo().remainingDays, 39);
    // far from its end, the subscription is still refreshed
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo("/api/user/getUserInfo") >= 3, 60000);
    QVERIFY(m_service->userInfoTimer().isActive());
    for (const FakeRequest &r : m_backend.requests()) {
        if (r.path == QLatin1String("/api/user/getUserInfo")) {
            // Each refresh sends the token and device-type headers and an empty body.
            QCOMPARE(r.header("token"), kToken.toLatin1());
            QCOMPARE(r.header("device-type"), QByteArray("windows"));
            QVERIFY(r.body.isEmpty());
        }
    }
}

// Codes 1001 and 1002 in the refresh end the session once, however many
// replies carry them; a new session is ended again.
void TestLogin::forcedLogoutOnce()
{
    // Created before sign-in, so the count covers the whole test.
    QSignalSpy forced(m_service.get(), &ProgramService::forceLogout);
    QCOMPARE(signIn(ApiPaths::instance().login).value(1).toBool(), true);
    setRoutes(QJsonObject{{"POST /api/user/getUserInfo", answer(envelope(1001, "signed in elsewhere"))}});
    QTRY_COMPARE_WITH_TIMEOUT(forced.count(), 1, 60000);
    QCOMPARE(forced.at(0).at(0).value<QVariant>().toString(), QStringLiteral("signed in elsewhere"));
    // Two more refreshes answering 1001 must leave the count at 1.
    const int seen = requestsTo("/api/user/getUserInfo");
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo("/api/user/getUserInfo") >= seen + 2, 60000);
    QCOMPARE(forced.count(), 1);

    // Logout followed by the default routes lets the second session sign in and refresh cleanly
    // before 1002 is served.
    m_service->logout();
    setRoutes(QJsonObject());
    QCOMPARE(signIn(ApiPaths::instance().login).value(1).toBool(), true);
    setRoutes(QJsonObject{{"POST /api/user/getUserInfo", answer(envelope(1002, "ended"))}});
    QTRY_COMPARE_WITH_TIMEOUT(forced.count(), 2, 60000);
    QCOMPARE(forced.at(1).at(0).value<QVariant>().toString(), QStringLiteral("ended"));
}

void TestLogin::logoutStopsEverything()
{
    QCOMPARE(signIn(ApiPaths::instance().login).value(1).toBool(), true);
    QVERIFY(m_service->nodeTimer().isActive() && m_service->userInfoTimer().isActive()
            && m_service->updateTimer().isActive());
    m_service->logout();
    QVERIFY(!m_service->nodeTimer().isActive());
    QVERIFY(!m_service->userInfoTimer().isActive());
    QVERIFY(!m_service->updateTimer().isActive());
    QCOMPARE(m_service->userInfo().token, kSignedOut);
    QCOMPARE(m_service->userRequestHeaders().value("token"), kSignedOut);
    QVERIFY(m_service->sessionTokenBytes().isEmpty());
    QCOMPARE(m_service->nodeIdentity().userId, 0);
    // no refresh goes out any more: its timers, checked above, are what send
    // one
}

// A refresh whose answer arrives after the logout changes nothing.
void TestLogin::lateRefreshAfterLogout()
{
    QCOMPARE(signIn(ApiPaths::instance().login).value(1).toBool(), true);
    // The answer is held until the sign-out has happened, however slowly
    // the machine runs.
    QTemporaryDir hold;
    QVERIFY(hold.isValid());
    const QString release = hold.filePath(QStringLiteral("release"));
    QJsonObject late = answer(envelope(1001, "late", QJsonObject{{"user_info", userInfo(3, 0, 9)}}));
    // The backend holds this answer until the release file exists.
    late.insert("hold_file", release);
    setRoutes(QJsonObject{{"POST /api/user/getUserInfo", late}});
    QSignalSpy forced(m_service.get(), &ProgramService::forceLogout);
    // Polls every 10 ms. Once a getUserInfo request is recorded, it logs out, then creates the
    // release file by opening it for writing.
    QTimer signOut;
    signOut.setInterval(10);
    connect(&signOut, &QTimer::timeout, m_service.get(), [&] {
        if (requestsTo(QStringLiteral("/api/user/getUserInfo")) == 0)
            return;
        signOut.stop();
        m_service->logout();
        QFile released(release);
        QVERIFY(released.open(QIODevice::WriteOnly));
    });
    signOut.start();
    // The check after this call expects the sign-out timer to have fired during it, so the refresh
    // waits for its reply while events are processed.
    m_service->onUpdateUserInfo();
    QVERIFY(!signOut.isActive());
    // The late reply carries code 1001 and class 3, yet raises no forceLogout and leaves the
    // login's grade 2.
    QVERIFY(!m_service->userInfoTimer().isActive());
    QCOMPARE(forced.count(), 0);
    QCOMPARE(m_service->userInfo().grade, 2);
}

// Runs with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestLogin)
#include "tst_login.moc"
