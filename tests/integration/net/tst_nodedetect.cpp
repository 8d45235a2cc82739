#include <QtTest>

#include <QTcpServer>

#include "core/appsettings.h"
#include "fakes/node/launcher/fakenodeprocess.h"
#include "net/nodedetect.h"
#include "socks/hextobytes.h"

// The node probe against the fake node over TLS.
class TestNodeDetect : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void probe_data();
    void probe();
    void preambleBytesForTwentyFillerBytes();
    void refusedPortGivesSocketError();
    void foreignCertificateIsAnError();
    void defaultTimeLimit();

private:
    static NodeIdentity identity();
    // Runs one probe under the time limit limitMs (the setting
    // netServices/probeTimeoutMs) and returns its reports once the first is
    // in; with waitPastLimit, only once the limit has passed as well, so that
    // a late second report would show up.
    QList<QList<QVariant>> runProbe(quint16 port, int count, int limitMs, bool waitPastLimit);

    QRandomGenerator m_random;
};

static const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");

void TestNodeDetect::initTestCase()
{
    const QString err = FakeNodeProcess::prepare();
    QVERIFY2(err.isEmpty(), qPrintable(err));
    bool given = false;
    quint32 seed = qEnvironmentVariable("VEXALO_TEST_SEED").toUInt(&given);
    if (!given)
        seed = QRandomGenerator::global()->generate();
    m_random.seed(seed);
    qInfo("random filler counts from seed %u (VEXALO_TEST_SEED=%u repeats them)", seed, seed);
}

NodeIdentity TestNodeDetect::identity()
{
    NodeIdentity id;
    id.userId = 7;
    id.accountValue = 1;
    id.token = hexToBytes(kToken);
    return id;
}

QList<QList<QVariant>> TestNodeDetect::runProbe(quint16 port, int count, int limitMs, bool waitPastLimit)
{
    const QString key = QStringLiteral("netServices/probeTimeoutMs");
    const QVariant defaultLimit = AppSettings::instance().value(key);
    AppSettings::instance().set(key, limitMs);
    NodeDetect probe;
    AppSettings::instance().set(key, defaultLimit);
    if (probe.timeout() != limitMs) {
        QTest::qFail("the probe does not take its time limit from the setting", __FILE__, __LINE__);
        return {};
    }
    probe.setTarget(QHostAddress(QStringLiteral("127.0.0.1")), port, 42);
    probe.setIdentity(identity());
    QSignalSpy spy(&probe, &NodeDetect::NodeDetectFinished);
    QElapsedTimer started;
    started.start();
    probe.startDetect(count);
    QTest::qWaitFor([&] { return !spy.isEmpty(); }, limitMs + 60000);
    if (waitPastLimit) {
        // A timer due after the probe's own (a coarse one may be 5% late)
        // has fired once the limit has passed: timers fire in the order
        // they are due.
        bool passed = false;
        QTimer::singleShot(int(qMax<qint64>(0, limitMs + limitMs / 20 + 300 - started.elapsed())), Qt::PreciseTimer,
                           [&passed] { passed = true; });
        QTest::qWaitFor([&] { return passed; }, limitMs + 60000);
    }
    return spy;
}

void TestNodeDetect::probe_data()
{
    QTest::addColumn<QStringList>("nodeArgs");
    QTest::addColumn<QString>("tokenAtNode");
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<bool>("waitPastLimit");
    QTest::addColumn<QByteArray>("expected");

    // One answered probe waits out its limit: the limit passing later must
    // not report again.
    QTest::newRow("accepted, then the limit passes") << QStringList() << kToken << 8000 << true
                                                     << QByteArray("HelloWorld");
    QTest::newRow("other user") << QStringList() << QStringLiteral("ffeeddccbbaa99887766554433221100") << 10000
                                << false << QByteArray("NotAuthorized");
    QTest::newRow("answer in two writes") << QStringList{"--opt", "probe.split=1"} << kToken << 10000 << false
                                          << QByteArray("HelloWorld");
    QTest::newRow("scripted text") << QStringList{"--opt", "probe.answer=node is expired"} << kToken << 10000
                                   << false << QByteArray("node is expired");
    QTest::newRow("silent node") << QStringList{"--opt", "probe.silent=1"} << kToken << 400 << true
                                 << QByteArray("timeout");
    QTest::newRow("no TLS at all") << QStringList{"--no-answer"} << kToken << 400 << true << QByteArray("timeout");
}

void TestNodeDetect::probe()
{
    QFETCH(QStringList, nodeArgs);
    QFETCH(QString, tokenAtNode);
    QFETCH(int, limitMs);
    QFETCH(bool, waitPastLimit);
    QFETCH(QByteArray, expected);

    FakeNodeProcess node;
    const QString err = node.start(nodeArgs, 7, 1, tokenAtNode);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const int count = 20 + int(m_random.bounded(280));
    qDebug("filler bytes: %d", count);
    const auto reports = runProbe(node.port(), count, limitMs, waitPastLimit);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), expected);
    QCOMPARE(reports.at(0).at(1).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(reports.at(0).at(2).toInt(), 42);
    if (expected != "timeout") {
        // The node logs the probe once the client has gone: all of it went
        // out, filler included.
        QTRY_COMPARE_WITH_TIMEOUT(node.log(QStringLiteral("probe")).size(), 1, 60000);
        const QString sent = node.log(QStringLiteral("probe")).at(0).value("preamble").toString();
        QCOMPARE(sent.size() / 2, 25 + count);
    }
}

void TestNodeDetect::preambleBytesForTwentyFillerBytes()
{
    FakeNodeProcess node;
    const QString err = node.start({});
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const auto reports = runProbe(node.port(), 20, 10000, false);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), QByteArray("HelloWorld"));
    QTRY_COMPARE_WITH_TIMEOUT(node.log(QStringLiteral("probe")).size(), 1, 60000);
    const QByteArray sent = QByteArray::fromHex(node.log(QStringLiteral("probe")).at(0).value("preamble").toString().toLatin1());
    const QByteArray expected = QByteArray::fromHex("00000007" "00000001" "00112233445566778899aabbccddeeff" "19"
                                                    "000102030405060708090a0b0c0d0e0f10111213");
    QCOMPARE(expected.size(), 45);
    QCOMPARE(sent.toHex(), expected.toHex());
}

void TestNodeDetect::refusedPortGivesSocketError()
{
    QTcpServer s;
    QVERIFY(s.listen(QHostAddress::LocalHost, 0));
    const quint16 port = s.serverPort();
    s.close();
    // the error stops the limit: nothing more once it has passed
    const auto reports = runProbe(port, 20, 1000, true);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), QByteArray("Connection refused"));
}

void TestNodeDetect::foreignCertificateIsAnError()
{
    FakeNodeProcess node;
    const QString err = node.start({}, 7, 1, kToken, QStringLiteral("other"));
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const auto reports = runProbe(node.port(), 20, 10000, false);
    QCOMPARE(reports.size(), 1);
    const QByteArray data = reports.at(0).at(0).toByteArray();
    QVERIFY2(data != "timeout" && data != "HelloWorld" && !data.isEmpty(), data.constData());
    // nothing of the preamble reached the node
    QVERIFY(node.log(QStringLiteral("probe")).isEmpty());
    QVERIFY(node.log(QStringLiteral("open")).isEmpty());
}

void TestNodeDetect::defaultTimeLimit()
{
    // The settings file of this test leaves the probe limit at its default.
    NodeDetect probe;
    QCOMPARE(probe.timeout(), 10000);
}

QTEST_GUILESS_MAIN(TestNodeDetect)
#include "tst_nodedetect.moc"
