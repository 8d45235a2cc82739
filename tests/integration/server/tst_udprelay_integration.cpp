// The UDP relay of vexaloserver end to end: SOCKS5 UDP clients -> relay ->
// TLS node stream -> fake node -> local DNS responder and echo destinations.
// Runs inside a private network namespace; the TEST-NET destinations that the
// clients name exist only in the fake node's destination map.
#include "fakes/node/launcher/fakenodeprocess.h"
#include "socksudptestclient.h"
#include "support/sanitizer/stopchild.h"
#include "vexaloserverprocess.h"

#include <QtTest>

#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtEndian>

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
// What a loaded machine meets: program starts, first answers and first TLS
// handshakes under AddressSanitizer with every core busy. Waits end as soon
// as their condition holds.
constexpr int kLoadedMs = 60000;
// How long the relay holds a question it sent to the node before a retry
// under the same id goes out again (DnsPendingQuestions).
constexpr qint64 kPendingMs = 5000;

QString buildPath(const QString &relative)
{
    return qEnvironmentVariable("VEXALO_BUILD_DIR") + "/" + relative;
}

// Whether this namespace's end at localPort of a TCP connection toward
// remote (any port when remotePort is 0) still holds it: established, or
// closed by the peer but not yet by itself (/proc/net/tcp).
bool tcpHeld(quint16 localPort, const QHostAddress &remote, quint16 remotePort = 0)
{
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const auto endpoint = [](const QByteArray &text, QHostAddress *address, quint16 *port) {
        const QList<QByteArray> parts = text.split(':');
        // The address is printed as the 32-bit word that holds it in network order.
        *address = QHostAddress(qFromBigEndian(quint32(parts.value(0).toUInt(nullptr, 16))));
        *port = quint16(parts.value(1).toUInt(nullptr, 16));
    };
    f.readLine(); // the heading
    for (QByteArray line = f.readLine(); !line.isEmpty(); line = f.readLine()) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4)
            continue;
        QHostAddress local, peer;
        quint16 lport = 0, pport = 0;
        endpoint(fields.at(1), &local, &lport);
        endpoint(fields.at(2), &peer, &pport);
        const int state = fields.at(3).toInt(nullptr, 16);
        if (lport == localPort && peer == remote && (remotePort == 0 || pport == remotePort))
            return state == 0x01 || state == 0x08; // ESTABLISHED, CLOSE_WAIT
    }
    return false;
}

// A TCP CONNECT through the relay to the TCP echo; true when bytes come back.
bool tcpEchoThrough(quint16 socksPort, const QByteArray &data)
{
    QTcpSocket s;
    s.connectToHost(kLoopback, socksPort);
    if (!s.waitForConnected(kLoadedMs))
        return false;
    s.write(QByteArray::fromHex("050100"));
    QByteArray request = QByteArray::fromHex("05010001") + QByteArray::fromHex("c0000207");
    request.append(char(kEchoPort >> 8)).append(char(kEchoPort & 0xFF));
    s.write(request);
    s.write(data);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < 2 + 10 + data.size() && t.elapsed() < kLoadedMs) {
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
    QString startRelay(VexaloServerProcess *relay, quint16 port, quint16 nodePort = kNodePort);
    QString startNode(FakeNodeProcess *node, quint16 port, const QStringList &extra = {});
    int nodeFrames(const QString &dest) const;
    // Frames the node got from one client address (its key ends with it).
    int nodeFramesFrom(const QHostAddress &client) const;
    int openStreams() const;
    // The relay's port of its current UDP stream to the node.
    quint16 udpStreamPort() const;
    int responderQueries(const QString &name) const;
    // One DNS question through a client; false when no answer within timeout.
    bool ask(SocksUdpTestClient &client, quint16 id, const QByteArray &name,
             SocksUdpTestClient::DnsReply *reply, int timeoutMs = kLoadedMs);

    QTemporaryDir m_dir;
    QList<QProcess *> m_processes;
    FakeNodeProcess m_node, m_splitNode;
    VexaloServerProcess m_relay, m_splitRelay, m_squattedRelay;
    QString m_dnsLog;
    quint16 m_socksPort = 1080;
};

QProcess *TstUdpRelayIntegration::start(const QString &program, const QStringList &args, const QByteArray &readyLine)
{
    auto *p = new QProcess(this);
    p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p->start(program, args);
    m_processes << p;
    if (!p->waitForStarted(kLoadedMs))
        return nullptr;
    if (!readyLine.isEmpty()) {
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains(readyLine) && t.elapsed() < kLoadedMs && p->state() == QProcess::Running) {
            p->waitForReadyRead(200);
            out += p->readAllStandardOutput();
        }
        if (!out.contains(readyLine))
            return nullptr;
    }
    return p;
}

QString TstUdpRelayIntegration::startNode(FakeNodeProcess *node, quint16 port, const QStringList &extra)
{
    return node->startWithArgs(QStringList{"--listen", QString("%1:%2").arg(kNode.toString()).arg(port),
                                           "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
                                           "--user", kUser, "--account", "1", "--token", kToken,
                                           "--dest", QString("192.0.2.53:53=127.0.0.1:%1").arg(kLocalDns),
                                           "--dest", QString("192.0.2.7:7=127.0.0.1:%1").arg(kLocalEcho)}
                               + extra);
}

QString TstUdpRelayIntegration::startRelay(VexaloServerProcess *relay, quint16 port, quint16 nodePort)
{
    return relay->start({"1", kUser, kToken, kNode.toString(), QString::number(nodePort), QString::number(port)},
                        m_dir.filePath("ca.pem"));
}

void TstUdpRelayIntegration::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    // 127.0.0.2 lies in the namespace's loopback net already.
    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {kNode.toString()});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));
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
    QString error = startNode(&m_node, kNodePort);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = startRelay(&m_relay, m_socksPort);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TstUdpRelayIntegration::cleanupTestCase()
{
    m_relay.stop();
    m_splitRelay.stop();
    m_squattedRelay.stop();
    m_node.stop();
    m_splitNode.stop();
    for (QProcess *p : qAsConst(m_processes))
        stopChild(*p);
}

int TstUdpRelayIntegration::nodeFrames(const QString &dest) const
{
    int n = 0;
    for (const QJsonObject &o : m_node.log("udp-frame"))
        n += dest.isEmpty() || o.value("dest") == dest;
    return n;
}

int TstUdpRelayIntegration::nodeFramesFrom(const QHostAddress &client) const
{
    const QString address = QString::number(client.toIPv4Address(), 16).rightJustified(8, '0');
    int n = 0;
    for (const QJsonObject &o : m_node.log("udp-frame"))
        n += o.value("key").toString().endsWith(address);
    return n;
}

int TstUdpRelayIntegration::openStreams() const
{
    int n = 0;
    for (const QJsonObject &o : m_node.log("open"))
        n += o.value("kind").toInt() == 0 && o.value("identity") == "ok";
    return n;
}

quint16 TstUdpRelayIntegration::udpStreamPort() const
{
    quint16 port = 0;
    for (const QJsonObject &o : m_node.log("open")) {
        if (o.value("kind").toInt() == 0)
            port = quint16(o.value("peerPort").toInt());
    }
    return port;
}

int TstUdpRelayIntegration::responderQueries(const QString &name) const
{
    int n = 0;
    for (const QJsonObject &o : FakeNodeProcess::readLog(m_dnsLog))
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
        QVERIFY(a.receive(&ra, kLoadedMs));
        QVERIFY(b.receive(&rb, kLoadedMs));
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
    QVERIFY(other.receive(&aaaa, kLoadedMs));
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
    // The answer's TTL is one second: from the cache within that second (if
    // this machine gets the second question out in time), asked anew after.
    constexpr qint64 kTtlMs = 1000;
    SocksUdpTestClient::DnsReply reply;
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    QVERIFY(ask(client, 0x5001, "short.example.test", &reply));
    QVERIFY(ask(client, 0x5002, "short.example.test", &reply));
    if (sinceAsked.elapsed() < kTtlMs)
        QCOMPARE(responderQueries("short.example.test"), 1);
    const auto askedAnew = [&] {
        SocksUdpTestClient::DnsReply fresh;
        return ask(client, 0x5003, "short.example.test", &fresh) && fresh.addresses == reply.addresses
            && responderQueries("short.example.test") == 2;
    };
    QTRY_VERIFY_WITH_TIMEOUT(askedAnew(), kLoadedMs);
    QVERIFY2(sinceAsked.elapsed() >= kTtlMs, "the answer left the cache before its TTL");
    QCOMPARE(reply.addresses, QList<QHostAddress>{QHostAddress("198.51.100.12")});
}

void TstUdpRelayIntegration::retryAfterLostAnswerGoesThrough()
{
    // The responder ignores the first question for this name.
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));
    SocksUdpTestClient::DnsReply reply;
    QElapsedTimer sinceAsked;
    sinceAsked.start();
    QVERIFY(!ask(client, 0x6001, "lost.example.test", &reply, 500));
    QTRY_COMPARE_WITH_TIMEOUT(responderQueries("lost.example.test"), 1, kLoadedMs);
    // While the question is pending the same id is not asked again...
    QVERIFY(!ask(client, 0x6001, "lost.example.test", &reply, 300));
    // (a question the node answers, after the retry on the same way: once
    // its answer is in, the retry has reached the responder or never will)
    SocksUdpTestClient::DnsReply marker;
    QVERIFY(ask(client, 0x60ff, "fail.example.test", &marker));
    if (sinceAsked.elapsed() < kPendingMs)
        QCOMPARE(responderQueries("lost.example.test"), 1);
    // ...but a retry after the pending time goes out and is answered; until
    // then the retries are held back.
    QElapsedTimer t;
    t.start();
    bool answered = false;
    while (!answered && t.elapsed() < kLoadedMs)
        answered = ask(client, 0x6001, "lost.example.test", &reply, 500);
    QVERIFY(answered);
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
    const quint16 stream = udpStreamPort();
    QVERIFY(tcpHeld(stream, kNode, kNodePort));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "!close"));
    // The relay lets its end of the stream go.
    QTRY_VERIFY_WITH_TIMEOUT(!tcpHeld(stream, kNode, kNodePort), kLoadedMs);
    QVERIFY(ask(client, 0x6101, "reset.example.test", &reply));
    QCOMPARE(reply.addresses, QList<QHostAddress>{QHostAddress("198.51.100.15")});
    QCOMPARE(responderQueries("reset.example.test"), 2);
}

void TstUdpRelayIntegration::largeFramesDoNotStopTheRelay()
{
    // A TCP session that stands before and after.
    QTcpSocket tcp;
    tcp.connectToHost(kLoopback, m_socksPort);
    QVERIFY(tcp.waitForConnected(kLoadedMs));
    tcp.write(QByteArray::fromHex("050100") + QByteArray::fromHex("05010001c00002070007"));
    QVERIFY(tcp.waitForReadyRead(kLoadedMs));
    while (tcp.bytesAvailable() < 12 && tcp.waitForReadyRead(kLoadedMs)) {}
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
    QVERIFY(client.receive(&big, kLoadedMs));
    QCOMPARE(big.header.size() + big.data.size(), 65507);
    QCOMPARE(big.data, QByteArray(65507 - 10, 'o'));

    tcp.write("still there");
    QByteArray echoed;
    while (echoed.size() < 11 && tcp.waitForReadyRead(kLoadedMs))
        echoed += tcp.readAll();
    QCOMPARE(echoed, QByteArray("still there"));
    // And UDP goes on over the same stream.
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "after"));
    SocksUdpTestClient::Reply after;
    QVERIFY(client.receive(&after, kLoadedMs));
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
    QVERIFY(client.receive(&r, kLoadedMs));
    const int streams = openStreams();
    QVERIFY(streams >= 1);
    const quint16 stream = udpStreamPort();
    QVERIFY(tcpHeld(stream, kNode, kNodePort));

    QVERIFY(client.sendTo(kEchoDest, kEchoPort, command));
    QTRY_VERIFY_WITH_TIMEOUT(!tcpHeld(stream, kNode, kNodePort), kLoadedMs);

    // The next datagrams open a new stream and wait for it; nothing of the
    // old stream comes before them.
    QList<QByteArray> sent;
    for (int i = 0; i < 5; ++i) {
        sent << "queued " + QByteArray::number(i);
        QVERIFY(client.sendTo(kEchoDest, kEchoPort, sent.last()));
    }
    QList<QByteArray> got;
    while (got.size() < sent.size() && client.receive(&r, kLoadedMs))
        got << r.data;
    QCOMPARE(got, sent);
    QCOMPARE(openStreams(), streams + 1);
}

void TstUdpRelayIntegration::framesSplitAcrossWritesArriveOnce()
{
    // A node that writes every frame in two parts, 20 ms apart.
    QString error = startNode(&m_splitNode, kNodePort + 1, {"--opt", "udp-split=1"});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = startRelay(&m_splitRelay, 1091, kNodePort + 1);
    QVERIFY2(error.isEmpty(), qPrintable(error));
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
    while (got.size() < sent.size() && client.receive(&r, kLoadedMs))
        got << r.data;
    QCOMPARE(got, sent);
    // No second copy: the next datagram is the echo of one sent now.
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "marker"));
    QVERIFY(client.receive(&r, kLoadedMs));
    QCOMPARE(r.data, QByteArray("marker"));
    SocksUdpTestClient::DnsReply reply;
    QVERIFY(ask(client, 0x7101, "www.example.test", &reply));
    QCOMPARE(reply.addresses.size(), 2);
}

void TstUdpRelayIntegration::datagramsFromUnassociatedSourcesDropped()
{
    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, m_socksPort));

    // Another local address with no UDP ASSOCIATE of its own, then the
    // member: the relay reads them in that order, and the node answers the
    // member.
    const QHostAddress strangerAddress("127.0.0.9");
    QUdpSocket stranger;
    QVERIFY(stranger.bind(strangerAddress, 0));
    stranger.writeDatagram(SocksUdpTestClient::header(kEchoDest, kEchoPort) + "stranger", kLoopback, m_socksPort);
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "member"));
    SocksUdpTestClient::Reply r;
    QVERIFY(client.receive(&r, kLoadedMs));
    QCOMPARE(r.data, QByteArray("member"));
    QVERIFY(nodeFramesFrom(kLoopback) > 0);
    QCOMPARE(nodeFramesFrom(strangerAddress), 0);
    QVERIFY(!stranger.hasPendingDatagrams());

    // Once its control connection ends, so does the association.
    const QHostAddress leaverAddress("127.0.0.10");
    SocksUdpTestClient leaver;
    QVERIFY(leaver.associate(kLoopback, m_socksPort, leaverAddress));
    QVERIFY(leaver.sendTo(kEchoDest, kEchoPort, "while associated"));
    QVERIFY(leaver.receive(&r, kLoadedMs));
    QCOMPARE(r.data, QByteArray("while associated"));
    QCOMPARE(nodeFramesFrom(leaverAddress), 1);
    QVERIFY(tcpHeld(m_socksPort, leaverAddress));
    leaver.closeControl();
    // The relay closes its end of the control connection as it ends the
    // association.
    QTRY_VERIFY_WITH_TIMEOUT(!tcpHeld(m_socksPort, leaverAddress), kLoadedMs);
    QVERIFY(leaver.sendTo(kEchoDest, kEchoPort, "after leaving"));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "marker"));
    QVERIFY(client.receive(&r, kLoadedMs));
    QCOMPARE(r.data, QByteArray("marker"));
    QCOMPARE(nodeFramesFrom(leaverAddress), 1);
    QVERIFY(!leaver.receive(&r, 0));
}

void TstUdpRelayIntegration::udpPortTakenTcpStillRelays()
{
    const quint16 port = 1090;
    QUdpSocket squatter;
    QVERIFY(squatter.bind(kLoopback, port, QUdpSocket::DontShareAddress));
    const QString error = startRelay(&m_squattedRelay, port);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(tcpEchoThrough(port, "tcp works"));

    SocksUdpTestClient client;
    QVERIFY(client.associate(kLoopback, port));
    QVERIFY(client.sendTo(kEchoDest, kEchoPort, "to nowhere"));
    // The datagram went to the program that holds the port, not to the node.
    QVERIFY(squatter.hasPendingDatagrams() || squatter.waitForReadyRead(kLoadedMs));
    SocksUdpTestClient::Reply r;
    QVERIFY(!client.receive(&r, 0));
}

QTEST_GUILESS_MAIN(TstUdpRelayIntegration)
#include "tst_udprelay_integration.moc"
