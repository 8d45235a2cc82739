// The UDP relay of vexaloserver end to end: SOCKS5 UDP clients -> relay ->
// TLS node stream -> fake node -> local DNS responder and echo destinations.
// Runs inside a private network namespace; the TEST-NET destinations that the
// clients name exist only in the fake node's destination map.
#include "socksudptestclient.h"
#include "support/sanitizer/stopchild.h"

#include <QtTest>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

namespace {

const QString kToken = "00112233445566778899aabbccddeeff";
const QString kUser = "52013";
const QHostAddress kLoopback("127.0.0.1");
const QHostAddress kNode("127.0.0.2");
const quint16 kNodePort = 8443;
const QHostAddress kResolver("192.0.2.53"); // mapped to the local responder
const quint16 kDnsPort = 53;
const QHostAddress kEchoDest("192.0.2.7"); // mapped to the local echo
const quint16 kEchoPort = 7;
const quint16 kLocalDns = 5353, kLocalEcho = 7007; // UDP and TCP echo share the port

QString buildPath(const QString &relative)
{
    return qEnvironmentVariable("VEXALO_BUILD_DIR") + "/" + relative;
}

QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

// A TCP CONNECT through the relay to the TCP echo; true when bytes come back.
bool tcpEchoThrough(quint16 socksPort, const QByteArray &data)
{
    QTcpSocket s;
    s.connectToHost(kLoopback, socksPort);
    if (!s.waitForConnected(2000))
        return false;
    s.write(QByteArray::fromHex("050100"));
    QByteArray request = QByteArray::fromHex("05010001") + QByteArray::fromHex("c0000207");
    request.append(char(kEchoPort >> 8)).append(char(kEchoPort & 0xFF));
    s.write(request);
    s.write(data);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < 2 + 10 + data.size() && t.elapsed() < 3000) {
        if (s.waitForReadyRead(200))
            got += s.readAll();
    }
    return got.startsWith(QByteArray::fromHex("0500")) && got.endsWith(data);
}

} // namespace

class TstUdpRelayIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void echoRoundTripForTwoClients();
    void dnsAnswerCachedUnderNewId();
    void errorAnswersNotCached_data();
    void errorAnswersNotCached();
    void cachedAnswerExpiresWithTtl();
    void retryAfterLostAnswerGoesThrough();
    void retryAfterStreamLossGoesThrough();
    void largeFramesDoNotStopTheRelay();
    void streamLossThenNewStreamDeliversQueuedFrames_data();
    void streamLossThenNewStreamDeliversQueuedFrames();
    void framesSplitAcrossWritesArriveOnce();
    void datagramsFromUnassociatedSourcesDropped();
    void udpPortTakenTcpStillRelays();

private:
    QProcess *start(const QString &program, const QStringList &args, const QByteArray &readyLine = {});
    QProcess *startRelay(quint16 port, quint16 nodePort = kNodePort);
    QProcess *startNode(quint16 port, const QStringList &extra = {});
    int nodeFrames(const QString &dest) const;
    int openStreams() const;
    int responderQueries(const QString &name) const;
    // One DNS question through a client; false when no answer within timeout.
    bool ask(SocksUdpTestClient &client, quint16 id, const QByteArray &name,
             SocksUdpTestClient::DnsReply *reply, int timeoutMs = 2000);

    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;
    QString m_nodeLog, m_dnsLog;
    quint16 m_socksPort = 1080;
};

QProcess *TstUdpRelayIntegration::start(const QString &program, const QStringList &args, const QByteArray &readyLine)
{
    auto *p = new QProcess(this);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program, args);
    m_processes << p;
    if (!p->waitForStarted(5000))
        return nullptr;
    if (!readyLine.isEmpty()) {
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains(readyLine) && t.elapsed() < 10000 && p->state() == QProcess::Running) {
            p->waitForReadyRead(200);
            out += p->readAllStandardOutput();
        }
        if (!out.contains(readyLine))
            return nullptr;
    }
    return p;
}

QProcess *TstUdpRelayIntegration::startNode(quint16 port, const QStringList &extra)
{
    return start(buildPath("tests/fakes/node/fakenode"),
                 QStringList{"--listen", QString("%1:%2").arg(kNode.toString()).arg(port),
                             "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
                             "--user", kUser, "--account", "1", "--token", kToken,
                             "--log", m_dir.filePath(QString("node%1.log").arg(port)),
                             "--dest", QString("192.0.2.53:53=127.0.0.1:%1").arg(kLocalDns),
                             "--dest", QString("192.0.2.7:7=127.0.0.1:%1").arg(kLocalEcho)}
                     + extra,
                 "listening");
}

QProcess *TstUdpRelayIntegration::startRelay(quint16 port, quint16 nodePort)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("VEXALO_CA_FILE", m_dir.filePath("ca.pem"));
    auto *p = new QProcess(this);
    p->setProcessEnvironment(env);
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(buildPath("server/vexaloserver"),
             {"1", kUser, kToken, kNode.toString(), QString::number(nodePort), QString::number(port)});
    m_processes << p;
    // Listening once a TCP connection is accepted.
    for (int i = 0; i < 100; ++i) {
        QTcpSocket probe;
        probe.connectToHost(kLoopback, port);
        if (probe.waitForConnected(100))
            return p;
        QTest::qWait(50);
    }
    return nullptr;
}

void TstUdpRelayIntegration::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    QProcess ca;
    ca.start(qEnvironmentVariable("VEXALO_SOURCE_DIR") + "/tests/tools/make-test-ca",
             {m_dir.path(), kNode.toString()});
    QVERIFY(ca.waitForFinished(30000));
    QCOMPARE(ca.exitCode(), 0);
    // 127.0.0.2 lies in the namespace's loopback net already.
    m_nodeLog = m_dir.filePath(QString("node%1.log").arg(kNodePort));
    m_dnsLog = m_dir.filePath("dns.log");

    QVERIFY(start(buildPath("tests/fakes/echo/fake-echo"),
                  {"--udp", QString("127.0.0.1:%1").arg(kLocalEcho), "--tcp", QString("127.0.0.1:%1").arg(kLocalEcho)},
                  "ready"));
    QVERIFY(start(buildPath("tests/fakes/dnsresponder/fake-dns"),
                  {"--listen", QString("127.0.0.1:%1").arg(kLocalDns), "--log", m_dnsLog,
                   "--answer", "www.example.test=198.51.100.10/300",
                   "--answer", "www.example.test=198.51.100.11/120",
                   "--answer", "short.example.test=198.51.100.12/1",
                   "--answer", "lost.example.test=198.51.100.13",
                   "--drop", "lost.example.test=1",
                   "--answer", "reset.example.test=198.51.100.15",
                   "--drop", "reset.example.test=1",
                   "--rcode", "fail.example.test=2",
                   "--rcode", "gone.example.test=3",
                   "--answer", "cut.example.test=198.51.100.14",
                   "--tc", "cut.example.test",
                   "--oversize", "big.example.test"},
                  "ready"));
    QVERIFY(startNode(kNodePort));
    QVERIFY(startRelay(m_socksPort));
}

void TstUdpRelayIntegration::cleanupTestCase()
{
    for (QProcess *p : qAsConst(m_processes))
        stopChild(*p);
}

int TstUdpRelayIntegration::nodeFrames(const QString &dest) const
{
    int n = 0;
    for (const QJsonObject &o : jsonLines(m_nodeLog))
        n += o.value("event") == "udp-frame" && (dest.isEmpty() || o.value("dest") == dest);
    return n;
}

int TstUdpRelayIntegration::openStreams() const
{
    int n = 0;
    for (const QJsonObject &o : jsonLines(m_nodeLog))
        n += o.value("event") == "open" && o.value("kind").toInt() == 0 && o.value("identity") == "ok";
    return n;
}

int TstUdpRelayIntegration::responderQueries(const QString &name) const
{
    int n = 0;
    for (const QJsonObject &o : jsonLines(m_dnsLog))
        n += o.value("name") == name;
    return n;
}

bool TstUdpRelayIntegration::ask(SocksUdpTestClient &client, quint16 id, const QByteArray &name,
                                 SocksUdpTestClient::DnsReply *reply, int timeoutMs)
{
    if (!client.sendTo(kResolver, kDnsPort, SocksUdpTestClient::dnsQuery(id, name)))
        return false;
    SocksUdpTestClient::Reply datagram;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (!client.receive(&datagram, int(timeoutMs - t.elapsed())))
            return false;
        if (datagram.from == kResolver && datagram.fromPort == kDnsPort
            && SocksUdpTestClient::readDnsReply(datagram.data, reply) && reply->id == id)
            return true;
    }
    return false;
}

void TstUdpRelayIntegration::echoRoundTripForTwoClients()
{
    SocksUdpTestClient a, b;
    QVERIFY2(a.associate(kLoopback, m_socksPort), qPrintable(a.errorString()));
    QVERIFY2(b.associate(kLoopback, m_socksPort), qPrintable(b.errorString()));
    QCOMPARE(a.relayAddress(), kLoopback);
    QCOMPARE(a.relayPort(), m_socksPort);
    // The relay holds its port alone: no other program can bind it, even
    // when it asks to share the address.
    QUdpSocket thief;
    QVERIFY(!thief.bind(kLoopback, m_socksPort, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
    for (int round = 0; round < 3; ++round) {
        const QByteArray da = "from a " + QByteArray::number(round);
        const QByteArray db = "from b " + QByteArray::number(round) + QByteArray(1000, 'b');
        QVERIFY(a.sendTo(kEchoDest, kEchoPort, da));
        QVERIFY(b.sendTo(kEchoDest, kEchoPort, db));
        SocksUdpTestClient::Reply ra, rb;
        QVERIFY(a.receive(&ra, 3000));
        QVERIFY(b.receive(&rb, 3000));
        QCOMPARE(ra.data, da);
        QCOMPARE(rb.data, db);
        QCOMPARE(ra.from, kEchoDest);
        QCOMPARE(int(ra.fromPort), int(kEchoPort));
        QCOMPARE(ra.header, SocksUdpTestClient::header(kEchoDest, kEchoPort));
    }
}

void TstUdpRelayIntegration::dnsAnswerCachedUnderNewId()
{
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(ask(client, 0x1111, "www.example.test", &reply));
    QCOMPARE(reply.rcode, 0);
    QCOMPARE(reply.addresses, (QList<QHostAddress>{QHostAddress("198.51.100.10"), QHostAddress("198.51.100.11")}));
    const int frames = nodeFrames("192.0.2.53:53");
    QCOMPARE(responderQueries("www.example.test"), 1);

    // Another client, another id, the same question: from the cache.
    SocksUdpTestClient other;
    QVERIFY(other.associate(kLoopback, m_socksPort));
    for (quint16 id : {quint16(0x2222), quint16(0)}) {
        SocksUdpTestClient::DnsReply cached;
        QVERIFY(ask(other, id, "www.example.test", &cached));
        QCOMPARE(cached.id, id);
        QCOMPARE(cached.addresses, reply.addresses);
    }
    QCOMPARE(nodeFrames("192.0.2.53:53"), frames);
    QCOMPARE(responderQueries("www.example.test"), 1);

    // Another type of the same name is another question.
    QVERIFY(other.sendTo(kResolver, kDnsPort, SocksUdpTestClient::dnsQuery(0x3333, "www.example.test", 28)));
    SocksUdpTestClient::Reply aaaa;
    QVERIFY(other.receive(&aaaa, 2000));
    QCOMPARE(nodeFrames("192.0.2.53:53"), frames + 1);
}

void TstUdpRelayIntegration::errorAnswersNotCached_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("rcode");
    QTest::addColumn<bool>("truncated");
    QTest::newRow("servfail") << QByteArray("fail.example.test") << 2 << false;
    QTest::newRow("nxdomain") << QByteArray("gone.example.test") << 3 << false;
    QTest::newRow("truncated") << QByteArray("cut.example.test") << 0 << true;
}

void TstUdpRelayIntegration::errorAnswersNotCached()
{
    QFETCH(QByteArray, name);
    QFETCH(int, rcode);
    QFETCH(bool, truncated);
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    const int before = responderQueries(name);
    for (quint16 id : {quint16(0x4001), quint16(0x4002)}) {
        SocksUdpTestClient::DnsReply reply;
        QVERIFY(ask(client, id, name, &reply));
        QCOMPARE(reply.rcode, rcode);
        QCOMPARE(reply.truncated, truncated);
    }
    QCOMPARE(responderQueries(name), before + 2);
}

void TstUdpRelayIntegration::cachedAnswerExpiresWithTtl()
{
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(ask(client, 0x5001, "short.example.test", &reply));
    QVERIFY(ask(client, 0x5002, "short.example.test", &reply));
    QCOMPARE(responderQueries("short.example.test"), 1);
    QTest::qWait(1200); // the answer's TTL is one second
    QVERIFY(ask(client, 0x5003, "short.example.test", &reply));
    QCOMPARE(reply.addresses, QList<QHostAddress>{QHostAddress("198.51.100.12")});
    QCOMPARE(responderQueries("short.example.test"), 2);
}

void TstUdpRelayIntegration::retryAfterLostAnswerGoesThrough()
{
    // The responder ignores the first question for this name.
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(!ask(client, 0x6001, "lost.example.test", &reply, 500));
    QCOMPARE(responderQueries("lost.example.test"), 1);
    // While the question is pending the same id is not asked again...
    QVERIFY(!ask(client, 0x6001, "lost.example.test", &reply, 300));
    QCOMPARE(responderQueries("lost.example.test"), 1);
    // ...but a retry after the pending time goes out and is answered.
    QTest::qWait(5000);
    QVERIFY(ask(client, 0x6001, "lost.example.test", &reply));
    QCOMPARE(reply.addresses, QList<QHostAddress>{QHostAddress("198.51.100.13")});
    QCOMPARE(responderQueries("lost.example.test"), 2);
}

void TstUdpRelayIntegration::retryAfterStreamLossGoesThrough()
{
    // An unanswered question, then the node stream ends: the answer will
    // never come, so a retry under the same id must not wait for it.
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(!ask(client, 0x6101, "reset.example.test", &reply, 300));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "!close"));
    QTest::qWait(300);
    QVERIFY(ask(client, 0x6101, "reset.example.test", &reply));
    QCOMPARE(reply.addresses, QList<QHostAddress>{QHostAddress("198.51.100.15")});
    QCOMPARE(responderQueries("reset.example.test"), 2);
}

void TstUdpRelayIntegration::largeFramesDoNotStopTheRelay()
{
    // A TCP session that stands before and after.
    QTcpSocket tcp;
    tcp.connectToHost(kLoopback, m_socksPort);
    QVERIFY(tcp.waitForConnected(2000));
    tcp.write(QByteArray::fromHex("050100") + QByteArray::fromHex("05010001c00002070007"));
    QVERIFY(tcp.waitForReadyRead(2000));
    while (tcp.bytesAvailable() < 12 && tcp.waitForReadyRead(1000)) {}
    QCOMPARE(tcp.read(12), QByteArray::fromHex("0500" "05000001000000001010"));

    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    // A 4 KB DNS answer.
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(ask(client, 0x7001, "big.example.test", &reply));
    QCOMPARE(reply.addresses.size(), 250);
    // The largest datagram a frame can bring to a client.
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "!oversize"));
    SocksUdpTestClient::Reply big;
    QVERIFY(client.receive(&big, 3000));
    QCOMPARE(big.header.size() + big.data.size(), 65507);
    QCOMPARE(big.data, QByteArray(65507 - 10, 'o'));

    tcp.write("still there");
    QByteArray echoed;
    while (echoed.size() < 11 && tcp.waitForReadyRead(2000))
        echoed += tcp.readAll();
    QCOMPARE(echoed, QByteArray("still there"));
    // And UDP goes on over the same stream.
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "after"));
    SocksUdpTestClient::Reply after;
    QVERIFY(client.receive(&after, 3000));
    QCOMPARE(after.data, QByteArray("after"));
}

void TstUdpRelayIntegration::streamLossThenNewStreamDeliversQueuedFrames_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("node closes the stream") << QByteArray("!close");
    QTest::newRow("node sends an invalid frame") << QByteArray("!invalid");
}

void TstUdpRelayIntegration::streamLossThenNewStreamDeliversQueuedFrames()
{
    QFETCH(QByteArray, command);
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "warm"));
    SocksUdpTestClient::Reply r;
    QVERIFY(client.receive(&r, 3000));
    const int streams = openStreams();
    QVERIFY(streams >= 1);

    QVERIFY(client.sendTo(kEchoDest, kEchoPort, command));
    // Give the relay time to see the stream end; nothing comes back.
    QVERIFY(!client.receive(&r, 500));

    // The next datagrams open a new stream and wait for it.
    QList<QByteArray> sent;
    for (int i = 0; i < 5; ++i) {
        sent << "queued " + QByteArray::number(i);
        QVERIFY(client.sendTo(kEchoDest, kEchoPort, sent.last()));
    }
    QList<QByteArray> got;
    while (got.size() < sent.size() && client.receive(&r, 3000))
        got << r.data;
    QCOMPARE(got, sent);
    QCOMPARE(openStreams(), streams + 1);
}

void TstUdpRelayIntegration::framesSplitAcrossWritesArriveOnce()
{
    // A node that writes every frame in two parts, 20 ms apart.
    QVERIFY(startNode(kNodePort + 1, {"--opt", "udp-split=1"}));
    QVERIFY(startRelay(1091, kNodePort + 1));
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, 1091));
    QList<QByteArray> sent;
    for (int i = 0; i < 3; ++i) {
        sent << "split " + QByteArray::number(i) + QByteArray(100 * i, 's');
        QVERIFY(client.sendTo(kEchoDest, kEchoPort, sent.last()));
    }
    // Each echo once, whole and in order.
    QList<QByteArray> got;
    SocksUdpTestClient::Reply r;
    while (got.size() < sent.size() && client.receive(&r, 3000))
        got << r.data;
    QCOMPARE(got, sent);
    QVERIFY(!client.receive(&r, 300));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(ask(client, 0x7101, "www.example.test", &reply));
    QCOMPARE(reply.addresses.size(), 2);
}

void TstUdpRelayIntegration::datagramsFromUnassociatedSourcesDropped()
{
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    const int frames = nodeFrames(QString());

    // Another local address with no UDP ASSOCIATE of its own.
    QUdpSocket stranger;
    QVERIFY(stranger.bind(QHostAddress("127.0.0.9"), 0));
    stranger.writeDatagram(SocksUdpTestClient::header(kEchoDest, kEchoPort) + "stranger", kLoopback, m_socksPort);
    QVERIFY(!stranger.waitForReadyRead(500));
    QCOMPARE(nodeFrames(QString()), frames);

    // The associated client still gets through.
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "member"));
    SocksUdpTestClient::Reply r;
    QVERIFY(client.receive(&r, 3000));
    QCOMPARE(r.data, QByteArray("member"));

    // Once its control connection ends, so does the association.
    SocksUdpTestClient leaver;
    QVERIFY(leaver.associate(QHostAddress("127.0.0.1"), m_socksPort, QHostAddress("127.0.0.10")));
    QVERIFY(leaver.sendTo(kEchoDest, kEchoPort, "while associated"));
    QVERIFY(leaver.receive(&r, 3000));
    leaver.closeControl();
    QTest::qWait(300);
    const int before = nodeFrames(QString());
    QVERIFY(leaver.sendTo(kEchoDest, kEchoPort, "after leaving"));
    QVERIFY(!leaver.receive(&r, 500));
    QCOMPARE(nodeFrames(QString()), before);
}

void TstUdpRelayIntegration::udpPortTakenTcpStillRelays()
{
    const quint16 port = 1090;
    QUdpSocket squatter;
    QVERIFY(squatter.bind(kLoopback, port, QUdpSocket::DontShareAddress));
    QVERIFY(startRelay(port));
    QVERIFY(tcpEchoThrough(port, "tcp works"));

    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, port));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "to nowhere"));
    SocksUdpTestClient::Reply r;
    QVERIFY(!client.receive(&r, 500));
    // The datagram went to the program that holds the port, not to the node.
    QVERIFY(squatter.hasPendingDatagrams() || squatter.waitForReadyRead(500));
}

QTEST_GUILESS_MAIN(TstUdpRelayIntegration)
#include "tst_udprelay_integration.moc"
