#include <QtTest>

#include <QTcpServer>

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
    // Runs one probe and returns its reports, after waiting past the time
    // limit so that a second report would have shown up.
    QList<QList<QVariant>> runProbe(quint16 port, int count, int timeoutMs);
};

static const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");

void TestNodeDetect::initTestCase()
{
    const QString err = FakeNodeProcess::prepare();
    QVERIFY2(err.isEmpty(), qPrintable(err));
}

NodeIdentity TestNodeDetect::identity()
{
    NodeIdentity id;
    id.userId = 7;
    id.accountValue = 1;
    id.token = hexToBytes(kToken);
    return id;
}

QList<QList<QVariant>> TestNodeDetect::runProbe(quint16 port, int count, int timeoutMs)
{
    NodeDetect probe;
    probe.setTarget(QHostAddress(QStringLiteral("127.0.0.1")), port, 42);
    probe.setIdentity(identity());
    probe.setTimeout(timeoutMs);
    QSignalSpy spy(&probe, &NodeDetect::NodeDetectFinished);
    QElapsedTimer started;
    started.start();
    probe.startDetect(count);
    spy.wait(timeoutMs + 5000);
    // A late timer, error or answer must not report again.
    QTest::qWait(int(qMax<qint64>(200, timeoutMs + 300 - started.elapsed())));
    return spy;
}

void TestNodeDetect::probe_data()
{
    QTest::addColumn<QStringList>("nodeArgs");
    QTest::addColumn<QString>("tokenAtNode");
    QTest::addColumn<int>("timeoutMs");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("accepted") << QStringList() << kToken << 5000 << QByteArray("HelloWorld");
    QTest::newRow("other user") << QStringList() << QStringLiteral("ffeeddccbbaa99887766554433221100") << 5000
                                << QByteArray("NotAuthorized");
    QTest::newRow("answer in two writes") << QStringList{"--opt", "probe.split=1"} << kToken << 5000
                                          << QByteArray("HelloWorld");
    QTest::newRow("scripted text") << QStringList{"--opt", "probe.answer=node is expired"} << kToken << 5000
                                   << QByteArray("node is expired");
    QTest::newRow("silent node") << QStringList{"--opt", "probe.silent=1"} << kToken << 400 << QByteArray("timeout");
    QTest::newRow("no TLS at all") << QStringList{"--no-answer"} << kToken << 400 << QByteArray("timeout");
}

void TestNodeDetect::probe()
{
    QFETCH(QStringList, nodeArgs);
    QFETCH(QString, tokenAtNode);
    QFETCH(int, timeoutMs);
    QFETCH(QByteArray, expected);

    FakeNodeProcess node;
    const QString err = node.start(nodeArgs, 7, 1, tokenAtNode);
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const auto reports = runProbe(node.port(), 20 + QRandomGenerator::global()->bounded(280), timeoutMs);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), expected);
    QCOMPARE(reports.at(0).at(1).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(reports.at(0).at(2).toInt(), 42);
}

void TestNodeDetect::preambleBytesForTwentyFillerBytes()
{
    FakeNodeProcess node;
    const QString err = node.start({});
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const auto reports = runProbe(node.port(), 20, 5000);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), QByteArray("HelloWorld"));
    QTRY_COMPARE(node.log(QStringLiteral("probe")).size(), 1);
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
    const auto reports = runProbe(port, 20, 1000);
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).at(0).toByteArray(), QByteArray("Connection refused"));
}

void TestNodeDetect::foreignCertificateIsAnError()
{
    FakeNodeProcess node;
    const QString err = node.start({}, 7, 1, kToken, QStringLiteral("other"));
    QVERIFY2(err.isEmpty(), qPrintable(err));
    const auto reports = runProbe(node.port(), 20, 5000);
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
