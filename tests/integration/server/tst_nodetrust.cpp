// One trust rule for every stream toward a node: the same certificates, put
// before the TCP relay, the UDP relay, the node probe and the direct channel,
// get the same verdict from each, and a refused node never sees one byte of
// a preamble. The relay's ready streams and kept TLS sessions change nothing
// about it. The node here is mostly the test's own: a TLS server that
// records what each connection carries, or, where it must speak at the
// test's moment, one on a thread of its own; where TLS sessions must resume,
// the benchmark's node (one TLS context for all its connections).
#include <QtTest>

#include "fakes/node/launcher/fakenodeprocess.h"
#include "net/directdatatunnel.h"
#include "net/nodedetect.h"
#include "server/socksserver.h"
#include "socks/hextobytes.h"
#include "socks/nodestream.h"
#include "socks/nodestreampool.h"
#include "socks/readynodestreams.h"
#include "socks/socksudpserver.h"
#include "socks/udpassociations.h"
#include "speakingnode.h"

#include <QPointer>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <chrono>
#include <memory>
#include <thread>

#include <sys/ioctl.h>

namespace {

const QHostAddress kNode(QStringLiteral("127.0.0.2"));
const QString kTokenHex = QStringLiteral("00112233445566778899aabbccddeeff");
constexpr int kUserId = 7;
constexpr int kAccountValue = 1;
constexpr int kIdentityBytes = 24;
// A loaded machine under AddressSanitizer; waits end once their condition
// holds.
constexpr int kLoadedMs = 60000;

// A TLS node that serves one certificate and keeps, per connection, what
// arrived after the handshake and whether the connection has ended. With
// speakFirst set it talks on every stream it accepts right after the
// handshake: a byte of data, or its close_notify (and the end of the
// connection).
class TrustNode : public QTcpServer
{
public:
    enum class SpeakFirst { No, Data, CloseNotify };

    struct Stream
    {
        QByteArray received;
        bool speaksFirst = false; // accepted while the node spoke first
        bool spokeFirst = false;
        bool ended = false;
    };

    bool start(const QString &certFile, const QString &keyFile)
    {
        if (!setCertificate(certFile, keyFile))
            return false;
        return listen(kNode, 0);
    }

    bool setCertificate(const QString &certFile, const QString &keyFile)
    {
        QFile cf(certFile), kf(keyFile);
        if (!cf.open(QIODevice::ReadOnly) || !kf.open(QIODevice::ReadOnly))
            return false;
        const QList<QSslCertificate> chain = QSslCertificate::fromData(cf.readAll(), QSsl::Pem);
        const QSslKey key(kf.readAll(), QSsl::Ec, QSsl::Pem);
        if (chain.isEmpty() || key.isNull())
            return false;
        m_tls = QSslConfiguration::defaultConfiguration();
        m_tls.setLocalCertificateChain(chain);
        m_tls.setPrivateKey(key);
        m_tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        m_tls.setProtocol(QSsl::TlsV1_2OrLater);
        return true;
    }

    void setSpeakFirst(SpeakFirst how) { m_speakFirst = how; }

    // Ends every connection at once.
    void abortAll()
    {
        for (QSslSocket *s : qAsConst(m_sockets)) {
            if (s)
                s->abort();
        }
    }

    int streamCount() const { return m_streams.size(); }
    const Stream &stream(int i) const { return *m_streams.at(i); }
    qint64 bytesReceived() const
    {
        qint64 n = 0;
        for (const auto &s : m_streams)
            n += s->received.size();
        return n;
    }
    // A stream that carries at least that many bytes.
    bool someStreamCarries(int bytes) const
    {
        for (const auto &s : m_streams) {
            if (s->received.size() >= bytes)
                return true;
        }
        return false;
    }
    bool allEnded() const
    {
        for (const auto &s : m_streams) {
            if (!s->ended)
                return false;
        }
        return !m_streams.empty();
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *s = new QSslSocket(this);
        if (!s->setSocketDescriptor(descriptor)) {
            delete s;
            return;
        }
        m_streams.push_back(std::make_shared<Stream>());
        m_sockets.append(s);
        const std::shared_ptr<Stream> record = m_streams.back();
        const SpeakFirst speak = m_speakFirst;
        record->speaksFirst = speak != SpeakFirst::No;
        s->setSslConfiguration(m_tls);
        connect(s, &QSslSocket::encrypted, s, [s, record, speak] {
            if (speak == SpeakFirst::No)
                return;
            record->spokeFirst = true;
            if (speak == SpeakFirst::Data) {
                s->write("x");
                s->flush();
            } else {
                s->disconnectFromHost();
            }
        });
        connect(s, &QIODevice::readyRead, s, [s, record] { record->received += s->readAll(); });
        connect(s, &QAbstractSocket::disconnected, s, [s, record] {
            record->ended = true;
            s->deleteLater();
        });
        connect(s, &QAbstractSocket::errorOccurred, s, [s, record] {
            if (s->state() == QAbstractSocket::UnconnectedState)
                record->ended = true;
        });
        s->startServerEncryption();
    }

private:
    QSslConfiguration m_tls;
    SpeakFirst m_speakFirst = SpeakFirst::No;
    std::vector<std::shared_ptr<Stream>> m_streams;
    QList<QPointer<QSslSocket>> m_sockets;
};

enum class User { TcpRelay, UdpRelay, Probe, DirectChannel };

const char *userName(User u)
{
    switch (u) {
    case User::TcpRelay:
        return "tcp relay";
    case User::UdpRelay:
        return "udp relay";
    case User::Probe:
        return "probe";
    case User::DirectChannel:
        return "direct channel";
    }
    return "";
}

NodeIdentity identity()
{
    NodeIdentity id;
    id.userId = kUserId;
    id.accountValue = kAccountValue;
    id.token = hexToBytes(kTokenHex);
    return id;
}

std::unique_ptr<SocksServer> startRelay(quint16 nodePort)
{
    auto relay = std::make_unique<SocksServer>();
    relay->setAuth(kAccountValue, kUserId, hexToBytes(kTokenHex));
    relay->setRemote(kNode, nodePort);
    if (!relay->startListening(0))
        return nullptr;
    return relay;
}

// A SOCKS5 CONNECT through the relay; the relay answers it before the node
// is reached.
bool socksConnect(QTcpSocket &client, quint16 relayPort)
{
    client.connectToHost(QHostAddress::LocalHost, relayPort);
    if (!QTest::qWaitFor([&] { return client.state() == QAbstractSocket::ConnectedState; }, kLoadedMs))
        return false;
    client.write(QByteArray::fromHex("050100" "050100017f0000010050"));
    QByteArray reply;
    const bool answered = QTest::qWaitFor([&] {
        reply += client.readAll();
        return reply.size() >= 12;
    }, kLoadedMs);
    return answered && reply == QByteArray::fromHex("0500" "05000001000000001010");
}

// Bytes that wait in the kernel for a stream, not yet read by Qt; -1 when
// that cannot be told.
int kernelBytes(const QSslSocket *stream)
{
    int n = 0;
    if (!stream || stream->socketDescriptor() < 0 || ::ioctl(int(stream->socketDescriptor()), FIONREAD, &n) != 0)
        return -1;
    return n;
}

// A destination that takes connections and keeps them.
class HoldingDestination : public QTcpServer
{
public:
    HoldingDestination()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = nextPendingConnection())
                s->setParent(this);
        });
    }
};

} // namespace

class TestNodeTrust : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void sameVerdictForEveryUser_data();
    void sameVerdictForEveryUser();
    void readyStreamTheNodeSpokeOnIsNeverUsed_data();
    void readyStreamTheNodeSpokeOnIsNeverUsed();
    void readyStreamIsCheckedAtHandOver_data();
    void readyStreamIsCheckedAtHandOver();
    void keptSessionDoesNotSpareTheCheck_data();
    void keptSessionDoesNotSpareTheCheck();

private:
    QString cert(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".pem")); }
    QString key(const QString &name) const { return m_dir.filePath(name + QStringLiteral(".key")); }

    QTemporaryDir m_dir;
};

void TestNodeTrust::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error = FakeNodeProcess::prepare();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // ca.pem with server.pem (the node's address as an IP entry), and
    // other.pem for the same address from an unrelated CA.
    error = FakeNodeProcess::makeCa(m_dir.path(), {kNode.toString()});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QString tool = qEnvironmentVariable("VEXALO_SOURCE_DIR") + QStringLiteral("/tests/tools/make-test-ca");
    const QList<QStringList> leaves{
        {"misnamed", "vexalo test misnamed", "IP:127.0.0.9"},
        {"cnonly", kNode.toString()},
        {"dnsname", "vexalo test dnsname", "DNS:" + kNode.toString()},
    };
    for (const QStringList &leaf : leaves) {
        QProcess p;
        p.start(tool, QStringList{"--leaf", m_dir.path(), "ca"} + leaf);
        QVERIFY(p.waitForFinished(kLoadedMs));
        QVERIFY2(p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0, p.readAllStandardError().constData());
    }
    QVERIFY(NodeStream::addTrustedCaFile(cert("ca")));
}

void TestNodeTrust::sameVerdictForEveryUser_data()
{
    QTest::addColumn<int>("user");
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<bool>("trusted");
    struct Row
    {
        const char *name;
        const char *certificate;
        bool trusted;
    };
    // How Qt matches the node's address text against a certificate: an IP
    // entry, the common name and DNS entries alike.
    const Row rows[] = {
        {"right CA and address", "server", true},
        {"foreign CA", "other", false},
        {"right CA, another address", "misnamed", false},
        {"address only in the common name", "cnonly", true},
        {"address text as a DNS name", "dnsname", true},
    };
    for (const Row &r : rows) {
        for (User u : {User::TcpRelay, User::UdpRelay, User::Probe, User::DirectChannel}) {
            QTest::addRow("%s: %s", r.name, userName(u)) << int(u) << QString::fromLatin1(r.certificate) << r.trusted;
        }
    }
}

void TestNodeTrust::sameVerdictForEveryUser()
{
    QFETCH(int, user);
    QFETCH(QString, certificate);
    QFETCH(bool, trusted);
    TrustNode node;
    QVERIFY(node.start(cert(certificate), key(certificate)));
    const quint16 port = node.serverPort();

    std::unique_ptr<SocksServer> relay;
    QTcpSocket client;
    SocksUdpServer udpRelay;
    QUdpSocket udpClient;
    NodeDetect probe;
    QSignalSpy probeReports(&probe, &NodeDetect::NodeDetectFinished);
    DirectDataTunnel channel;
    // Bytes after the handshake that make up the preamble: its identity,
    // then what each user puts after it.
    int preamble = kIdentityBytes + 1;
    switch (User(user)) {
    case User::TcpRelay:
        relay = startRelay(port);
        QVERIFY(relay);
        QVERIFY(socksConnect(client, relay->serverPort()));
        preamble = kIdentityBytes + 7;
        break;
    case User::UdpRelay:
        udpRelay.setAuth(kAccountValue, kUserId, hexToBytes(kTokenHex));
        udpRelay.setRemote(kNode, port);
        QVERIFY(udpRelay.bindRelay(0));
        udpRelay.associations()->add(QHostAddress::LocalHost);
        QVERIFY(udpClient.bind(QHostAddress(QHostAddress::LocalHost), 0));
        QCOMPARE(udpClient.writeDatagram(QByteArray::fromHex("000000017f0000010050") + "ping", QHostAddress::LocalHost,
                                         udpRelay.localPort()),
                 qint64(14));
        break;
    case User::Probe:
        probe.setTarget(kNode, port, 1);
        probe.setIdentity(identity());
        probe.startDetect(20);
        preamble = kIdentityBytes + 1 + 20;
        break;
    case User::DirectChannel:
        channel.setServer(kNode, port);
        break;
    }

    if (trusted) {
        QVERIFY2(QTest::qWaitFor([&] { return node.someStreamCarries(preamble); }, kLoadedMs),
                 qPrintable(QStringLiteral("the node got %1 bytes").arg(node.bytesReceived())));
        return;
    }
    // Refused: the stream ends right after the handshake, and the user gives
    // up on it (the relay's session ends its client's connection, the probe
    // reports an error).
    QVERIFY(QTest::qWaitFor([&] { return node.allEnded(); }, kLoadedMs));
    switch (User(user)) {
    case User::TcpRelay:
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; }, kLoadedMs));
        break;
    case User::Probe:
        QVERIFY(QTest::qWaitFor([&] { return !probeReports.isEmpty(); }, kLoadedMs));
        QVERIFY(probeReports.first().first().toByteArray() != "timeout");
        break;
    default:
        break;
    }
    QCOMPARE(node.bytesReceived(), qint64(0));
}

void TestNodeTrust::readyStreamTheNodeSpokeOnIsNeverUsed_data()
{
    QTest::addColumn<int>("speak");
    QTest::newRow("data") << int(TrustNode::SpeakFirst::Data);
    QTest::newRow("close_notify") << int(TrustNode::SpeakFirst::CloseNotify);
}

// The relay opens node streams ahead of CONNECTs. One on which the node has
// spoken, or that it has ended, is never handed to a session: the session's
// preamble goes out on another stream, and the node never gets a byte on
// the ones it spoke on.
void TestNodeTrust::readyStreamTheNodeSpokeOnIsNeverUsed()
{
    QFETCH(int, speak);
    TrustNode node;
    QVERIFY(node.start(cert("server"), key("server")));
    node.setSpeakFirst(TrustNode::SpeakFirst(speak));
    const auto relay = startRelay(node.serverPort());
    QVERIFY(relay);
    // The relay has opened its ready streams, the node has spoken on each,
    // and every one of them has ended: the relay has let them go.
    QVERIFY(QTest::qWaitFor([&] { return node.streamCount() >= SocksServer::kReadyStreamLimit; }, kLoadedMs));
    node.setSpeakFirst(TrustNode::SpeakFirst::No);
    const auto spokenOnEnded = [&] {
        for (int i = 0; i < node.streamCount(); ++i) {
            const TrustNode::Stream &s = node.stream(i);
            if (s.speaksFirst && !(s.spokeFirst && s.ended))
                return false;
        }
        return true;
    };
    QVERIFY(QTest::qWaitFor(spokenOnEnded, kLoadedMs));

    QTcpSocket client;
    QVERIFY(socksConnect(client, relay->serverPort()));
    QVERIFY2(QTest::qWaitFor([&] { return node.someStreamCarries(kIdentityBytes + 7); }, kLoadedMs),
             qPrintable(QStringLiteral("the node got %1 bytes").arg(node.bytesReceived())));
    int spokenOn = 0;
    for (int i = 0; i < node.streamCount(); ++i) {
        if (node.stream(i).spokeFirst) {
            ++spokenOn;
            QCOMPARE(node.stream(i).received.size(), 0);
        }
    }
    QVERIFY(spokenOn >= SocksServer::kReadyStreamLimit);
}

void TestNodeTrust::readyStreamIsCheckedAtHandOver_data()
{
    QTest::addColumn<int>("speech"); // SpeakingNode::Speech, or -1: the node stays silent
    QTest::newRow("silent node") << -1;
    QTest::newRow("data") << int(SpeakingNode::Speech::Data);
    QTest::newRow("close_notify") << int(SpeakingNode::Speech::CloseNotify);
    QTest::newRow("a session ticket after the handshake") << int(SpeakingNode::Speech::Ticket);
}

// What the node sends in the same turn of the loop as the CONNECT that takes
// its stream is still in the kernel, unseen by Qt: data, or a close_notify
// without the end of the TCP connection. Such a stream is not handed over
// either. The test's own thread holds the ready stream and does not turn its
// loop between the node's words and the hand-over.
void TestNodeTrust::readyStreamIsCheckedAtHandOver()
{
    QFETCH(int, speech);
    SpeakingNode node;
    const QString error = node.start(kNode, cert("server"), key("server"));
    QVERIFY2(error.isEmpty(), qPrintable(error));

    NodeStreamPool pool(1);
    const QAtomicInt sessions;
    ReadyNodeStreams holder(&sessions, 1);
    holder.setPool(&pool);
    pool.addHolder(&holder);
    holder.setNode(kNode, node.port());
    pool.setNode(kNode, node.port());
    // The stream is ready, and what came after the handshake (session
    // tickets) has been read.
    QSslSocket *stream = nullptr;
    QVERIFY(QTest::qWaitFor([&] {
        const QList<QSslSocket *> held = holder.findChildren<QSslSocket *>(QString(), Qt::FindDirectChildrenOnly);
        stream = held.size() == 1 ? held.first() : nullptr;
        return stream && holder.readyCount() == 1 && node.handshakes() == 1 && kernelBytes(stream) == 0;
    }, kLoadedMs));

    if (speech >= 0) {
        node.speak(SpeakingNode::Speech(speech));
        QDeadlineTimer deadline(kLoadedMs);
        while (kernelBytes(stream) == 0 && !deadline.hasExpired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        QVERIFY(kernelBytes(stream) > 0);
        QCOMPARE(stream->state(), QAbstractSocket::ConnectedState);
        QCOMPARE(holder.readyCount(), 1);
    }
    QObject session;
    QSslSocket *taken = holder.take(kNode, node.port(), &session);
    // A session ticket says nothing to a session: the stream is as good as
    // a silent one, and taken at once.
    if (speech < 0 || speech == int(SpeakingNode::Speech::Ticket)) {
        QCOMPARE(taken, stream);
        return;
    }
    QVERIFY2(!taken, "a stream that the node had spoken on was handed over");
    // Once Qt has read what the node said, the stream is let go; the node
    // never got a byte on it.
    QTRY_COMPARE_WITH_TIMEOUT(holder.readyCount(), 0, kLoadedMs);
    QCOMPARE(node.bytesReceived(), qint64(0));
}

void TestNodeTrust::keptSessionDoesNotSpareTheCheck_data()
{
    QTest::addColumn<QString>("first");  // the certificate the node shows
    QTest::addColumn<QString>("second"); // after its restart at the same address and port, if any
    QTest::newRow("trusted node: streams resume their session") << "server" << "";
    QTest::newRow("node of a foreign CA") << "other" << "";
    QTest::newRow("foreign CA after a trusted session") << "server" << "other";
}

// A node that resumes TLS sessions (one TLS context for all its
// connections): the relay's streams to a trusted one resume the session they
// keep, while one whose certificate is not trusted never gets a preamble,
// neither from the start nor once it shows that certificate at an address
// and port whose session the relay keeps.
void TestNodeTrust::keptSessionDoesNotSpareTheCheck()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    NodeStream::forgetSessions();
    HoldingDestination destination;
    QVERIFY(destination.listen(QHostAddress::LocalHost, 0));
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    FakeNodeProcess node;
    const auto startNode = [&](const QString &certificate, quint16 port, const QString &log) {
        return node.startWithArgs({"--listen", QStringLiteral("%1:%2").arg(kNode.toString()).arg(port), "--cert",
                                   cert(certificate), "--key", key(certificate), "--user", QString::number(kUserId),
                                   "--account", QString::number(kAccountValue), "--token", kTokenHex, "--dest",
                                   QStringLiteral("127.0.0.1:80=127.0.0.1:%1").arg(destination.serverPort()),
                                   "--log", logs.filePath(log)},
                                  FakeNodeProcess::fastNode());
    };
    QString error = startNode(first, 0, QStringLiteral("first.log"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const quint16 port = node.port();
    const auto relay = startRelay(port);
    QVERIFY(relay);
    std::vector<std::unique_ptr<QTcpSocket>> clients;

    // CONNECTs one after the other; the ready streams opened before a session
    // was kept do not resume, those opened later do. The node logs each
    // preamble, and whether its stream resumed a session.
    const auto resumed = [&] {
        for (const QJsonObject &open : node.log(QStringLiteral("open"))) {
            if (open.value(QStringLiteral("resumed")).toBool())
                return true;
        }
        return false;
    };
    if (first == QLatin1String("server")) {
        for (int i = 1; i <= 4 * SocksServer::kReadyStreamLimit && !resumed(); ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            QVERIFY(socksConnect(*clients.back(), relay->serverPort()));
            QVERIFY2(QTest::qWaitFor([&] { return node.log(QStringLiteral("open")).size() >= i; }, kLoadedMs),
                     qPrintable(QStringLiteral("%1 preambles for %2 CONNECTs").arg(node.log("open").size()).arg(i)));
        }
        QVERIFY2(resumed(), "no stream to the trusted node resumed a session");
        for (const QJsonObject &open : node.log(QStringLiteral("open")))
            QCOMPARE(open.value(QStringLiteral("identity")).toString(), QStringLiteral("ok"));
        QVERIFY(NodeStream::hasKeptSession(kNode, port));
        if (second.isEmpty())
            return;
        // The same address and port, another certificate: streams of before,
        // ready ones included, end with the node they went to.
        error = startNode(second, port, QStringLiteral("second.log"));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(node.port(), port);
        QVERIFY(NodeStream::hasKeptSession(kNode, port));
    }

    // Refused: each CONNECT's session ends, and again and again no preamble
    // reaches the node, session kept or not.
    const auto preambles = [&] { return node.log(QStringLiteral("open")).size(); };
    for (int i = 0; i < 2 * SocksServer::kReadyStreamLimit; ++i) {
        QTcpSocket client;
        QVERIFY(socksConnect(client, relay->serverPort()));
        QVERIFY(QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState || preambles() > 0; },
                                kLoadedMs));
        QVERIFY2(preambles() == 0, "a preamble reached a node whose certificate is not trusted");
    }
    if (second.isEmpty())
        QVERIFY(!NodeStream::hasKeptSession(kNode, port));
}

QTEST_MAIN(TestNodeTrust)
#include "tst_nodetrust.moc"
