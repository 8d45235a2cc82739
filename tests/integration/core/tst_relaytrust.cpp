#include <QtTest>

#include "core/appsettings.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "net/directdatatunnel.h"
#include "net/nodedetect.h"
#include "socks/client/socksserver.h"
#include "socks/hextobytes.h"
#include "support/core/messagelog.h"
#include "support/sanitizer/stopchild.h"

#include <QTcpServer>
#include <QTcpSocket>

// One trust rule for the client and the relay it starts. The client's CA
// bundles, here two files under the settings' older names and a third named
// by VEXALO_CA_FILE in the client's own environment, are trusted alike by the
// client's node probe and direct channel and by the relay process that the
// client's relay handle starts (the real vexaloserver); a node from a CA
// that none of them names is refused by all three. A fourth bundle file
// that cannot be read is named in the log and changes no verdict.
//
// The relay handle stops relays by their program's name: the test has a PID
// namespace of its own.
class TestRelayTrust : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneVerdict_data();
    void oneVerdict();

private:
    bool probe(quint16 port);
    bool directChannel(FakeNodeProcess &node);
    bool throughRelay(FakeNodeProcess &node);

    QTemporaryDir m_dir;
    QTcpServer m_destination;
    std::unique_ptr<SocksServer> m_relay;
    QString m_missingBundle;
};

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
constexpr qint32 kUser = 7;
// A loaded machine under AddressSanitizer; waits end once their condition
// holds.
constexpr int kLoadedMs = 60000;
// The destination that the node reaches for the relay's CONNECT.
const QHostAddress kDestination(QStringLiteral("127.0.0.3"));
constexpr quint16 kDestinationPort = 7;

QString caFolder(const QString &name)
{
    return FakeNodeProcess::caDir() + QLatin1Char('/') + name;
}

} // namespace

void TestRelayTrust::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "runs inside scripts/netns-run only");
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_OUTER_PIDNS"), "runs inside pidns-run only");
    QVERIFY(m_dir.isValid());
    MessageLog::install();
    QString error = FakeNodeProcess::prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Four unrelated CAs, each with a certificate for the node's address.
    for (const char *name : {"first", "second", "environment", "none"}) {
        error = FakeNodeProcess::makeCa(caFolder(QLatin1String(name)), {QStringLiteral("127.0.0.1")});
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // The system store holds none of them.
    qputenv("SSL_CERT_FILE", QFile::encodeName(caFolder("none") + "/other-ca.pem"));
    qunsetenv("SSL_CERT_DIR");

    m_missingBundle = m_dir.filePath(QStringLiteral("missing.pem"));
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile f(settings);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[client]\nrelayStartTimeoutMs=60000\ncaBundle=" + QFile::encodeName(caFolder("first")) + "/ca.pem\n"
            "[netServices]\ncaBundle=" + QFile::encodeName(caFolder("second")) + "/ca.pem\n"
            "[dnsOverTls]\ncaBundle=" + QFile::encodeName(m_missingBundle) + "\n");
    f.close();
    qputenv(AppSettings::kEnvVar, QFile::encodeName(settings));
    qputenv("VEXALO_CA_FILE", QFile::encodeName(caFolder("environment") + "/ca.pem"));
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));

    // The destination echoes.
    QVERIFY(m_destination.listen(kDestination, 0));
    connect(&m_destination, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *s = m_destination.nextPendingConnection()) {
            s->setParent(this);
            connect(s, &QTcpSocket::readyRead, s, [s] { s->write(s->readAll()); });
            connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        }
    });

    // The relay handle runs its own copy of the relay program: its log and
    // whatever it writes beside the program stay in the test's folder.
    const QString program = m_dir.filePath(QStringLiteral("vexaloserver"));
    QVERIFY(QFile::copy(qEnvironmentVariable("VEXALO_BUILD_DIR") + "/server/vexaloserver", program));
    m_relay = std::make_unique<SocksServer>();
    m_relay->setToolPath(program);
    m_relay->setAuth(1, kUser, kToken);
    m_relay->startListening();
}

void TestRelayTrust::cleanupTestCase()
{
    if (m_relay)
        QVERIFY(m_relay->stopTool());
}

void TestRelayTrust::oneVerdict_data()
{
    QTest::addColumn<QString>("ca");
    QTest::addColumn<bool>("trusted");
    QTest::newRow("CA of the first bundle file") << "first" << true;
    QTest::newRow("CA of the second bundle file") << "second" << true;
    QTest::newRow("CA of VEXALO_CA_FILE") << "environment" << true;
    QTest::newRow("CA of no bundle") << "none" << false;
}

void TestRelayTrust::oneVerdict()
{
    QFETCH(QString, ca);
    QFETCH(bool, trusted);
    FakeNodeProcess node;
    const QString error = node.start({"--dest", QStringLiteral("%1:%2=%1:%3")
                                                    .arg(kDestination.toString())
                                                    .arg(kDestinationPort)
                                                    .arg(m_destination.serverPort())},
                                     kUser, 1, kToken, ca + QStringLiteral("/server"));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    const int logged = MessageLog::size();
    const auto verdict = [](bool accepted) { return accepted ? QStringLiteral("trusted") : QStringLiteral("refused"); };
    const QString probeVerdict = verdict(probe(node.port()));
    const QString channelVerdict = verdict(directChannel(node));
    const QString relayVerdict = verdict(throughRelay(node));
    QCOMPARE(QStringLiteral("probe %1, direct channel %2, relay %3").arg(probeVerdict, channelVerdict, relayVerdict),
             QStringLiteral("probe %1, direct channel %1, relay %1").arg(verdict(trusted)));
    // The bundle file that cannot be read is named when the relay starts.
    QVERIFY2(MessageLog::contains(MessageLog::since(logged), m_missingBundle),
             qPrintable(MessageLog::since(logged).join('\n')));
}

bool TestRelayTrust::probe(quint16 port)
{
    NodeDetect detect;
    NodeIdentity identity;
    identity.userId = kUser;
    identity.accountValue = 1;
    identity.token = hexToBytes(kToken);
    detect.setIdentity(identity);
    detect.setTarget(QHostAddress::LocalHost, port, 1);
    QSignalSpy report(&detect, &NodeDetect::NodeDetectFinished);
    detect.startDetect(20);
    if (!QTest::qWaitFor([&] { return !report.isEmpty(); }, kLoadedMs))
        return false;
    return report.first().first().toByteArray() == "HelloWorld";
}

bool TestRelayTrust::directChannel(FakeNodeProcess &node)
{
    DirectDataTunnel tunnel;
    // Its watchdog speaks of silence on real time: a busy machine must not
    // pass for a refusal.
    tunnel.setWatchdogInterval(10 * kLoadedMs);
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    QSignalSpy failed(&tunnel, &DirectDataTunnel::failed);
    const int refusedBefore = node.log(QStringLiteral("tls-error")).size();
    tunnel.setServer(QHostAddress::LocalHost, node.port());
    tunnel.requestJson(QStringLiteral("/api/ping"), QJsonObject(), QMap<QString, QString>());
    // A refused certificate ends the handshake, which the node logs (or the
    // channel reports the failure).
    const bool ended = QTest::qWaitFor([&] {
        return !data.isEmpty() || !failed.isEmpty()
            || node.log(QStringLiteral("tls-error")).size() > refusedBefore;
    }, kLoadedMs);
    return ended && !data.isEmpty() && data.first().first().toString() == QLatin1String("/api/ping");
}

// A line to the destination through the relay, and its echo.
bool TestRelayTrust::throughRelay(FakeNodeProcess &node)
{
    m_relay->setRemote(QHostAddress::LocalHost, node.port());
    if (!m_relay->launchTool()) {
        QTest::qFail("the relay did not start", __FILE__, __LINE__);
        return false;
    }
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, m_relay->listenPort());
    if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, kLoadedMs))
        return false;
    const QByteArray line("trust me\n");
    QByteArray request = QByteArray::fromHex("050100" "050100" "01");
    const quint32 address = kDestination.toIPv4Address();
    request += char(address >> 24);
    request += char(address >> 16);
    request += char(address >> 8);
    request += char(address);
    request += char(kDestinationPort >> 8);
    request += char(kDestinationPort & 0xff);
    client.write(request + line);
    QByteArray got;
    const bool ended = QTest::qWaitFor([&] {
        got += client.readAll();
        return got.endsWith(line) || client.state() == QAbstractSocket::UnconnectedState;
    }, kLoadedMs);
    got += client.readAll();
    return ended && got.endsWith(line);
}

QTEST_GUILESS_MAIN(TestRelayTrust)
#include "tst_relaytrust.moc"
