#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/apipaths.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "fakes/backend/fakebackend.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/tempprofile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QScopeGuard>

#include <ctime>

// Finding the backend, inside the test's own network namespace: the fake
// backend listens on every candidate port (10000-10098) of TEST-NET
// addresses put on the loopback device, the fake DNS-over-TLS resolver on
// loopback addresses (one scenario each), the fake DNS-over-HTTPS resolver
// on 127.0.0.1, all with certificates of a throw-away CA. Each case starts
// a service core on a fresh profile whose node database names these peers.
class TestDiscovery : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void discovery_data();
    void discovery();
    void resolverAskedAgainNextPass();
    void tokenNeverSentToCandidates();
    void retryWithBackOff();
    void passesDoNotNest();
    void emptyLoginReplyStartsOnePass();
    void userSetAddress_data();
    void userSetAddress();
    void bootThenLogin();
    void resolversSideBySide_data();
    void resolversSideBySide();

private:
    struct Setup
    {
        QString stored;           // t_ip row 1
        QStringList resolvers;    // t_dns
        QStringList domains{QStringLiteral("https://api.test:443")}; // t_domain
        bool picture = false;     // t_picurl names the address-carrying picture
    };
    std::unique_ptr<ProgramService> start(const Setup &setup);
    void setDoh(const QJsonObject &answers);
    void setRoutes(const QStringList &dead, const QJsonObject &extra = QJsonObject());
    int baseConfigRequests(const QString &host) const;
    int dotQueries(const QString &resolver) const;
    void signIn(ProgramService &service);

    std::unique_ptr<TempProfile> m_profile;
    QTemporaryDir m_dir;
    QProcess m_dot;
    QStringList m_dotLines;
    // connections the fake resolver has accepted and been through with
    int m_dotOpened = 0;
    int m_dotDone = 0;
    QProcess m_doh;
    FakeBackend m_backend;
    RecordingRunner m_runner;
};

namespace {

const QString kStoredHost = QStringLiteral("192.0.2.10");
const QString kDotHost = QStringLiteral("192.0.2.20");
const QString kDohHost = QStringLiteral("192.0.2.21");
const QString kPictureFirst = QStringLiteral("192.0.2.22"); // not on the loopback device
const QString kPictureSecond = QStringLiteral("192.0.2.23");
const QString kPortalHost = QStringLiteral("192.0.2.24");
const QString kPictureServer = QStringLiteral("192.0.2.30");
const QStringList kServedHosts{kStoredHost, kDotHost, kDohHost, kPictureSecond, kPortalHost, kPictureServer};

// DNS-over-TLS resolvers, one scenario each; nothing listens on kDeadResolver.
const QString kResolverDot = QStringLiteral("127.0.0.11");
const QString kResolverSilent = QStringLiteral("127.0.0.12");
const QString kDeadResolver = QStringLiteral("127.0.0.13");
const QString kResolverPortal = QStringLiteral("127.0.0.14");
const QString kResolverUnusableFirst = QStringLiteral("127.0.0.15");

// Resolvers that accept a connection and never answer (a fake of its own).
const QString kResolverHold = QStringLiteral("127.0.0.16");
const QString kResolverHoldToo = QStringLiteral("127.0.0.17");

const QString kToken = QStringLiteral("A1B2C3D4E5F60718293A4B5C6D7E8F90");

// Limits of the lookups, the resolver rounds, the DNS-over-HTTPS wait and
// the requests that a loaded machine meets: a TLS handshake with a fake
// resolver may take seconds there. Nothing waits for them but a failure.
constexpr int kRoomyLimitMs = 60000;
// The limit (of a lookup or of a resolver round) of the tests that wait out
// a resolver that never answers: room for the handshakes, queries and
// answers of the others.
constexpr int kWaitedOutLimitMs = 10000;

// The system's monotonic clock in seconds, as the fake resolver prints it.
double monotonicSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

QJsonObject baseConfigReply()
{
    return QJsonObject{{"errorCode", 0}, {"msg", ""},
                       {"data", QJsonObject{{"version", "1.0.7"}, {"version_int", 12}, {"pac_version", "1"}}}};
}

QJsonObject loginReply()
{
    return QJsonObject{{"errorCode", 0}, {"msg", ""},
                       {"data", QJsonObject{{"token", kToken}, {"msg", "welcome"},
                                            {"user_info", QJsonObject{{"id", 77}, {"email", "a@example.org"},
                                                                      {"class", 1}, {"class_expire", 0}}}}}};
}

// An image whose last 20 bytes begin with the two addresses.
QByteArray picture()
{
    QByteArray bytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray(100, 'x');
    bytes += QByteArray::fromHex("c0000216" "c0000217"); // 192.0.2.22, 192.0.2.23
    bytes += QByteArray(12, '\0');
    return bytes;
}

// What the fake DNS-over-HTTPS resolver answers for one name: records
// written "TYPE data".
QJsonObject doh(const QString &name, const QStringList &records)
{
    QJsonArray list;
    for (const QString &r : records)
        list.append(QJsonArray{r.section(' ', 0, 0), r.section(' ', 1)});
    return QJsonObject{{name, QJsonObject{{"records", list}}}};
}

bool run(const QString &program, const QStringList &args)
{
    return QProcess::execute(program, args) == 0;
}

QString hostOfUrl(const QString &url)
{
    return QUrl(url).host();
}

} // namespace

void TestDiscovery::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        QFAIL("runs only inside its own network namespace (scripts/netns-run)");
    QVERIFY(m_dir.isValid());
    for (const QString &host : kServedHosts)
        QVERIFY(run("ip", {"addr", "add", host + "/32", "dev", "lo"}));

    const QString source = qEnvironmentVariable("VEXALO_SOURCE_DIR");
    QVERIFY(run(source + "/tests/tools/make-test-ca",
                {m_dir.path(), "127.0.0.1", kResolverDot, kResolverSilent, kResolverPortal, kResolverUnusableFirst}));
    const QByteArray ca = QFile::encodeName(m_dir.filePath("ca.pem"));
    m_profile = std::make_unique<TempProfile>(
        "[tls]\ncaBundle=" + ca + "\n"
        "[dnsOverTls]\ntimeLimitMs=" + QByteArray::number(kRoomyLimitMs) + "\n"
        "[client]\nrequestTimeoutMs=" + QByteArray::number(kRoomyLimitMs) + "\n"
        "[discovery]\nretryFirstMs=600000\ndohWaitMs=" + QByteArray::number(kRoomyLimitMs)
        + "\ndotRoundLimitMs=" + QByteArray::number(kRoomyLimitMs) + "\n");
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();

    connect(&m_dot, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_dot.canReadLine()) {
            const QString line = QString::fromUtf8(m_dot.readLine()).trimmed();
            m_dotOpened += line.startsWith(QLatin1String("OPEN "));
            m_dotDone += line.startsWith(QLatin1String("DONE "));
            m_dotLines << line;
        }
    });
    m_dot.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_dot.start("/usr/bin/python3",
                {source + "/tests/fakes/dot/fake_dot.py", "--cert", m_dir.filePath("server.pem"), "--key",
                 m_dir.filePath("server.key"), kResolverDot + "=a:" + kDotHost, kResolverSilent + "=silent",
                 kResolverPortal + "=a:" + kPortalHost, kResolverUnusableFirst + "=a:0.0.0.0+127.0.0.1+" + kDotHost});
    QTRY_VERIFY_WITH_TIMEOUT(m_dotLines.contains("READY") || m_dot.state() == QProcess::NotRunning, 60000);
    QVERIFY2(m_dotLines.contains("READY"), "the fake DNS-over-TLS resolver did not start");

    setDoh(QJsonObject());
    m_doh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_doh.start("/usr/bin/python3", {source + "/tests/fakes/doh/fake_doh.py", "--cert", m_dir.filePath("server.pem"),
                                     "--key", m_dir.filePath("server.key"), "--answers", m_dir.filePath("doh.json")});
    QVERIFY(m_doh.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(m_doh.canReadLine() || m_doh.state() == QProcess::NotRunning, 60000);
    const QByteArray ready = m_doh.readLine().trimmed();
    QVERIFY2(ready.startsWith("READY "), "the fake DNS-over-HTTPS resolver did not start");
    AppSettings::instance().set("client/dohBase",
                                QStringLiteral("https://127.0.0.1:%1/resolve?name=").arg(QString::fromLatin1(ready.mid(6))));

    QVERIFY(m_backend.startOn(kServedHosts, 10000, 10098, QJsonObject{{"*", QJsonObject{{"status", 404}}}}));
}

void TestDiscovery::cleanupTestCase()
{
    for (QProcess *p : {&m_dot, &m_doh}) {
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(60000);
        }
    }
    m_backend.stop();
}

void TestDiscovery::init()
{
    m_profile->wipe();
    setDoh(QJsonObject());
    setRoutes({});
    m_backend.clearRequests();
    // A lookup that an earlier case dropped may have sent its query just
    // before: its line is not this case's. Its service is gone, so the fake
    // resolver is through with every connection soon.
    QTRY_VERIFY_WITH_TIMEOUT((m_dot.waitForReadyRead(0), m_dotOpened == m_dotDone), 60000);
    m_dotLines.clear();
    AppSettings::instance().set("discovery/retryFirstMs", 600000);
    AppSettings::instance().set("dnsOverTls/timeLimitMs", kRoomyLimitMs);
    AppSettings::instance().set("discovery/dotRoundLimitMs", kRoomyLimitMs);
}

void TestDiscovery::setDoh(const QJsonObject &answers)
{
    QSaveFile f(m_dir.filePath("doh.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(answers).toJson());
    QVERIFY(f.commit());
}

// Every served address answers as the backend unless listed as dead (an
// error without a body); the portal address answers every request with a
// page.
void TestDiscovery::setRoutes(const QStringList &dead, const QJsonObject &extra)
{
    QJsonObject routes{
        {"POST /api/baseConfig", QJsonObject{{"json", baseConfigReply()}}},
        {"POST /api/login", QJsonObject{{"json", loginReply()}}},
        {kPortalHost + " *", QJsonObject{{"status", 200}, {"body", "<html><body>Sign in to the network</body></html>"},
                                        {"headers", QJsonObject{{"Content-Type", "text/html"}}}}},
        {kPictureServer + " GET /logo.png", QJsonObject{{"body_hex", QString::fromLatin1(picture().toHex())}}},
        {"*", QJsonObject{{"status", 404}, {"body", ""}}},
    };
    for (const QString &host : dead)
        routes.insert(host + " POST /api/baseConfig", QJsonObject{{"status", 503}, {"body", ""}});
    for (auto it = extra.begin(); it != extra.end(); ++it)
        routes.insert(it.key(), it.value());
    m_backend.setRoutes(routes);
}

int TestDiscovery::baseConfigRequests(const QString &host) const
{
    int n = 0;
    for (const FakeRequest &r : m_backend.requests()) {
        if (r.path == QLatin1String("/api/baseConfig") && r.local.startsWith(host + ':'))
            ++n;
    }
    return n;
}

int TestDiscovery::dotQueries(const QString &resolver) const
{
    return m_dotLines.filter(QRegularExpression("^QUERY " + QRegularExpression::escape(resolver) + ' ')).size();
}

// A service on a fresh profile whose node database names the test's peers.
std::unique_ptr<ProgramService> TestDiscovery::start(const Setup &setup)
{
    m_runner.clear();
    m_runner.respond(QStringLiteral("ip -j -4 route show table main"), RecordingRunner::success("[]"));
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    auto service = std::make_unique<ProgramService>(system);

    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "setup");
        db.setDatabaseName(m_profile->workDir() + "/dat/runtime1.0.7.dat");
        if (!db.open())
            qFatal("cannot open the node database");
        QSqlQuery q(db);
        for (const char *table : {"t_dns", "t_domain", "t_ip", "t_picurl"})
            q.exec(QStringLiteral("delete from %1").arg(QLatin1String(table)));
        for (const QString &r : setup.resolvers) {
            q.prepare("insert into t_dns (ip) values (?)");
            q.addBindValue(r);
            q.exec();
        }
        for (int i = 0; i < setup.domains.size(); ++i) {
            q.prepare("insert into t_domain values (?, ?)");
            q.addBindValue(i + 1);
            q.addBindValue(cipher.encryptText(setup.domains.at(i)));
            q.exec();
        }
        if (!setup.stored.isEmpty()) {
            q.prepare("insert into t_ip values (1, ?)");
            q.addBindValue(cipher.encryptText(setup.stored));
            q.exec();
        }
        if (setup.picture) {
            q.prepare("insert into t_picurl values (1, ?)");
            q.addBindValue(cipher.encryptText("http://" + kPictureServer + ":10000/logo.png"));
            q.exec();
        }
    }
    QSqlDatabase::removeDatabase("setup");
    return service;
}

// A signed-in session, as the window's reply dispatch hands a login reply on.
void TestDiscovery::signIn(ProgramService &service)
{
    QSignalSpy finished(&service, &ProgramService::loginFinished);
    service.loginConfig(QJsonDocument(loginReply()).toJson(QJsonDocument::Compact));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(1).toBool(), true);
    QCOMPARE(service.userInfo().token, kToken);
}

void TestDiscovery::discovery_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("resolvers");
    QTest::addColumn<QJsonObject>("dohAnswers");
    QTest::addColumn<bool>("withPicture");
    QTest::addColumn<QStringList>("dead");
    QTest::addColumn<QString>("found");      // the address chosen; empty: none
    QTest::addColumn<QStringList>("tried");  // addresses that must have been asked
    QTest::addColumn<QStringList>("untried"); // addresses that must not have been asked
    // the limit of each DNS-over-TLS lookup: short only where a resolver is
    // waited out
    QTest::addColumn<int>("lookupLimitMs");

    const QJsonObject dohFinds = doh("api.test", {"A " + kDohHost});
    const QJsonObject dohNothing = doh("api.test", QStringList());
    QTest::newRow("stored address answers")
        << kStoredHost << QStringList{kResolverDot} << dohFinds << false << QStringList{} << kStoredHost
        << QStringList{} << QStringList{kDotHost, kDohHost} << kRoomyLimitMs;
    QTest::newRow("stored address dead, DNS over TLS finds one")
        << kStoredHost << QStringList{kResolverDot} << dohNothing << false << QStringList{kStoredHost} << kDotHost
        << QStringList{kStoredHost} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("DNS over TLS unreachable, DNS over HTTPS finds one")
        << QString() << QStringList{kDeadResolver} << dohFinds << false << QStringList{} << kDohHost << QStringList{}
        << QStringList{} << kRoomyLimitMs;
    QTest::newRow("DNS over TLS times out, DNS over HTTPS finds one")
        << QString() << QStringList{kResolverSilent} << dohFinds << false << QStringList{} << kDohHost
        << QStringList{} << QStringList{} << kWaitedOutLimitMs;
    QTest::newRow("CNAME in front of the address")
        << QString() << QStringList{kDeadResolver}
        << doh("api.test", {"CNAME edge.test.", "A " + kDohHost}) << false << QStringList{}
        << kDohHost << QStringList{} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("unusable addresses passed over")
        << QString() << QStringList{kResolverUnusableFirst}
        << doh("api.test", {"A 0.0.0.0", "A 224.0.0.1"}) << false << QStringList{}
        << kDotHost << QStringList{} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("same address from both lookups tried once")
        << QString() << QStringList{kResolverDot} << doh("api.test", {"A " + kDotHost}) << false
        << QStringList{kDotHost} << QString() << QStringList{kDotHost} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("only the picture's addresses answer")
        << kStoredHost << QStringList{kDeadResolver} << dohNothing << true << QStringList{kStoredHost}
        << kPictureSecond << QStringList{kStoredHost} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("captive portal passed over")
        << QString() << QStringList{kResolverPortal} << dohNothing << true << QStringList{} << kPictureSecond
        << QStringList{kPortalHost} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("only a captive portal")
        << QString() << QStringList{kResolverPortal} << dohNothing << false << QStringList{} << QString()
        << QStringList{kPortalHost} << QStringList{} << kRoomyLimitMs;
    QTest::newRow("nothing answers")
        << kStoredHost << QStringList{kDeadResolver} << doh("other.test", QStringList()) << true
        << QStringList{kStoredHost, kPictureSecond} << QString() << QStringList{kStoredHost, kPictureSecond}
        << QStringList{} << kRoomyLimitMs;
}

void TestDiscovery::discovery()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, resolvers);
    QFETCH(QJsonObject, dohAnswers);
    QFETCH(bool, withPicture);
    QFETCH(QStringList, dead);
    QFETCH(QString, found);
    QFETCH(QStringList, tried);
    QFETCH(QStringList, untried);
    QFETCH(int, lookupLimitMs);

    AppSettings::instance().set("dnsOverTls/timeLimitMs", lookupLimitMs);
    setDoh(dohAnswers);
    setRoutes(dead);
    Setup setup;
    setup.stored = stored;
    setup.resolvers = resolvers;
    setup.picture = withPicture;
    auto service = start(setup);
    QSignalSpy booted(service.get(), &ProgramService::onBootFinished);
    QSignalSpy ready(service.get(), &ProgramService::initializated);

    service->onBoot();
    QCOMPARE(ready.count(), 1);
    QVERIFY(!service->discoveryRunning());

    // the lookups ran beside the stored address's try; when it answered,
    // they may not have got as far as the query
    for (const QString &resolver : resolvers) {
        if (resolver != kDeadResolver && found != stored)
            QTRY_COMPARE_WITH_TIMEOUT(dotQueries(resolver), 1, 60000);
    }
    const QUrl url(service->baseUrl());
    if (found.isEmpty()) {
        QCOMPARE(booted.count(), 0);
        QVERIFY(service->discoveryRetryMs() > 0);
        // the last known address is kept
        QCOMPARE(url.host(), stored);
    } else {
        QCOMPARE(booted.count(), 1);
        QCOMPARE(service->baseIp(), found);
        QCOMPARE(url.scheme(), QStringLiteral("http"));
        QCOMPARE(url.host(), found);
        QVERIFY2(url.port() >= 10000 && url.port() <= 10098, qPrintable(service->baseUrl()));
        QCOMPARE(service->discoveryRetryMs(), 0);
    }
    for (const QString &host : tried)
        QVERIFY2(baseConfigRequests(host) > 0, qPrintable(host));
    for (const QString &host : untried)
        QVERIFY2(baseConfigRequests(host) == 0, qPrintable(host));
    // one try per address and pass; nothing to the addresses passed over
    for (const QString &host : kServedHosts)
        QVERIFY2(baseConfigRequests(host) <= 1, qPrintable(host));
    for (const FakeRequest &r : m_backend.requests())
        QVERIFY2(!r.local.startsWith("127."), qPrintable(r.local));
}

// A resolver that timed out is set aside for the rest of its pass only.
void TestDiscovery::resolverAskedAgainNextPass()
{
    AppSettings::instance().set("dnsOverTls/timeLimitMs", kWaitedOutLimitMs);
    Setup setup;
    setup.resolvers = QStringList{kResolverSilent, kResolverDot};
    setup.domains = QStringList{"a.test", "b.test"};
    auto service = start(setup);
    service->onBoot();
    QCOMPARE(service->baseIp(), kDotHost);
    QCOMPARE(dotQueries(kResolverSilent), 1); // set aside after its time-out
    QTRY_COMPARE_WITH_TIMEOUT(dotQueries(kResolverDot), 2, 60000);

    // the address in use gone: the next pass needs its lookups
    setRoutes({kDotHost});
    service->onCheckUpdate();
    QCOMPARE(dotQueries(kResolverSilent), 2);
    QTRY_COMPARE_WITH_TIMEOUT(dotQueries(kResolverDot), 4, 60000);
}

// Candidates are not yet known to be the backend: no request to them may
// carry the signed-in user's token.
void TestDiscovery::tokenNeverSentToCandidates()
{
    setDoh(doh("api.test", {"A " + kDohHost}));
    Setup setup;
    setup.resolvers = QStringList{kResolverPortal};
    setup.picture = true;
    auto service = start(setup);
    service->onBoot();
    QVERIFY(!service->baseIp().isEmpty());
    const QString inUse = service->baseIp();
    signIn(*service);
    // the signed-in requests of the login (the node changes) go to the
    // backend in use, before the pass
    auto nodeChangesAsked = [&] {
        for (const FakeRequest &r : m_backend.requests()) {
            if (r.path == QLatin1String("/api/node/modifyNodeData/hash2") && r.local.startsWith(inUse + ':'))
                return true;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(nodeChangesAsked(), 60000);

    // the backend in use goes away; the next pass tries every kind of
    // candidate before it finds the new one
    setRoutes({service->baseIp(), kDohHost});
    m_backend.clearRequests();
    service->onCheckUpdate();
    QCOMPARE(service->baseIp(), kPictureSecond);

    const QList<FakeRequest> requests = m_backend.requests();
    QVERIFY(baseConfigRequests(kPortalHost) > 0 && baseConfigRequests(kDohHost) > 0);
    for (const FakeRequest &r : requests) {
        QVERIFY2(r.count("token") == 0, qPrintable(r.local + ' ' + r.path));
        QVERIFY(!r.body.contains(kToken.toLatin1()));
        QVERIFY(!r.target.contains(kToken, Qt::CaseInsensitive));
    }
    QCOMPARE(requests.last().header("device-type"), QByteArray("windows"));
    // the session itself still has its token
    QCOMPARE(service->userRequestHeaders().value("token"), kToken);
}

// While nothing answers, passes repeat at growing intervals; the first
// backend that answers ends the repetition.
void TestDiscovery::retryWithBackOff()
{
    AppSettings::instance().set("discovery/retryFirstMs", 300);
    AppSettings::instance().set("discovery/retryLimitMs", 700);
    setRoutes({kStoredHost});
    Setup setup;
    setup.stored = kStoredHost;
    auto service = start(setup);
    QSignalSpy booted(service.get(), &ProgramService::onBootFinished);
    service->onBoot();
    QCOMPARE(service->discoveryRetryMs(), 300);
    QTRY_COMPARE_WITH_TIMEOUT(baseConfigRequests(kStoredHost), 2, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(service->discoveryRetryMs(), 600, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(baseConfigRequests(kStoredHost), 3, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(service->discoveryRetryMs(), 700, 60000);
    QCOMPARE(booted.count(), 0);

    setRoutes({});
    QTRY_COMPARE_WITH_TIMEOUT(booted.count(), 1, 60000);
    QCOMPARE(service->baseIp(), kStoredHost);
    // no further pass is scheduled: no retry waits, and the periodic check
    // only runs while signed in
    QCOMPARE(service->discoveryRetryMs(), 0);
    QVERIFY(!service->discoveryRunning());
    QVERIFY(!service->updateTimer().isActive());
}

// A pass that starts while another waits in its nested loop is skipped.
void TestDiscovery::passesDoNotNest()
{
    setRoutes({}, QJsonObject{{kStoredHost + " POST /api/baseConfig",
                               QJsonObject{{"json", baseConfigReply()}, {"delay_ms", 800}}}});
    Setup setup;
    setup.stored = kStoredHost;
    auto service = start(setup);
    QSignalSpy booted(service.get(), &ProgramService::onBootFinished);
    bool sawRunning = false;
    QTimer::singleShot(300, service.get(), [&] {
        sawRunning = service->discoveryRunning();
        service->onCheckUpdate();
    });
    service->onBoot();
    QVERIFY(sawRunning);
    QCOMPARE(booted.count(), 1);
    QCOMPARE(baseConfigRequests(kStoredHost), 1);
}

// A login that got no answer reports at once; one discovery pass follows.
void TestDiscovery::emptyLoginReplyStartsOnePass()
{
    Setup setup;
    setup.stored = kStoredHost;
    auto service = start(setup);
    service->onBoot();
    QCOMPARE(baseConfigRequests(kStoredHost), 1);

    QSignalSpy finished(service.get(), &ProgramService::loginFinished);
    int requestsWhenReported = -1;
    connect(service.get(), &ProgramService::loginFinished, this,
            [&] { requestsWhenReported = baseConfigRequests(kStoredHost); });
    service->requestLogin(ApiPaths::instance().login, "a@example.org", "secret", QString());
    service->loginConfig(QByteArray());
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0), (QVariantList{true, false, QString()}));
    QCOMPARE(requestsWhenReported, 1);
    QTRY_COMPARE_WITH_TIMEOUT(baseConfigRequests(kStoredHost), 2, 60000);
    // the pass has ended and schedules nothing more
    QTRY_VERIFY_WITH_TIMEOUT(!service->discoveryRunning() && service->discoveryRetryMs() == 0, 60000);
    QVERIFY(!service->updateTimer().isActive());
    QCOMPARE(baseConfigRequests(kStoredHost), 2);
}

void TestDiscovery::userSetAddress_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("requests");
    QTest::newRow("a backend") << QStringLiteral("http://192.0.2.21:10007") << true << 1;
    QTest::newRow("a captive portal") << QStringLiteral("http://192.0.2.24:10007") << false << 1;
    QTest::newRow("nothing there") << QStringLiteral("http://192.0.2.10:10007") << false << 1;
    QTest::newRow("empty") << QString() << false << 0;
}

void TestDiscovery::userSetAddress()
{
    QFETCH(QString, url);
    QFETCH(bool, accepted);
    QFETCH(int, requests);
    setRoutes({kStoredHost});
    auto service = start(Setup());
    service->setBaseUrl(QStringLiteral("http://192.0.2.20:10001"));
    QCOMPARE(service->baseUrl(), QStringLiteral("http://192.0.2.20:10001"));
    m_backend.clearRequests();

    QSignalSpy outcome(service.get(), &ProgramService::setBaseUrlError);
    service->setBaseUrl(url);
    QCOMPARE(outcome.count(), 1);
    QCOMPARE(outcome.at(0).at(0).value<QVariant>().toBool(), accepted);
    QCOMPARE(service->baseUrl(), accepted ? url : QStringLiteral("http://192.0.2.20:10001"));
    QCOMPARE(m_backend.requests().size(), requests);
}

// From an empty profile to a signed-in user, as the window drives the
// service: boot, discovery, base configuration, login.
void TestDiscovery::bootThenLogin()
{
    QJsonObject config = baseConfigReply();
    QJsonObject data = config.value("data").toObject();
    data.insert("pac_version", "2");
    config.insert("data", data);
    setRoutes({}, QJsonObject{
        {"POST /api/baseConfig", QJsonObject{{"json", config}}},
        {"GET /pac.pac", QJsonObject{{"body", "function FindProxyForURL(url, host) { return \"DIRECT\"; }"}}},
    });
    Setup setup;
    setup.resolvers = QStringList{kResolverDot};
    auto service = start(setup);
    QSignalSpy booted(service.get(), &ProgramService::onBootFinished);
    QSignalSpy configured(service.get(), &ProgramService::initializateFinished);
    service->onBoot();
    QCOMPARE(booted.count(), 1);
    QCOMPARE(configured.count(), 1);
    QCOMPARE(hostOfUrl(service->baseUrl()), kDotHost);
    // the PAC version of the configuration went to the download path
    QCOMPARE(service->pacVersion(), QStringLiteral("2"));
    bool pacFetched = false;
    for (const FakeRequest &r : m_backend.requests())
        pacFetched |= r.method == "GET" && r.path == "/pac.pac" && r.local.startsWith(kDotHost + ':');
    QVERIFY(pacFetched);

    // the window's reply dispatch hands account replies to the service
    ApiService *api = ApiService::instance();
    QMetaObject::Connection dispatch = connect(api, &ApiService::asyncFinished, this, [&](QNetworkReply *reply) {
        if (reply->objectName() == ApiPaths::instance().login)
            service->loginConfig(reply->readAll());
        reply->deleteLater();
    });
    QSignalSpy login(service.get(), &ProgramService::loginFinished);
    service->requestLogin(ApiPaths::instance().login, "a@example.org", "secret", QString());
    QTRY_COMPARE_WITH_TIMEOUT(login.count(), 1, 60000);
    disconnect(dispatch);
    QCOMPARE(login.at(0), (QVariantList{true, true, QStringLiteral("welcome")}));
    QCOMPARE(service->userInfo().id, 77);
    QCOMPARE(service->sessionTokenBytes(), QByteArray::fromHex(kToken.toLatin1()));
    QVERIFY(service->userInfoTimer().isActive());

    // the node changes follow the login: the login is the last request of
    // its path
    const QList<FakeRequest> sent = m_backend.requests();
    const auto request = std::find_if(sent.crbegin(), sent.crend(),
                                      [](const FakeRequest &r) { return r.path == QLatin1String("/api/login"); });
    QVERIFY(request != sent.crend());
    QVERIFY(request->local.startsWith(kDotHost + ':'));
    QCOMPARE(QJsonDocument::fromJson(request->body).object().value("email").toString(), QStringLiteral("a@example.org"));
}

void TestDiscovery::resolversSideBySide_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QStringList>("resolvers");
    QTest::addColumn<QJsonObject>("dohAnswers");
    QTest::addColumn<int>("roundLimitMs");
    QTest::addColumn<QString>("found");
    QTest::addColumn<QStringList>("untried");
    // holding resolvers whose lookups were still under way when the
    // backend had been found
    QTest::addColumn<QStringList>("outlived");

    const QJsonObject dohNothing = doh("api.test", QStringList());
    QTest::newRow("stored address answers while every resolver holds")
        << kStoredHost << QStringList{kResolverHold, kResolverHoldToo} << dohNothing << kRoomyLimitMs << kStoredHost
        << QStringList{} << QStringList{kResolverHold, kResolverHoldToo};
    QTest::newRow("first resolver answers: the holding one is not waited for")
        << QString() << QStringList{kResolverDot, kResolverHold} << dohNothing << kRoomyLimitMs << kDotHost
        << QStringList{} << QStringList{};
    QTest::newRow("holding first resolver: the next one's address after the round's limit")
        << QString() << QStringList{kResolverHold, kResolverDot} << dohNothing << kWaitedOutLimitMs << kDotHost
        << QStringList{} << QStringList{};
    QTest::newRow("the first resolver's address is taken, not the second's")
        << QString() << QStringList{kResolverPortal, kResolverDot} << doh("api.test", {"A " + kDohHost}) << kRoomyLimitMs
        << kDohHost << QStringList{kDotHost} << QStringList{};
}

// The resolvers are asked side by side, and the stored address is tried
// while they are: a port 853 that swallows everything holds up neither a
// backend that is known already nor an answer of another resolver. The
// order of preference stays: stored address, then each domain's address
// from the first resolver that gave one, then DNS over HTTPS.
void TestDiscovery::resolversSideBySide()
{
    QFETCH(QString, stored);
    QFETCH(QStringList, resolvers);
    QFETCH(QJsonObject, dohAnswers);
    QFETCH(int, roundLimitMs);
    QFETCH(QString, found);
    QFETCH(QStringList, untried);
    QFETCH(QStringList, outlived);

    // each lookup's own limit far away: nothing here may wait for it
    const int lookupLimitMs = kRoomyLimitMs;
    AppSettings::instance().set("dnsOverTls/timeLimitMs", lookupLimitMs);
    AppSettings::instance().set("discovery/dotRoundLimitMs", roundLimitMs);

    QProcess holding;
    QStringList lines;
    connect(&holding, &QProcess::readyReadStandardOutput, this, [&] {
        while (holding.canReadLine())
            lines << QString::fromUtf8(holding.readLine()).trimmed();
    });
    holding.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    holding.start("/usr/bin/python3",
                  {qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/fakes/dot/fake_dot.py", "--cert",
                   m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"), kResolverHold + "=hold",
                   kResolverHoldToo + "=hold"});
    const auto stop = qScopeGuard([&] {
        holding.kill();
        holding.waitForFinished(60000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(lines.contains("READY") || holding.state() == QProcess::NotRunning, 60000);
    QVERIFY2(lines.contains("READY"), "the holding resolver did not start");
    // "HOLD|GONE <resolver> <time>": the times of one kind of event
    const auto times = [&lines](const QString &what, const QString &resolver) {
        QList<double> found;
        for (const QString &line : qAsConst(lines)) {
            const QStringList parts = line.split(' ');
            if (parts.size() == 3 && parts.at(0) == what && parts.at(1) == resolver)
                found << parts.at(2).toDouble();
        }
        return found;
    };

    setDoh(dohAnswers);
    Setup setup;
    setup.stored = stored;
    setup.resolvers = resolvers;
    double foundAt = 0;
    auto service = start(setup);
    QSignalSpy booted(service.get(), &ProgramService::onBootFinished);
    connect(service.get(), &ProgramService::onBootFinished, service.get(), [&] {
        if (foundAt == 0)
            foundAt = monotonicSeconds();
    });

    service->onBoot();
    QCOMPARE(booted.count(), 1);
    QCOMPARE(service->baseIp(), found);
    QCOMPARE(baseConfigRequests(found), 1);
    for (const QString &host : untried)
        QVERIFY2(baseConfigRequests(host) == 0, qPrintable(host));
    service.reset();

    // Every holding resolver was asked, and let go by the client: while the
    // search still ran, or at its end for those whose lookups outlived the
    // finding of the backend. None was waited for up to its own limit.
    for (const QString &resolver : resolvers) {
        if (resolver != kResolverHold && resolver != kResolverHoldToo)
            continue;
        QTRY_COMPARE_WITH_TIMEOUT(times("GONE", resolver).size(), 1, 60000);
        QCOMPARE(times("HOLD", resolver).size(), 1);
        const double asked = times("HOLD", resolver).first();
        const double gone = times("GONE", resolver).first();
        QVERIFY2(gone - asked < lookupLimitMs / 2000.0, qPrintable(QString::number(gone - asked)));
        if (outlived.contains(resolver))
            QVERIFY2(gone > foundAt, qPrintable(QStringLiteral("%1 let go %2 s before the backend was found")
                                                    .arg(resolver)
                                                    .arg(foundAt - gone)));
    }
}

QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
