#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "service/programservice.h"
#include "support/core/messagelog.h"
#include "support/platform/processesnamed.h"
#include "support/service/tempprofile.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

// The client's relay handle: the service core (the process-wide instance,
// on a temporary profile) starts the real vexaloserver that it copied out
// of its resources, against the fake node, inside the private network
// namespace of the test; curl fetches through it as a SOCKS5 client. At the
// end the application object takes the service down with it. The test
// has a PID namespace of its own, where it stops relays by name.
class TestRelayHandle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void portAnnounced();
    void commandLine();
    void startAndFetch();
    void switchNode();
    void startFailures_data();
    void startFailures();
    void relayThatNeverAccepts();
    void stop();

private:
    QByteArray fetch();
    bool relayRunning(qint64 pid) const;
    // The relay processes of this test's PID namespace (by program name),
    // "name pid" each.
    QStringList relaysRunning() const;
    static bool accepting(quint16 port);

    std::unique_ptr<TempProfile> m_profile;
    FakeNodeProcess m_node1;
    FakeNodeProcess m_node2;
    QTcpServer m_destination;
    ProgramService *m_service = nullptr;
};

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
const QByteArray kBody = "hello through the relay\n";

QString logSince(int first)
{
    return MessageLog::since(first).join(QLatin1Char('\n'));
}

} // namespace

void TestRelayHandle::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_OUTER_PIDNS"), "runs inside pidns-run only");
    MessageLog::install();
    const QString error = FakeNodeProcess::prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // The relay learns the node's CA from the client's own setting.
    qunsetenv("VEXALO_CA_FILE");
    m_profile = std::make_unique<TempProfile>("[client]\nrelayStartTimeoutMs=60000\n[tls]\ncaBundle="
                                              + QFile::encodeName(FakeNodeProcess::caDir()) + "/ca.pem\n");
    QVERIFY(m_profile->isValid());
    QString settingsError;
    QVERIFY2(AppSettings::initialize(&settingsError), qPrintable(settingsError));
    initResourceBundle();

    // The relay refuses to be asked for its node's own address: the
    // destination is another loopback address.
    QVERIFY(m_destination.listen(QHostAddress(QStringLiteral("127.0.0.3")), 8080));
    connect(&m_destination, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_destination.nextPendingConnection()) {
            connect(s, &QTcpSocket::readyRead, s, [s] {
                if (!s->peek(4096).contains("\r\n\r\n"))
                    return;
                s->readAll();
                s->write("HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(kBody.size()) + "\r\n\r\n" + kBody);
                s->disconnectFromHost();
            });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });
    const QStringList dest{QStringLiteral("--dest"), QStringLiteral("127.0.0.3:8080=127.0.0.3:8080")};
    QString started = m_node1.start(dest, 52013, 1, kToken);
    QVERIFY2(started.isEmpty(), qPrintable(started));
    started = m_node2.start(dest, 52013, 1, kToken);
    QVERIFY2(started.isEmpty(), qPrintable(started));

    m_service = ProgramService::instance();
    QVERIFY(m_service);
    QCOMPARE(m_service->paths().workDir, m_profile->workDir());
    m_service->setSessionIdentity(52013, kToken);
    m_service->socksServer().startListening();
}

void TestRelayHandle::init()
{
    m_service->socksServer().stopTool();
}

void TestRelayHandle::cleanupTestCase()
{
    if (m_service)
        QVERIFY(m_service->socksServer().stopTool());
    // the token is on the relay's command line, never in the log
    const QString all = logSince(0);
    QVERIFY(!all.isEmpty());
    QVERIFY(!all.contains(kToken, Qt::CaseInsensitive));
}

QByteArray TestRelayHandle::fetch()
{
    QProcess curl;
    curl.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    curl.start(QStringLiteral("curl"), {"-sS", "--max-time", "20", "--socks5", "127.0.0.1:1080",
                                        "http://127.0.0.3:8080/hello"});
    // the destination answers from this thread: keep its event loop going
    QElapsedTimer clock;
    clock.start();
    while (curl.state() != QProcess::NotRunning && clock.elapsed() < 30000)
        QTest::qWait(20);
    if (curl.exitStatus() != QProcess::NormalExit || curl.exitCode() != 0)
        return QByteArray("curl failed");
    return curl.readAllStandardOutput();
}

bool TestRelayHandle::relayRunning(qint64 pid) const
{
    const QFileInfo exe(QStringLiteral("/proc/%1/exe").arg(pid));
    return exe.exists() && exe.symLinkTarget() == m_service->paths().serverExePath;
}

QStringList TestRelayHandle::relaysRunning() const
{
    return processesNamed(QFileInfo(m_service->paths().serverExePath).fileName());
}

bool TestRelayHandle::accepting(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(1000);
}

void TestRelayHandle::portAnnounced()
{
    SocksServer handle;
    QSignalSpy listenOn(&handle, &SocksServer::listenOn);
    QCOMPARE(handle.listenPort(), quint16(0));
    handle.startListening();
    QCOMPARE(handle.listenPort(), quint16(1080));
    QCOMPARE(listenOn.size(), 1);
    QCOMPARE(listenOn.first().first().value<quint16>(), quint16(1080));
    // the client's handle never listens itself
    QVERIFY(!handle.isListening());
}

void TestRelayHandle::commandLine()
{
    SocksServer &relay = m_service->socksServer();
    relay.setRemote(QHostAddress(QStringLiteral("203.0.113.5")), 443);
    QVERIFY(relay.launchTool()); // it listens; no stream to the node opens
    QCOMPARE(relay.toolArguments(),
             (QStringList{"1", "52013", kToken, "203.0.113.5", "443", "1080"}));
}

void TestRelayHandle::startAndFetch()
{
    SocksServer &relay = m_service->socksServer();
    relay.setRemote(QHostAddress::LocalHost, m_node1.port());
    QVERIFY(relay.launchTool());
    QVERIFY(relayRunning(relay.toolProcessId()));
    QCOMPARE(fetch(), kBody);
    QVERIFY(!m_node1.log(QStringLiteral("open")).isEmpty());
    QCOMPARE(m_node1.log(QStringLiteral("open")).last().value("identity").toString(), QStringLiteral("ok"));
}

// A new node: the relay of the old one ends before the new one starts (it
// could not take the port otherwise), and traffic goes to the new node.
void TestRelayHandle::switchNode()
{
    SocksServer &relay = m_service->socksServer();
    relay.setRemote(QHostAddress::LocalHost, m_node1.port());
    QVERIFY(relay.launchTool());
    const qint64 first = relay.toolProcessId();
    QVERIFY(relayRunning(first));
    const int opensBefore = m_node2.log(QStringLiteral("open")).size();

    relay.setRemote(QHostAddress::LocalHost, m_node2.port());
    QVERIFY(relay.launchTool());
    const qint64 second = relay.toolProcessId();
    QVERIFY(second != first);
    QVERIFY(!relayRunning(first));
    QVERIFY(relayRunning(second));
    QCOMPARE(fetch(), kBody);
    QVERIFY(m_node2.log(QStringLiteral("open")).size() > opensBefore);
}

void TestRelayHandle::startFailures_data()
{
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("reason");
    QTest::newRow("node port 0") << "node port" << "the node port must not be 0";
    QTest::newRow("node forgotten") << "cleared" << "numeric IPv4 or IPv6";
    QTest::newRow("listen port taken") << "taken" << "port 1080 is taken";
}

void TestRelayHandle::startFailures()
{
    QFETCH(QString, failure);
    QFETCH(QString, reason);
    SocksServer &relay = m_service->socksServer();
    QTcpServer squatter;
    relay.setRemote(QHostAddress::LocalHost, m_node1.port());
    if (failure == "node port")
        relay.setRemote(QHostAddress::LocalHost, 0);
    else if (failure == "cleared")
        relay.clearRemote();
    else
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 1080));

    const int first = MessageLog::size();
    QVERIFY(!relay.launchTool());
    QVERIFY2(logSince(first).contains(reason), qPrintable(logSince(first)));
    QCOMPARE(relay.toolProcessId(), qint64(0));
    QCOMPARE(relaysRunning(), QStringList());
    if (failure == "cleared")
        QCOMPARE(relay.toolArguments().mid(3, 2), (QStringList{QString(), QStringLiteral("0")}));
    squatter.close();

    // the next start works again
    relay.setRemote(QHostAddress::LocalHost, m_node1.port());
    QVERIFY(relay.launchTool());
}

// A relay that starts but never accepts a connection (a stand-in under the
// relay's own file name that binds the port without listening): the start
// gives up at its time limit and stops it.
void TestRelayHandle::relayThatNeverAccepts()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString tool = dir.filePath(QFileInfo(m_service->paths().serverExePath).fileName());
    QVERIFY(QFile::copy(QStringLiteral(STUCK_RELAY), tool));
    QVERIFY(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    SocksServer handle;
    handle.setToolPath(tool);
    handle.setAuth(1, 52013, kToken);
    handle.setRemote(QHostAddress::LocalHost, m_node1.port());
    handle.startListening();
    handle.setStartTimeout(3000);

    const int first = MessageLog::size();
    QVERIFY(!handle.launchTool());
    // it ran until the limit (a program that ends at once is told apart) ...
    QVERIFY2(logSince(first).contains("did not accept connections within 3000 ms"), qPrintable(logSince(first)));
    // ... and nothing of it is left
    QCOMPARE(handle.toolProcessId(), qint64(0));
    QCOMPARE(relaysRunning(), QStringList());
    QTcpServer port;
    QVERIFY(port.listen(QHostAddress::LocalHost, 1080));
}

void TestRelayHandle::stop()
{
    SocksServer &relay = m_service->socksServer();
    relay.setRemote(QHostAddress::LocalHost, m_node1.port());
    QVERIFY(relay.launchTool());
    const qint64 pid = relay.toolProcessId();
    QVERIFY(accepting(1080));
    QVERIFY(relay.stopTool());
    QVERIFY(!relayRunning(pid));
    QVERIFY(!accepting(1080));
}

QTEST_GUILESS_MAIN(TestRelayHandle)
#include "tst_relayhandle.moc"
