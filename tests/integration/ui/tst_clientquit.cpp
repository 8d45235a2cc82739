#include <QtTest>

#include "fakebackend.h"
#include "support/service/tempprofile.h"

#include <QJsonDocument>
#include <QProcess>

#include <csignal>
#include <memory>

// Quitting never waits out a request. The client program (client-driver:
// the real start and window, driven through standard input) runs on a
// throw-away profile against the fake backend, which holds one request
// without ever answering it: the base configuration of the boot's backend
// discovery, or the node address of a signed-in user (asked for on the
// thread pool). The client's request time limit is ten minutes; it gets
// SIGTERM, or the user quits through the window, and must have ended long
// before that limit while the request was still held.
class TestClientQuit : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void quitWhileWaiting_data();
    void quitWhileWaiting();

private:
    // The client-driver's answer to one command.
    QByteArray command(const QByteArray &line);
    bool waitForRequest(const QString &path, int count) const;
    int requests(const QString &path) const;

    std::unique_ptr<TempProfile> m_profile;
    FakeBackend m_backend;
    QJsonObject m_routes;
    std::unique_ptr<QProcess> m_client;
};

namespace {

// Far beyond every wait of this test: a client that ended had not waited it
// out.
const QByteArray kSettings = "[client]\nrequestTimeoutMs=600000\n";
// What a loaded machine (sanitizers, every core busy) needs at most to start
// the client, sign in, and to end it.
constexpr int kStepLimitMs = 120000;

QString buildPath(const QString &relative)
{
    return qEnvironmentVariable("VEXALO_BUILD_DIR") + QLatin1Char('/') + relative;
}

} // namespace

void TestClientQuit::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    m_profile = std::make_unique<TempProfile>(kSettings);
    QVERIFY(m_profile->isValid());
    QFile routes(FakeBackend::scriptDir() + QStringLiteral("/account-routes.json"));
    QVERIFY(routes.open(QIODevice::ReadOnly));
    m_routes = QJsonDocument::fromJson(routes.readAll()).object();
    QVERIFY(!m_routes.isEmpty());
    QVERIFY(m_backend.start(m_routes));

    // the profile's only way to a backend is the fake
    QProcess stage;
    stage.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    stage.start(buildPath(QStringLiteral("tests/support/stage-backend")), {m_backend.baseUrl()});
    QVERIFY(stage.waitForFinished(kStepLimitMs));
    QCOMPARE(stage.exitCode(), 0);
}

void TestClientQuit::cleanup()
{
    if (m_client && m_client->state() != QProcess::NotRunning) {
        m_client->kill();
        m_client->waitForFinished(30000);
    }
    m_client.reset();
    m_backend.setRoutes(m_routes);
    m_backend.clearRequests();
}

QByteArray TestClientQuit::command(const QByteArray &line)
{
    m_client->write(line + '\n');
    QDeadlineTimer deadline(kStepLimitMs);
    while (!m_client->canReadLine() && !deadline.hasExpired() && m_client->state() == QProcess::Running)
        m_client->waitForReadyRead(100);
    return m_client->readLine().trimmed();
}

int TestClientQuit::requests(const QString &path) const
{
    int n = 0;
    for (const FakeRequest &r : m_backend.requests())
        n += r.path == path ? 1 : 0;
    return n;
}

bool TestClientQuit::waitForRequest(const QString &path, int count) const
{
    QDeadlineTimer deadline(kStepLimitMs);
    while (requests(path) < count && !deadline.hasExpired())
        QTest::qWait(50);
    return requests(path) >= count;
}

void TestClientQuit::quitWhileWaiting_data()
{
    QTest::addColumn<QString>("held");
    QTest::addColumn<QString>("quit");
    QTest::newRow("discovery, SIGTERM") << "/api/baseConfig" << "signal";
    QTest::newRow("discovery, the window's quit") << "/api/baseConfig" << "window";
    QTest::newRow("node address, SIGTERM") << "/api/node/getHash" << "signal";
    QTest::newRow("node address, the window's quit") << "/api/node/getHash" << "window";
}

void TestClientQuit::quitWhileWaiting()
{
    QFETCH(QString, held);
    QFETCH(QString, quit);
    QJsonObject routes = m_routes;
    routes.insert(QStringLiteral("POST ") + held, QJsonObject{{QStringLiteral("action"), QStringLiteral("hang")}});
    m_backend.setRoutes(routes);

    m_client = std::make_unique<QProcess>();
    m_client->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_client->start(buildPath(QStringLiteral("tests/integration/ui/clients/client-driver")), QStringList());
    QVERIFY(m_client->waitForStarted(kStepLimitMs));

    if (held == QLatin1String("/api/node/getHash")) {
        QVERIFY(waitForRequest(QStringLiteral("/api/baseConfig"), 1));
        // signed in once the first requests of the session went out
        QCOMPARE(command("login demo@vexalo.test secret-123"), QByteArray("done login demo@vexalo.test secret-123"));
        QVERIFY(waitForRequest(QStringLiteral("/api/login"), 1));
        QVERIFY(waitForRequest(QStringLiteral("/api/ads"), 1));
        QCOMPARE(command("nodehash 900 1 1"), QByteArray("done nodehash 900 1 1"));
    }
    // the client now waits for the held reply
    QVERIFY(waitForRequest(held, 1));

    if (quit == QLatin1String("signal"))
        QCOMPARE(::kill(pid_t(m_client->processId()), SIGTERM), 0);
    else
        QCOMPARE(command("quit"), QByteArray("done quit"));
    QVERIFY2(m_client->waitForFinished(kStepLimitMs), "the client still runs: it waits for the held reply");
    QCOMPARE(m_client->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_client->exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestClientQuit)
#include "tst_clientquit.moc"
