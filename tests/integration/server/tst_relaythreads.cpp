// The relay on all its threads, in process, against the fake nodes: many
// concurrent transfers with a UDP association beside them, the idle sweep
// on every session thread, and the node streams opened ahead of time (their
// bound, TLS session resumption, a node that restarts); what the sessions
// need is fixed once the relay listens.
#include <QtTest>

#include "fakes/node/launcher/fakenodeprocess.h"
#include "server/socksserver.h"
#include "support/server/idlesweep.h"
#include "socks/nodestream.h"

#include <QCryptographicHash>
#include <QNetworkDatagram>
#include <QProcess>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

const QString kTokenHex = QStringLiteral("00112233445566778899aabbccddeeff");
const QHostAddress kNode(QStringLiteral("127.0.0.2"));
const QHostAddress kOtherNode(QStringLiteral("127.0.0.3"));
constexpr quint16 kEchoPort = 7101;
constexpr quint16 kListenPort = 1080;
constexpr int kTransfers = 1000;
constexpr int kTransferBytes = 32 * 1024;
const QByteArray kConnectEcho = QByteArray::fromHex("050100" "050100017f0000011bbd"); // 127.0.0.1:7101
const QByteArray kReplies = QByteArray::fromHex("0500" "05000001000000001010");
// What a loaded machine meets: a relay whose worker threads are still
// starting, first TLS handshakes, all under AddressSanitizer with every core
// busy. Waits end as soon as their condition holds.
constexpr int kLoadedMs = 60000;
// A thousand transfers through TLS on such a machine.
constexpr int kAllTransfersMs = 10 * kLoadedMs;

QByteArray pattern(int size, quint32 seed)
{
    QByteArray b(size, Qt::Uninitialized);
    quint32 x = seed * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 24);
    }
    return b;
}

// Drops the connection with a reset: a client's orderly end alone leaves its
// session waiting for an answer from the destination, which an echo never
// gives.
void reset(QTcpSocket &s)
{
    const linger now{1, 0};
    ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    s.abort();
}

// One CONNECT to the echo destination: greeting, request and payload in one
// write; done when the whole echo has come back, checked by its hash.
class Transfer : public QObject
{
public:
    Transfer(quint16 port, QByteArray payload) : m_payload(std::move(payload))
    {
        m_expected = QCryptographicHash::hash(m_payload, QCryptographicHash::Sha256);
        connect(&m_socket, &QTcpSocket::connected, this, [this] { m_socket.write(kConnectEcho + m_payload); });
        connect(&m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
        // A connection that ends before the whole echo is back has failed.
        connect(&m_socket, &QAbstractSocket::errorOccurred, this, [this] { fail(); });
        m_socket.connectToHost(QHostAddress::LocalHost, port);
    }
    bool done() const { return m_done; }
    bool ok() const { return m_ok; }
    QString failure() const { return m_failure; }

private:
    void fail()
    {
        if (m_done)
            return;
        m_done = true;
        m_failure = QStringLiteral("%1 after %2 of %3 bytes back")
                        .arg(m_socket.errorString())
                        .arg(m_got.size())
                        .arg(kReplies.size() + m_payload.size());
    }

    void onReadyRead()
    {
        if (m_done)
            return;
        m_got += m_socket.readAll();
        if (m_got.size() < kReplies.size() + m_payload.size())
            return;
        m_done = true;
        m_ok = m_got.startsWith(kReplies) && m_got.size() == kReplies.size() + m_payload.size()
            && QCryptographicHash::hash(m_got.mid(kReplies.size()), QCryptographicHash::Sha256) == m_expected;
        reset(m_socket);
    }

    QTcpSocket m_socket;
    QByteArray m_payload;
    QByteArray m_expected;
    QByteArray m_got;
    bool m_done = false;
    bool m_ok = false;
    QString m_failure;
};

// A CONNECT to the echo destination through the relay at port; true when the
// bytes come back.
bool echoes(quint16 port, const QByteArray &data)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(kLoadedMs))
        return false;
    s.write(kConnectEcho + data);
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < kReplies.size() + data.size() && t.elapsed() < kLoadedMs) {
        if (s.bytesAvailable() == 0)
            s.waitForReadyRead(50);
        got += s.readAll();
    }
    return got == kReplies + data;
}

int opens(const FakeNodeProcess &node)
{
    int n = 0;
    for (const QJsonObject &o : node.log(QStringLiteral("open")))
        n += o.value(QStringLiteral("identity")) == QLatin1String("ok");
    return n;
}

} // namespace

class TestRelayThreads : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void concurrentTransfersOnEveryThread();
    void idleSweepOnEveryThread();
    void readyStreamsResumeTlsSessions();
    void nodeRestartDropsReadyStreams();
    void workersWithReadyStreamsAccept();
    void settingsFixedOnceListening();

private:
    void inRelay(const std::function<void()> &f);
    // A server of its own on port, relaying to node:nodePort, with the
    // test's clock when one is given.
    SocksServer *startServer(quint16 port, const QHostAddress &node, quint16 nodePort,
                             SocksTcpSession::Clock clock = {});
    void stopServer(SocksServer *server);
    QStringList nodeArgs(const QHostAddress &listen, quint16 port) const;
    // Watches every server's node streams until the test ends.
    void watchBound(SocksServer *server);

    QTemporaryDir m_dir;
    QProcess m_echo;
    FakeNodeProcess m_node;
    QThread m_thread;
    QObject *m_context = nullptr;
    SocksServer *m_server = nullptr;
    std::atomic<qint64> m_now{1'800'000'000};
    QTimer m_boundWatch;
    QList<SocksServer *> m_watched;
    int m_mostOutstanding = 0;
};

void TestRelayThreads::inRelay(const std::function<void()> &f)
{
    QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
}

QStringList TestRelayThreads::nodeArgs(const QHostAddress &listen, quint16 port) const
{
    return {"--listen", listen.toString() + ':' + QString::number(port),
            "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
            "--user", "52013", "--account", "1", "--token", kTokenHex,
            "--dest", QStringLiteral("127.0.0.1:%1=127.0.0.1:%1").arg(kEchoPort)};
}

SocksServer *TestRelayThreads::startServer(quint16 port, const QHostAddress &node, quint16 nodePort,
                                           SocksTcpSession::Clock clock)
{
    SocksServer *server = nullptr;
    inRelay([&] {
        server = new SocksServer;
        server->setAuth(1, 52013, QByteArray::fromHex(kTokenHex.toLatin1()));
        server->setRemote(node, nodePort);
        if (clock)
            server->setClock(clock);
        if (!server->startListening(port)) {
            delete server;
            server = nullptr;
        }
    });
    if (server)
        watchBound(server);
    return server;
}

void TestRelayThreads::stopServer(SocksServer *server)
{
    m_watched.removeAll(server);
    inRelay([&] { delete server; });
}

void TestRelayThreads::watchBound(SocksServer *server)
{
    m_watched.append(server);
    if (!m_boundWatch.isActive())
        m_boundWatch.start();
}

void TestRelayThreads::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    // A thousand connections each way, here and in the fake peers.
    rlimit files{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    QVERIFY2(files.rlim_cur >= 4 * kTransfers, "the open-file limit is too low for this test");

    QVERIFY(m_dir.isValid());
    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {kNode.toString(), kOtherNode.toString()});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));
    QVERIFY(NodeStream::addTrustedCaFile(m_dir.filePath("ca.pem")));

    m_echo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_echo.start(qEnvironmentVariable("VEXALO_BUILD_DIR") + "/tests/fakes/echo/fake-echo",
                 {"--tcp", QStringLiteral("127.0.0.1:%1").arg(kEchoPort), "--udp",
                  QStringLiteral("127.0.0.1:%1").arg(kEchoPort + 1)});
    QVERIFY(m_echo.waitForStarted(kLoadedMs));
    QByteArray out;
    while (!out.contains("ready") && m_echo.waitForReadyRead(kLoadedMs))
        out += m_echo.readAllStandardOutput();
    QVERIFY(out.contains("ready"));

    QStringList args = nodeArgs(kNode, 0);
    args << "--dest" << QStringLiteral("127.0.0.1:%1=127.0.0.1:%1").arg(kEchoPort + 1);
    const QString error = m_node.startWithArgs(args);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    m_boundWatch.setInterval(1);
    connect(&m_boundWatch, &QTimer::timeout, this, [this] {
        for (SocksServer *s : qAsConst(m_watched))
            m_mostOutstanding = qMax(m_mostOutstanding, qMax(s->nodeStreamsOutstanding(), s->nodeStreamsReady()));
    });

    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    m_server = startServer(kListenPort, kNode, m_node.port(), [this] { return m_now.load(); });
    QVERIFY(m_server);
    QVERIFY(m_server->workerCount() >= 1);
}

void TestRelayThreads::cleanupTestCase()
{
    if (m_server)
        stopServer(m_server);
    inRelay([this] { delete m_context; });
    m_thread.quit();
    m_thread.wait();
    m_node.stop();
    m_echo.kill();
    m_echo.waitForFinished(kLoadedMs);
    // The node streams opened ahead of time never went beyond their bound,
    // and the tests did fill them.
    QVERIFY2(m_mostOutstanding <= SocksServer::kReadyStreamLimit, qPrintable(QString::number(m_mostOutstanding)));
    QCOMPARE(m_mostOutstanding, SocksServer::kReadyStreamLimit);
}

void TestRelayThreads::concurrentTransfersOnEveryThread()
{
    // A UDP association beside the transfers: its datagrams go to the UDP
    // echo through the node and come back while the transfers run.
    QTcpSocket control;
    control.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(control.waitForConnected(kLoadedMs));
    control.write(QByteArray::fromHex("050100" "05030001000000000000"));
    QByteArray reply;
    QTRY_VERIFY_WITH_TIMEOUT((reply += control.readAll()).size() >= 12, kLoadedMs);
    QCOMPARE(reply.toHex(), QByteArray("0500" "050000017f0000010438"));
    QUdpSocket udp;
    QVERIFY(udp.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray udpHeader = QByteArray::fromHex("000000017f000001") + QByteArray::fromHex("1bbe"); // 7102
    int udpSent = 0;
    QSet<QByteArray> udpPending;
    int udpBack = 0;
    bool udpWrong = false;
    QTimer udpTick;
    connect(&udpTick, &QTimer::timeout, this, [&] {
        const QByteArray data = "datagram " + QByteArray::number(udpSent++);
        udpPending.insert(data);
        udp.writeDatagram(udpHeader + data, QHostAddress::LocalHost, kListenPort);
    });
    connect(&udp, &QUdpSocket::readyRead, this, [&] {
        while (udp.hasPendingDatagrams()) {
            const QByteArray d = udp.receiveDatagram().data();
            // 00 00, FRAG, ATYP 1, the echo's address and port, the data
            if (!d.startsWith(QByteArray::fromHex("000000017f0000011bbe")) || !udpPending.remove(d.mid(10)))
                udpWrong = true;
            else
                ++udpBack;
        }
    });
    udpTick.start(5);

    std::vector<std::unique_ptr<Transfer>> transfers;
    for (int i = 0; i < kTransfers; ++i)
        transfers.push_back(std::make_unique<Transfer>(kListenPort, pattern(kTransferBytes, quint32(i))));
    QVector<int> busiest(m_server->workerCount(), 0);
    const auto allDone = [&] {
        const QVector<int> now = m_server->sessionsPerWorker();
        for (int w = 0; w < now.size(); ++w)
            busiest[w] = qMax(busiest[w], now[w]);
        return std::all_of(transfers.begin(), transfers.end(), [](const auto &t) { return t->done(); });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allDone(), kAllTransfersMs);
    const int udpAtEnd = udpBack;
    QTRY_VERIFY_WITH_TIMEOUT(udpBack > udpAtEnd, kLoadedMs); // still flowing
    udpTick.stop();

    for (const auto &t : transfers)
        QVERIFY2(t->ok(), qPrintable(t->failure().isEmpty() ? QStringLiteral("wrong bytes back") : t->failure()));
    QVERIFY(udpBack > 0);
    QVERIFY(!udpWrong);
    // Every session thread carried its share.
    for (int w = 0; w < busiest.size(); ++w)
        QVERIFY2(busiest[w] > 0, qPrintable(QStringLiteral("worker %1 never had a session").arg(w)));
    transfers.clear();
    control.abort();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, kLoadedMs);
}

void TestRelayThreads::idleSweepOnEveryThread()
{
    // Three silent connections per thread: sessions go to the least busy
    // thread, so every thread holds some.
    const int count = 3 * m_server->workerCount();
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, kListenPort);
        QVERIFY(silent.back()->waitForConnected(kLoadedMs));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openSessionCount(), count, kLoadedMs);
    for (int perWorker : m_server->sessionsPerWorker())
        QCOMPARE(perWorker, 3);
    // One that talks stays.
    QTcpSocket talking;
    talking.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(talking.waitForConnected(kLoadedMs));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->openSessionCount(), count + 1, kLoadedMs);

    m_now += 181;
    talking.write(QByteArray::fromHex("050100"));
    QTRY_COMPARE_WITH_TIMEOUT(talking.bytesAvailable(), qint64(2), kLoadedMs);
    QVERIFY(sweepEveryWorker(*m_server, kLoadedMs));
    for (const auto &s : silent)
        QTRY_COMPARE_WITH_TIMEOUT(s->state(), QAbstractSocket::UnconnectedState, kLoadedMs);
    QCOMPARE(talking.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(m_server->openSessionCount(), 1);
    talking.abort();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->sessionCount(), 0, kLoadedMs);
}

void TestRelayThreads::readyStreamsResumeTlsSessions()
{
    FakeNodeProcess fast;
    const QString error = fast.startWithArgs(nodeArgs(kNode, 0), FakeNodeProcess::fastNode());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    SocksServer *server = startServer(kListenPort + 1, kNode, fast.port());
    QVERIFY(server);
    auto stop = qScopeGuard([&] { stopServer(server); });
    // Streams are opened ahead of time, up to the bound.
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);
    for (int i = 0; i < 12; ++i)
        QVERIFY(echoes(kListenPort + 1, "resumed " + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(opens(fast), 12, kLoadedMs);
    int resumed = 0;
    for (const QJsonObject &o : fast.log(QStringLiteral("open")))
        resumed += o.value(QStringLiteral("resumed")).toBool();
    // The first streams had no ticket yet; later ones resume.
    QVERIFY2(resumed > 0, qPrintable(QString::number(resumed)));
}

void TestRelayThreads::nodeRestartDropsReadyStreams()
{
    FakeNodeProcess node;
    QString error = node.startWithArgs(nodeArgs(kOtherNode, 0));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const quint16 port = node.port();
    SocksServer *server = startServer(kListenPort + 2, kOtherNode, port);
    QVERIFY(server);
    auto stop = qScopeGuard([&] { stopServer(server); });
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);

    // Gone and back on the same port before the relay has looked: the
    // streams it holds lead nowhere, and the next CONNECT must not use them.
    node.stop();
    error = node.startWithArgs(nodeArgs(kOtherNode, port));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(echoes(kListenPort + 2, "after the restart"));
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 1, kLoadedMs);
    // The pool fills up again, from the new node.
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);
    QVERIFY(echoes(kListenPort + 2, "from the pool"));
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 2, kLoadedMs);
}

void TestRelayThreads::workersWithReadyStreamsAccept()
{
    FakeNodeProcess node;
    const QString error = node.startWithArgs(nodeArgs(kNode, 0));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const quint16 port = kListenPort + 4;
    SocksServer *server = startServer(port, kNode, node.port());
    QVERIFY(server);
    auto stop = qScopeGuard([&] { stopServer(server); });
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);
    QTRY_VERIFY_WITH_TIMEOUT(server->acceptingWorkers() > 0 && !server->acceptsOnOwnThread(), kLoadedMs);

    // A worker holding a ready stream takes the connection itself.
    QVERIFY(echoes(port, "straight to a worker"));
    QCOMPARE(server->acceptedByWorkers(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 1, kLoadedMs);
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);

    // Connections that never ask for anything hold every ready stream in
    // reserve (only a session still waiting for its request does): no
    // worker accepts any more, and the next connection is the listening
    // thread's to hand over.
    std::vector<std::unique_ptr<QTcpSocket>> silent;
    for (int i = 0; i < SocksServer::kReadyStreamLimit; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(silent.back()->waitForConnected(kLoadedMs));
    }
    QTRY_VERIFY_WITH_TIMEOUT(server->acceptingWorkers() == 0 && server->acceptsOnOwnThread(), kLoadedMs);
    const int byWorkers = server->acceptedByWorkers();
    for (int i = 0; i < 3; ++i)
        QVERIFY(echoes(port, "through the listening thread " + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 4, kLoadedMs);

    // Once they are gone, the workers accept again.
    silent.clear();
    QTRY_VERIFY_WITH_TIMEOUT(server->acceptingWorkers() > 0 && !server->acceptsOnOwnThread(), kLoadedMs);
    QVERIFY(echoes(port, "a worker again"));
    QVERIFY(server->acceptedByWorkers() > byWorkers);
}

void TestRelayThreads::settingsFixedOnceListening()
{
    FakeNodeProcess node, otherNode;
    QString error = node.startWithArgs(nodeArgs(kNode, 0));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    error = otherNode.startWithArgs(nodeArgs(kOtherNode, 0));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    SocksServer *server = startServer(kListenPort + 3, kNode, node.port());
    QVERIFY(server);
    auto stop = qScopeGuard([&] { stopServer(server); });
    QVERIFY(echoes(kListenPort + 3, "before"));
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 1, kLoadedMs);
    QTRY_COMPARE_WITH_TIMEOUT(server->nodeStreamsReady(), SocksServer::kReadyStreamLimit, kLoadedMs);

    // The session threads hold what they were started with: a change now
    // is refused, not read half-way by one of them.
    bool remote = true, auth = true, clock = true, idle = true;
    inRelay([&] {
        remote = server->setRemote(kOtherNode, otherNode.port());
        auth = server->setAuth(1, 4711, QByteArray(16, 'x'));
        clock = server->setClock([] { return qint64(0); });
        idle = server->setIdleLimit(1);
    });
    QVERIFY(!remote);
    QVERIFY(!auth);
    QVERIFY(!clock);
    QVERIFY(!idle);

    // Streams still go to the first node with the first identity (the node
    // counts only streams whose preamble carries it).
    for (int i = 0; i < 8; ++i)
        QVERIFY(echoes(kListenPort + 3, "still to the first node " + QByteArray::number(i)));
    QTRY_COMPARE_WITH_TIMEOUT(opens(node), 9, kLoadedMs);
    QCOMPARE(node.log(QStringLiteral("open")).size(), 9);
    QVERIFY(otherNode.log(QStringLiteral("open")).isEmpty());
}

QTEST_GUILESS_MAIN(TestRelayThreads)
#include "tst_relaythreads.moc"
