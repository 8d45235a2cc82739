// SOCKS5 sessions of the relay, in process, against the fake node: the
// handshake table, refusals, stream framing, flow to and from the node,
// node failures, the idle sweep and how the client's connection ends, with
// each way a node can end its stream: close_notify and the end of TCP at
// once (the fake node), close_notify and then a wait for the answer to it
// before the end of TCP (fastnode, as a standard TLS server ends), the end
// of TCP alone, a reset, and close_notify followed by a reset.
#include <QtTest>

#include "fakes/node/launcher/fakenodeprocess.h"
#include "server/socksserver.h"
#include "support/server/idlesweep.h"
#include "support/server/rawsockets.h"
#include "socks/nodestream.h"
#include "socks/sockstcpsession.h"

#include <QCryptographicHash>
#include <QDir>
#include <QJsonDocument>
#include <QFile>
#include <QPointer>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kTokenHex = QStringLiteral("00112233445566778899aabbccddeeff");
const QHostAddress kNode(QStringLiteral("127.0.0.2"));
constexpr quint16 kListenPort = 1080;
const QByteArray kConnectOk = QByteArray::fromHex("05000001000000001010");
// What a loaded machine meets: the first answers of a relay whose worker
// threads are still starting, a first TLS handshake, all under
// AddressSanitizer with every core busy. Waits end as soon as their
// condition holds.
constexpr int kLoadedMs = 60000;
constexpr int kBigBlob = 24 * 1024 * 1024;
constexpr int kBlob = 6 * 1024 * 1024;
// More than the kernel's buffers between relay and client take in when both
// are small, less than they and the relay together take in.
constexpr int kSmallBlob = 80 * 1024;
constexpr int kResetAfter = 1024 * 1024;
// A short answer, framed by the end of its connection.
constexpr int kShortAnswer = 1000;
// How long the waiting node waits for the answer to its close_notify: far
// beyond every limit here, so that an end that reaches a client at all was
// not the node giving up.
constexpr int kNodeEndWaitMs = 600000;
// How soon after its clients' ends a relay has let go of everything their
// sessions held, on a loaded machine (a thousand sessions' ends under the
// sanitizers with every core busy). Nothing but those ends frees them: the
// idle sweep runs on the test's clock, which stands still meanwhile.
constexpr int kLetGoMs = 60000;
// Up to five descriptors a session (the client's, the node stream's and
// its watch, the destination's two ends in this process) for a thousand
// sessions at once, and the clients' own.
constexpr rlim_t kDescriptorsForManySessions = 8192;

// Echoes every connection (dual stack).
class EchoServer : public QTcpServer
{
public:
    EchoServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [s]() { s->write(s->readAll()); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
};

// Sends a fixed body to every connection, then closes it.
class BlobServer : public QTcpServer
{
public:
    explicit BlobServer(QByteArray body) : m_body(std::move(body))
    {
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = nextPendingConnection()) {
                s->write(m_body);
                s->disconnectFromHost();
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }

private:
    QByteArray m_body;
};

// Takes in whatever its clients send; answers each (kShortAnswer bytes) and
// closes only when told.
class HeldAnswerServer : public QTcpServer
{
public:
    HeldAnswerServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this]() {
            while (QTcpSocket *s = nextPendingConnection()) {
                m_open << s;
                connect(s, &QTcpSocket::readyRead, s, [this, s]() { m_received += s->readAll().size(); });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    // On the server's thread.
    qint64 received() const { return m_received; }
    void answerAndClose()
    {
        for (const QPointer<QTcpSocket> &s : qAsConst(m_open)) {
            if (!s)
                continue;
            s->write(pattern(kShortAnswer));
            s->disconnectFromHost();
        }
        m_open.clear();
    }

private:
    QList<QPointer<QTcpSocket>> m_open;
    qint64 m_received = 0;
};

QByteArray readAtLeast(QTcpSocket &s, int n, int timeoutMs = kLoadedMs)
{
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < n && t.elapsed() < timeoutMs) {
        if (s.bytesAvailable() == 0)
            s.waitForReadyRead(50);
        got += s.read(n - got.size());
    }
    return got;
}

bool waitClosed(QTcpSocket &s, int timeoutMs = kLoadedMs)
{
    QElapsedTimer t;
    t.start();
    while (s.state() != QAbstractSocket::UnconnectedState && t.elapsed() < timeoutMs) {
        s.waitForReadyRead(20);
        s.readAll();
    }
    return s.state() == QAbstractSocket::UnconnectedState;
}

// Ends the connection with a reset, which ends its session and node stream
// at once (an orderly end would leave the session waiting for an answer that
// the echo destination never gives).
void resetConnection(QTcpSocket &s)
{
    const linger now{1, 0};
    ::setsockopt(int(s.socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
    s.abort();
}

// The relay and the destinations run on a thread of their own, so that the
// test can use blocking client calls.
struct Peers
{
    EchoServer echo;
    BlobServer blob{pattern(kBlob)};
    // More than the kernel's buffers on the way take in.
    BlobServer bigBlob{pattern(kBigBlob)};
    BlobServer smallBlob{pattern(kSmallBlob)};
    BlobServer shortAnswer{pattern(kShortAnswer)};
    HeldAnswerServer heldAnswer;
    SocksServer server;
};

// The descriptors this process holds.
int openDescriptors()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

// TCP connections of this namespace with one end at 127.0.0.2:port (the
// node's listening socket and connections in TIME-WAIT aside), by the
// state of each end (codes of /proc/net/tcp: 01 established, 08 close-wait,
// ...) and whose end it is.
struct NodeConnections
{
    int relayEnds = 0;     // open ends toward the node
    int relayCloseWait = 0; // of those, ends the node has closed and the relay has not
    int nodeEnds = 0;      // open ends at the node
    QString text() const
    {
        return QStringLiteral("%1 relay ends open (%2 in close-wait), %3 node ends open")
            .arg(relayEnds).arg(relayCloseWait).arg(nodeEnds);
    }
};

NodeConnections nodeConnections(quint16 port)
{
    NodeConnections c;
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return c;
    const QByteArray node = QByteArray("0200007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4)
            continue;
        const int state = fields.at(3).toInt(nullptr, 16);
        if (state == 0x06 || state == 0x0A) // TIME-WAIT, LISTEN
            continue;
        if (fields.at(2) == node) {
            ++c.relayEnds;
            c.relayCloseWait += state == 0x08 ? 1 : 0;
        } else if (fields.at(1) == node) {
            ++c.nodeEnds;
        }
    }
    return c;
}

// The local port of a connected socket.
quint16 localPort(int fd)
{
    sockaddr_in at{};
    socklen_t length = sizeof at;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return 0;
    return ntohs(at.sin_port);
}

// An end as /proc/net/tcp writes it: "0100007F:0438" for 127.0.0.1:1080.
QByteArray procEnd(const QHostAddress &address, quint16 port)
{
    return QByteArray::number(qToBigEndian(address.toIPv4Address()), 16).toUpper().rightJustified(8, '0') + ':'
           + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}

quint16 procPort(const QByteArray &end)
{
    return quint16(end.mid(end.indexOf(':') + 1).toUInt(nullptr, 16));
}

// Ends still open (TIME-WAIT aside) of this namespace's connections between
// the relay at 127.0.0.1:relayPort and clients at the given ports, and
// between the node at 127.0.0.2:nodePort and the given ports: both ends of
// each.
int openEndsOf(quint16 relayPort, const QSet<quint16> &clients, quint16 nodePort, const QSet<quint16> &streams)
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray relay = procEnd(QHostAddress::LocalHost, relayPort), node = procEnd(kNode, nodePort);
    int open = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4 || fields.at(3).toInt(nullptr, 16) == 0x06) // TIME-WAIT
            continue;
        const QByteArray &local = fields.at(1), &remote = fields.at(2);
        const auto between = [&](const QByteArray &fixed, const QSet<quint16> &ports) {
            return (local == fixed && ports.contains(procPort(remote)))
                   || (remote == fixed && ports.contains(procPort(local)));
        };
        open += between(relay, clients) || between(node, streams) ? 1 : 0;
    }
    return open;
}

// A connection to the relay at port on 127.0.0.1 with a small receive
// window from the start, so that the kernel does not take the answer in on
// the client's behalf; -1 when it cannot connect.
int connectWithSmallWindow(quint16 port, int receiveBuffer)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client of its own, used through its descriptor.
struct RawClient
{
    int fd = -1;
    QByteArray bytes;
    int end = 0; // 0 while open, 1 for an orderly end, else the error that ended it

    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }

    bool connectTo(quint16 port)
    {
        fd = connectWithSmallWindow(port, 16384);
        return fd >= 0;
    }

    // Takes up to max bytes, waiting up to waitMs for some; false once the
    // connection has ended.
    bool readSome(int max, int waitMs)
    {
        if (end != 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0)
            return true;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, size_t(qMin<int>(max, sizeof buf)), MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buf, int(n));
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return true;
        end = n == 0 ? 1 : errno;
        return false;
    }

    QString endText() const
    {
        return end == 0 ? QStringLiteral("still open") : end == 1 ? QStringLiteral("an orderly end")
                                                                   : QString::fromLocal8Bit(strerror(end));
    }
};

} // namespace

class TestRelaySession : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    // First: it reads what the relay holds for the one session open.
    void clientThatDoesNotReadCostsLittle();
    void handshake_data();
    void handshake();
    void dataBeforeStreamReadyArrivesInOrder();
    void slowReaderAfterNodeClosedGetsEverything_data();
    void slowReaderAfterNodeClosedGetsEverything();
    void nodeConnectionEndsWithTheNode_data();
    void nodeConnectionEndsWithTheNode();
    void clientReadsToTheEnd_data();
    void clientReadsToTheEnd();
    void manySessionsEndTogether_data();
    void manySessionsEndTogether();
    void nodeFailureClosesSessionPromptly_data();
    void nodeFailureClosesSessionPromptly();
    void idleSweep();
    void clientConnectionEnd_data();
    void clientConnectionEnd();
    void closeNotifyIsTheEndWhateverFollows();

private:
    int nodeStreams() const;
    void inPeers(const std::function<void()> &f);
    bool relayHasRead(QTcpSocket &client);
    bool relayHoldsStill(QTcpSocket &client);
    int nodeCloses(const QString &dest) const;
    // The node that ends its streams as the row's "node" column says, and
    // its port.
    FakeNodeProcess &endingNode(const QString &name, quint16 *port);
    SocksServer *startRelay(quint16 port, quint16 nodePort, bool smallSendBuffer);
    qint64 relayClock();
    void stopRelay(SocksServer *server);
    int nodeBacklog() const;
    qint64 largestHeldForClient();
    QTemporaryDir m_dir;
    FakeNodeProcess m_node;
    FakeNodeProcess m_foreignNode;
    FakeNodeProcess m_misnamedNode;
    FakeNodeProcess m_resettingNode; // resets every relay stream after kResetAfter bytes
    // fastnode, ending its streams: close_notify, then a wait for the answer
    // (kNodeEndWaitMs); the end of TCP alone; a reset after kResetAfter bytes;
    // close_notify and the end of TCP at once; close_notify, then a reset.
    FakeNodeProcess m_waitingNode;
    FakeNodeProcess m_finNode;
    FakeNodeProcess m_fastResettingNode;
    FakeNodeProcess m_notifyingNode;
    FakeNodeProcess m_notifyResettingNode;
    quint16 m_nodePort = 0;
    quint16 m_foreignPort = 0;
    quint16 m_misnamedPort = 0;
    quint16 m_resettingPort = 0;
    QThread m_thread;
    QObject *m_context = nullptr;
    Peers *m_peers = nullptr;
    std::atomic<qint64> m_now{1'800'000'000};
    rlim_t m_descriptorLimit = 0;
    // While set, the workers of the test's own relays wait at their next
    // look at the clock (relayClock): they read nothing meanwhile.
    std::atomic<bool> m_holdWorkers{false};
    std::atomic<int> m_heldWorkers{0};
};

void TestRelaySession::inPeers(const std::function<void()> &f)
{
    QMetaObject::invokeMethod(m_context, f, Qt::BlockingQueuedConnection);
}

// The relay's end of the client's connection, as this namespace's
// /proc/net/tcp shows it; all -1 when there is no such connection.
struct RelayEnd
{
    static constexpr int kEstablished = 1;
    int state = -1;
    int unacknowledged = -1; // sent (or queued) by the relay, FIN included
    int unread = -1;         // waiting in the relay's receive queue
};

static RelayEnd relayEnd(quint16 clientPort)
{
    RelayEnd end;
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return end;
    const QByteArray relay = QByteArray("0100007F:") + QByteArray::number(kListenPort, 16).toUpper().rightJustified(4, '0');
    const QByteArray client = QByteArray("0100007F:") + QByteArray::number(clientPort, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields.at(1) == relay && fields.at(2) == client) {
            const QList<QByteArray> queues = fields.at(4).split(':');
            end.state = fields.at(3).toInt(nullptr, 16);
            end.unacknowledged = queues.value(0).toInt(nullptr, 16);
            end.unread = queues.value(1).toInt(nullptr, 16);
            return end;
        }
    }
    return end;
}

static int relayUnread(quint16 clientPort)
{
    return relayEnd(clientPort).unread;
}

// Whether the relay's session has taken in every byte the client wrote: the
// peer acknowledged them all and none waits in the relay's receive queue
// (the relay reads a socket out whenever the kernel has data for it).
bool TestRelaySession::relayHasRead(QTcpSocket &client)
{
    int unacknowledged = -1;
    if (client.bytesToWrite() > 0 || ::ioctl(int(client.socketDescriptor()), SIOCOUTQ, &unacknowledged) != 0
        || unacknowledged != 0)
        return false;
    return relayUnread(client.localPort()) == 0;
}

// Whether the relay, having read everything the client sent, has said all
// it is going to say about it and keeps the connection: its session's
// worker thread has come back to its event loop since (every worker has
// swept its sessions since), the client has acknowledged every byte
// the relay sent, and the relay's end is still established (a close would
// leave its FIN unacknowledged or the end in another state).
bool TestRelaySession::relayHoldsStill(QTcpSocket &client)
{
    if (!QTest::qWaitFor([&] { return relayHasRead(client); }, kLoadedMs))
        return false;
    if (!sweepEveryWorker(m_peers->server, kLoadedMs))
        return false;
    const quint16 port = client.localPort();
    if (!QTest::qWaitFor([&] { return relayEnd(port).unacknowledged <= 0; }, kLoadedMs))
        return false;
    if (relayEnd(port).state != RelayEnd::kEstablished)
        return false;
    client.waitForReadyRead(0);
    return client.bytesAvailable() == 0 && client.state() == QAbstractSocket::ConnectedState;
}

// Streams to dest that the node has finished and logged.
static int closesAt(const FakeNodeProcess &node, const QString &dest)
{
    int n = 0;
    for (const QJsonObject &e : node.log(QStringLiteral("close")))
        n += e.value("dest").toString() == dest ? 1 : 0;
    return n;
}

int TestRelaySession::nodeCloses(const QString &dest) const
{
    return closesAt(m_node, dest);
}

FakeNodeProcess &TestRelaySession::endingNode(const QString &name, quint16 *port)
{
    FakeNodeProcess &node = name == QLatin1String("wait")        ? m_waitingNode
                            : name == QLatin1String("fin")       ? m_finNode
                            : name == QLatin1String("reset")     ? m_resettingNode
                            : name == QLatin1String("fast reset") ? m_fastResettingNode
                            : name == QLatin1String("notify")     ? m_notifyingNode
                                                                  : m_node;
    *port = node.port();
    return node;
}

// A relay of its own on the test's clock at port, toward the node at
// nodePort; with smallSendBuffer its connections to their clients have a
// tiny send buffer (accepted connections take it from the listening
// socket): what a client has not taken stays in the relay, where its
// progress shows, and goes on in many small pieces. Null when it does not
// listen.
SocksServer *TestRelaySession::startRelay(quint16 port, quint16 nodePort, bool smallSendBuffer)
{
    SocksServer *server = nullptr;
    bool listening = false;
    inPeers([&] {
        server = new SocksServer;
        server->setClock([this] { return relayClock(); });
        server->setAuth(1, 52013, QByteArray::fromHex(kTokenHex.toLatin1()));
        server->setRemote(kNode, nodePort);
        listening = server->startListening(port);
        const int small = 4096;
        if (listening && smallSendBuffer)
            listening = ::setsockopt(int(server->socketDescriptor()), SOL_SOCKET, SO_SNDBUF, &small, sizeof small) == 0;
    });
    if (!listening) {
        stopRelay(server);
        return nullptr;
    }
    return server;
}

// The clock of the test's own relays. A worker thread that reads it while
// the test holds the workers waits there until the test lets go; the test's
// own threads never wait.
qint64 TestRelaySession::relayClock()
{
    QThread *const current = QThread::currentThread();
    if (m_holdWorkers.load() && current != &m_thread && current != thread()) {
        ++m_heldWorkers;
        while (m_holdWorkers.load())
            QThread::msleep(1);
        --m_heldWorkers;
    }
    return m_now.load();
}

void TestRelaySession::stopRelay(SocksServer *server)
{
    inPeers([&] { delete server; });
}

// Bytes the node has sent that wait in the kernel for the relay's node
// streams to read them, over all of them.
int TestRelaySession::nodeBacklog() const
{
    QFile f(QStringLiteral("/proc/net/tcp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray node = QByteArray("0200007F:") + QByteArray::number(m_nodePort, 16).toUpper().rightJustified(4, '0');
    int unread = 0;
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 4 && fields.at(2) == node)
            unread += fields.at(4).split(':').value(1).toInt(nullptr, 16);
    }
    return unread;
}

qint64 TestRelaySession::largestHeldForClient()
{
    qint64 held = -1;
    inPeers([&] { held = m_peers->server.largestHeldForClient(); });
    return held;
}

int TestRelaySession::nodeStreams() const
{
    return m_node.log(QStringLiteral("open")).size();
}

void TestRelaySession::initTestCase()
{
    // fixed ports on 127.0.0.1: only in a network namespace of its own
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    // As many descriptors as this process may have, for it and the nodes it
    // starts: only the test of a thousand sessions needs many, and it skips
    // when too few are allowed.
    rlimit files{};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &files), 0);
    m_descriptorLimit = files.rlim_cur;
    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {"127.0.0.2"});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));
    m_thread.start();
    m_context = new QObject;
    m_context->moveToThread(&m_thread);
    bool ok = false;
    inPeers([&] {
        m_peers = new Peers;
        ok = m_peers->echo.listen(QHostAddress::Any) && m_peers->blob.listen(QHostAddress::LocalHost)
             && m_peers->bigBlob.listen(QHostAddress::LocalHost) && m_peers->smallBlob.listen(QHostAddress::LocalHost)
             && m_peers->shortAnswer.listen(QHostAddress::LocalHost)
             && m_peers->heldAnswer.listen(QHostAddress::LocalHost);
    });
    QVERIFY(ok);
    const QString echo = QString::number(m_peers->echo.serverPort());
    const QStringList common{"--listen", "127.0.0.2:0", "--user", "52013", "--account", "1",
                             "--token", kTokenHex,
                             "--dest", "127.0.0.1:80=127.0.0.1:" + echo,
                             "--dest", "a.b:80=127.0.0.1:" + echo,
                             "--dest", "[::1]:80=[::1]:" + echo,
                             "--dest", "127.0.0.1:81=127.0.0.1:" + QString::number(m_peers->blob.serverPort()),
                             "--dest", "127.0.0.1:82=127.0.0.1:" + QString::number(m_peers->bigBlob.serverPort()),
                             "--dest", "127.0.0.1:83=127.0.0.1:" + QString::number(m_peers->smallBlob.serverPort()),
                             "--dest", "127.0.0.1:84=127.0.0.1:" + QString::number(m_peers->shortAnswer.serverPort()),
                             "--dest", "127.0.0.1:85=127.0.0.1:" + QString::number(m_peers->heldAnswer.serverPort())};
    QString error = m_node.startWithArgs(common + QStringList{"--cert", m_dir.filePath("server.pem"), "--key",
                                                              m_dir.filePath("server.key")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_nodePort = m_node.port();
    error = m_foreignNode.startWithArgs(common + QStringList{"--cert", m_dir.filePath("other.pem"), "--key",
                                                             m_dir.filePath("other.key")});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_foreignPort = m_foreignNode.port();
    QVERIFY(NodeStream::addTrustedCaFile(m_dir.filePath("ca.pem")));
    // A trusted CA, and a certificate from it for another address than the
    // node's.
    const QString misnamed = m_dir.filePath(QStringLiteral("misnamed"));
    const QString misnamedError = FakeNodeProcess::makeCa(misnamed, {"127.0.0.9"});
    QVERIFY2(misnamedError.isEmpty(), qPrintable(misnamedError));
    error = m_misnamedNode.startWithArgs(common + QStringList{"--cert", misnamed + "/server.pem", "--key",
                                                              misnamed + "/server.key"});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_misnamedPort = m_misnamedNode.port();
    QVERIFY(NodeStream::addTrustedCaFile(misnamed + "/ca.pem"));
    error = m_resettingNode.startWithArgs(common + QStringList{"--cert", m_dir.filePath("server.pem"), "--key",
                                                               m_dir.filePath("server.key"), "--reset-after",
                                                               QString::number(kResetAfter)});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_resettingPort = m_resettingNode.port();
    const QStringList fast = common + QStringList{"--cert", m_dir.filePath("server.pem"), "--key",
                                                  m_dir.filePath("server.key")};
    const QList<std::pair<FakeNodeProcess *, QStringList>> fastNodes{
        {&m_waitingNode, {"--end", "wait", "--end-wait-ms", QString::number(kNodeEndWaitMs)}},
        {&m_finNode, {"--end", "fin"}},
        {&m_fastResettingNode, {"--reset-after", QString::number(kResetAfter)}},
        {&m_notifyingNode, {"--end", "notify"}},
        {&m_notifyResettingNode, {"--end", "notify-reset"}}};
    for (const auto &n : fastNodes) {
        error = n.first->startWithArgs(fast + n.second, FakeNodeProcess::fastNode());
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QList<quint16> announced;
    bool first = false, second = false;
    inPeers([&] {
        SocksServer &server = m_peers->server;
        server.setClock([this] { return m_now.load(); });
        server.setAuth(1, 52013, QByteArray::fromHex(kTokenHex.toLatin1()));
        server.setRemote(kNode, m_nodePort);
        QObject::connect(&server, &SocksServer::listenOn, &server, [&](quint16 p) { announced << p; });
        first = server.startListening(kListenPort);
        // a second start changes nothing
        second = server.startListening(kListenPort);
    });
    QVERIFY(first && second);
    QCOMPARE(announced, QList<quint16>{kListenPort});
}

void TestRelaySession::cleanupTestCase()
{
    inPeers([&] {
        emit m_peers->server.shutdownSession();
        delete m_peers;
        delete m_context;
    });
    m_thread.quit();
    m_thread.wait();
    m_node.stop();
    m_foreignNode.stop();
    m_misnamedNode.stop();
    m_resettingNode.stop();
    m_waitingNode.stop();
    m_finNode.stop();
    m_fastResettingNode.stop();
    m_notifyingNode.stop();
    m_notifyResettingNode.stop();
}

void TestRelaySession::handshake_data()
{
    QTest::addColumn<QList<QByteArray>>("chunks"); // each written as a separate read
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("outcome"); // relay (echo works), closed, open (no stream)
    QTest::addColumn<QString>("dest");    // the node's record of the destination

    const QByteArray hi = QByteArray::fromHex("050100");
    const QByteArray connect4 = QByteArray::fromHex("050100017f0000010050");
    const QByteArray connectName = QByteArray::fromHex("05010003036" "12e620050");
    const QByteArray connect6 = QByteArray::fromHex("05010004" "00000000000000000000000000000001" "0050");

    QTest::newRow("greeting 05 01 00") << QList<QByteArray>{hi} << QByteArray::fromHex("0500") << "open" << "";
    QTest::newRow("methods not examined") << QList<QByteArray>{QByteArray::fromHex("050102")}
                                          << QByteArray::fromHex("0500") << "open" << "";
    QTest::newRow("unknown version 06 00") << QList<QByteArray>{QByteArray::fromHex("0600")}
                                           << QByteArray::fromHex("05ff") << "open" << "";
    QTest::newRow("socks4 granted, then closed") << QList<QByteArray>{QByteArray::fromHex("0401005001020304")}
                                                 << QByteArray::fromHex("005a") << "closed" << "";
    QTest::newRow("socks4 other command rejected") << QList<QByteArray>{QByteArray::fromHex("0402")}
                                                   << QByteArray::fromHex("005b") << "closed" << "";
    QTest::newRow("split greeting answered once whole")
        << QList<QByteArray>{QByteArray::fromHex("0502"), QByteArray::fromHex("0001")}
        << QByteArray::fromHex("0500") << "open" << "";

    QTest::newRow("connect ipv4") << QList<QByteArray>{hi, connect4} << QByteArray::fromHex("0500") + kConnectOk
                                  << "relay" << "127.0.0.1:80";
    QTest::newRow("connect domain") << QList<QByteArray>{hi, connectName} << QByteArray::fromHex("0500") + kConnectOk
                                    << "relay" << "a.b:80";
    QTest::newRow("connect ipv6") << QList<QByteArray>{hi, connect6} << QByteArray::fromHex("0500") + kConnectOk
                                  << "relay" << "::1:80";
    QTest::newRow("greeting and request in one read") << QList<QByteArray>{hi + connect4}
                                                      << QByteArray::fromHex("0500") + kConnectOk << "relay"
                                                      << "127.0.0.1:80";
    QTest::newRow("request split in two reads")
        << QList<QByteArray>{hi, connect4.left(5), connect4.mid(5)} << QByteArray::fromHex("0500") + kConnectOk
        << "relay" << "127.0.0.1:80";
    QTest::newRow("domain request one byte short waits")
        << QList<QByteArray>{hi, QByteArray::fromHex("050100030b") + "example.com" + QByteArray::fromHex("01")}
        << QByteArray::fromHex("0500") << "open" << "";

    QTest::newRow("port 0 refused") << QList<QByteArray>{hi, QByteArray::fromHex("050100017f0000010000")}
                                    << QByteArray::fromHex("0500") << "closed" << "";
    QTest::newRow("atyp 2 refused") << QList<QByteArray>{hi, QByteArray::fromHex("050100027f0000010050")}
                                    << QByteArray::fromHex("0500") << "closed" << "";
    QTest::newRow("bind refused") << QList<QByteArray>{hi, QByteArray::fromHex("050200017f0000010050")}
                                  << QByteArray::fromHex("0500") << "closed" << "";
    QTest::newRow("socks4 as a request refused") << QList<QByteArray>{hi, QByteArray::fromHex("0401005001020304")}
                                                 << QByteArray::fromHex("0500") << "closed" << "";
    QTest::newRow("empty domain refused") << QList<QByteArray>{hi, QByteArray::fromHex("05010003000050")}
                                          << QByteArray::fromHex("0500") << "closed" << "";
    QTest::newRow("the node's own address refused")
        << QList<QByteArray>{hi, QByteArray::fromHex("050100017f0000020050")} << QByteArray::fromHex("0500")
        << "closed" << "";
    QTest::newRow("udp associate answers the listen port")
        << QList<QByteArray>{hi, QByteArray::fromHex("05030001000000000000")}
        << QByteArray::fromHex("0500" "050000017f0000010438") << "open" << "";
}

void TestRelaySession::handshake()
{
    QFETCH(QList<QByteArray>, chunks);
    QFETCH(QByteArray, reply);
    QFETCH(QString, outcome);
    QFETCH(QString, dest);

    const int streamsBefore = nodeStreams();
    QTcpSocket c;
    c.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(c.waitForConnected(kLoadedMs));
    QByteArray got;
    for (int i = 0; i < chunks.size(); ++i) {
        c.write(chunks.at(i));
        c.flush();
        if (i + 1 < chunks.size()) {
            // the relay sees this chunk as a read of its own
            QTRY_VERIFY_WITH_TIMEOUT(relayHasRead(c), kLoadedMs);
            got += c.readAll();
        }
    }
    got += readAtLeast(c, reply.size() - got.size());
    QCOMPARE(got.toHex(), reply.toHex());

    if (outcome == QLatin1String("closed")) {
        QVERIFY(waitClosed(c));
        QCOMPARE(nodeStreams(), streamsBefore);
        return;
    }
    if (outcome == QLatin1String("open")) {
        QVERIFY2(relayHoldsStill(c), "the relay said more or closed"); // nothing more is said
        QCOMPARE(nodeStreams(), streamsBefore);
        return;
    }
    const QByteArray payload = pattern(100000);
    c.write(payload);
    QCOMPARE(readAtLeast(c, payload.size()).toHex(), payload.toHex());
    resetConnection(c);
    QTRY_VERIFY_WITH_TIMEOUT(nodeStreams() == streamsBefore + 1, kLoadedMs);
    QJsonObject open, closed;
    QTRY_VERIFY_WITH_TIMEOUT(m_node.log().last().value("event")
                                 == QLatin1String("close"),
                             kLoadedMs);
    const QList<QJsonObject> log = m_node.log();
    for (const QJsonObject &e : log) {
        if (e.value("event") == QLatin1String("open"))
            open = e;
    }
    closed = log.last();
    QCOMPARE(open.value("identity").toString(), QStringLiteral("ok"));
    QCOMPARE(open.value("user").toInt(), 52013);
    QCOMPARE(open.value("account").toInt(), 1);
    QCOMPARE(closed.value("dest").toString(), dest);
    QCOMPARE(closed.value("toDest").toInt(), payload.size());
    QCOMPARE(closed.value("toClient").toInt(), payload.size());
}

void TestRelaySession::dataBeforeStreamReadyArrivesInOrder()
{
    // The request, data in the same read and data right after it all go out
    // before the TLS stream stands: the node must see them in order.
    QTcpSocket c;
    c.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(c.waitForConnected(kLoadedMs));
    const QByteArray first = pattern(100), second = pattern(300000);
    c.write(QByteArray::fromHex("050100" "050100017f0000010050") + first);
    c.flush();
    c.write(second);
    const QByteArray expected = QByteArray::fromHex("0500") + kConnectOk + first + second;
    QCOMPARE(QCryptographicHash::hash(readAtLeast(c, expected.size()), QCryptographicHash::Sha256).toHex(),
             QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
    resetConnection(c);
}

// Rows of the three orderly ways a node ends its stream (endingNode).
static void addNodeEndingRows()
{
    QTest::addColumn<QString>("node"); // how the node ends its stream
    QTest::newRow("close_notify and the end of TCP at once") << "qt";
    QTest::newRow("close_notify, then a wait for the answer") << "wait";
    QTest::newRow("the end of TCP alone") << "fin";
}

void TestRelaySession::slowReaderAfterNodeClosedGetsEverything_data()
{
    addNodeEndingRows();
}

void TestRelaySession::slowReaderAfterNodeClosedGetsEverything()
{
    // The destination sends 6 MiB and closes at once; the client reads so
    // slowly that the node has finished while much of it is still on its
    // way. Every byte must still arrive, and only then the end.
    QFETCH(QString, node);
    quint16 nodePort = 0;
    FakeNodeProcess &n = endingNode(node, &nodePort);
    constexpr quint16 kPort = 1085;
    SocksServer *server = startRelay(kPort, nodePort, true);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    const QString blob = QStringLiteral("127.0.0.1:81");
    const int closesBefore = closesAt(n, blob);
    const QByteArray expected = pattern(6 * 1024 * 1024);
    QTcpSocket c;
    c.setReadBufferSize(16384);
    c.connectToHost(QHostAddress::LocalHost, kPort);
    QVERIFY(c.waitForConnected(kLoadedMs));
    c.write(QByteArray::fromHex("050100" "050100017f0000010051"));
    QCOMPARE(readAtLeast(c, 12).toHex(), (QByteArray::fromHex("0500") + kConnectOk).toHex());
    // Slow: a little is taken only while the way is backed up (the relay
    // holds some of the answer for this client), until the node has ended.
    const auto backedUp = [&] {
        qint64 held = 0;
        inPeers([&] { held = server->largestHeldForClient(); });
        return held > 0;
    };
    QByteArray body;
    QElapsedTimer t;
    t.start();
    while (closesAt(n, blob) == closesBefore && t.elapsed() < kLoadedMs) {
        if (!backedUp())
            QTest::qWait(10);
        else if (c.bytesAvailable() > 0)
            body += c.read(4096);
        else
            c.waitForReadyRead(10); // into the socket's buffer
    }
    QCOMPARE(closesAt(n, blob), closesBefore + 1);
    QVERIFY2(body.size() < expected.size(), "read everything before the node had ended");
    t.restart();
    while (c.state() == QAbstractSocket::ConnectedState || c.bytesAvailable() > 0) {
        if (t.elapsed() > kLoadedMs)
            break;
        c.waitForReadyRead(100);
        body += c.read(16384);
    }
    body += c.readAll();
    QCOMPARE(body.size(), expected.size());
    QVERIFY(body == expected);
}

void TestRelaySession::nodeConnectionEndsWithTheNode_data()
{
    addNodeEndingRows();
}

void TestRelaySession::nodeConnectionEndsWithTheNode()
{
    // The node sends a short answer and ends; the client takes none of it
    // for now. The relay has the node's whole answer and its end while it
    // still holds part of it for the client: the connection to the node is
    // over then, at both ends, not once the client has taken the rest.
    QFETCH(QString, node);
    quint16 nodePort = 0;
    FakeNodeProcess &n = endingNode(node, &nodePort);
    constexpr quint16 kPort = 1088;
    SocksServer *server = startRelay(kPort, nodePort, true);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    const QString dest = QStringLiteral("127.0.0.1:83");
    const int closesBefore = closesAt(n, dest);

    RawClient c;
    QVERIFY(c.connectTo(kPort));
    const QByteArray connect = QByteArray::fromHex("050100" "050100017f0000010053");
    QCOMPARE(::send(c.fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL), ssize_t(connect.size()));
    const auto held = [&] {
        qint64 h = -1;
        inPeers([&] { h = server->largestHeldForClient(); });
        return h;
    };
    NodeConnections conns;
    qint64 holds = -1;
    int closes = -1;
    QVERIFY2(QTest::qWaitFor([&] {
                 closes = closesAt(n, dest) - closesBefore;
                 conns = nodeConnections(nodePort);
                 holds = held();
                 // Only ready streams stand besides: their ends at the node are
                 // as many as those at the relay.
                 return closes == 1 && conns.relayCloseWait == 0 && conns.nodeEnds == conns.relayEnds && holds > 0;
             }, kLoadedMs),
             qPrintable(QStringLiteral("node ended %1 streams; %2; the relay holds %3 bytes for the client")
                            .arg(closes).arg(conns.text()).arg(holds)));

    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 2 * kLoadedMs && c.readSome(1 << 16, 100)) {
    }
    const QByteArray expected = QByteArray::fromHex("0500") + kConnectOk + pattern(kSmallBlob);
    QVERIFY2(c.end == 1, qPrintable(c.endText()));
    QCOMPARE(c.bytes.size(), expected.size());
    QVERIFY(c.bytes == expected);
}

void TestRelaySession::clientReadsToTheEnd_data()
{
    QTest::addColumn<QString>("node");  // how the node ends its stream
    QTest::addColumn<int>("destPort");  // 84: kShortAnswer bytes, 81: kBlob bytes, then the end
    QTest::addColumn<bool>("whole");    // the whole answer and an orderly end; else a reset

    QTest::newRow("close_notify, then a wait for the answer") << "wait" << 84 << true;
    QTest::newRow("close_notify and the end of TCP at once") << "qt" << 84 << true;
    QTest::newRow("the end of TCP alone") << "fin" << 84 << true;
    QTest::newRow("reset mid-answer") << "reset" << 81 << false;
    QTest::newRow("reset mid-answer, fastnode") << "fast reset" << 81 << false;
}

void TestRelaySession::clientReadsToTheEnd()
{
    // A client that reads until its connection ends, as anything framed by
    // the end of its connection does, gets the whole answer and its end as
    // soon as the node has ended: a node that waits for the answer to its
    // close_notify gets it from the relay, not from its own time limit.
    QFETCH(QString, node);
    QFETCH(int, destPort);
    QFETCH(bool, whole);
    quint16 nodePort = 0;
    FakeNodeProcess &n = endingNode(node, &nodePort);
    constexpr quint16 kPort = 1086;
    SocksServer *server = startRelay(kPort, nodePort, false);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    const QString dest = QStringLiteral("127.0.0.1:%1").arg(destPort);
    const int closesBefore = closesAt(n, dest);

    RawClient c;
    QVERIFY(c.connectTo(kPort));
    QByteArray connect = QByteArray::fromHex("050100" "050100017f0000010000");
    connect[connect.size() - 1] = char(destPort);
    QCOMPARE(::send(c.fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL), ssize_t(connect.size()));
    const QByteArray expected = QByteArray::fromHex("0500") + kConnectOk
                                + pattern(destPort == 84 ? kShortAnswer : kBlob);
    QElapsedTimer t, sinceAll;
    t.start();
    while (t.elapsed() < 2 * kLoadedMs && c.readSome(1 << 16, 100)) {
        if (c.bytes.size() == expected.size() && !sinceAll.isValid())
            sinceAll.start();
    }
    if (!whole) {
        QVERIFY2(c.end == ECONNRESET,
                 qPrintable(QStringLiteral("%1 after %2 bytes").arg(c.endText()).arg(c.bytes.size())));
        QVERIFY(c.bytes.size() < expected.size());
        QVERIFY(c.bytes == expected.left(c.bytes.size()));
        return;
    }
    QVERIFY2(c.end == 1, qPrintable(QStringLiteral("%1 after %2 of %3 bytes")
                                        .arg(c.endText()).arg(c.bytes.size()).arg(expected.size())));
    QCOMPARE(c.bytes.size(), expected.size());
    QVERIFY(c.bytes == expected);
    qInfo("the end came %lld ms after the last byte", sinceAll.isValid() ? sinceAll.elapsed() : 0LL);
    // The node saw its end as the answer to its own: an end of the TCP
    // connection (Qt sends no close_notify in answer to one), not a reset.
    QTRY_COMPARE_WITH_TIMEOUT(closesAt(n, dest), closesBefore + 1, kLoadedMs);
    if (node == QLatin1String("wait")) {
        const QJsonObject closed = n.log(QStringLiteral("close")).last();
        QVERIFY2(closed.value("peerEnd") == QLatin1String("fin") || closed.value("peerEnd") == QLatin1String("close_notify"),
                 qPrintable(QString::fromUtf8(QJsonDocument(closed).toJson(QJsonDocument::Compact))));
    }
}

void TestRelaySession::manySessionsEndTogether_data()
{
    QTest::addColumn<QString>("node"); // how the node ends its streams
    // Both nodes serve each stream on a thread of its own: a node on one
    // thread takes minutes for a thousand handshakes on a loaded machine.
    QTest::newRow("close_notify, then a wait for the answer") << "wait";
    QTest::newRow("close_notify and the end of TCP at once") << "notify";
}

void TestRelaySession::manySessionsEndTogether()
{
    // A thousand clients at once, each reading a short answer to its end.
    // Once they have, nothing of their sessions is left in the relay: no
    // session, no descriptor, no connection of theirs open at either end,
    // whatever the ready node streams did meanwhile (they age out after 30 s
    // without demand, which a loaded machine may well take for this test,
    // and are renewed when CONNECTs come).
    QFETCH(QString, node);
    if (m_descriptorLimit < kDescriptorsForManySessions)
        QSKIP(qPrintable(QStringLiteral("%1 descriptors allowed, %2 needed for a thousand sessions")
                             .arg(quint64(m_descriptorLimit)).arg(quint64(kDescriptorsForManySessions))));
    constexpr int kClients = 1000;
    quint16 nodePort = 0;
    const FakeNodeProcess &n = endingNode(node, &nodePort);
    constexpr quint16 kPort = 1087;
    SocksServer *server = startRelay(kPort, nodePort, false);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    // The sessions take ready streams, and no stream of either relay toward
    // this node is on its way while the test counts what the relays hold.
    const auto settled = [&] {
        int sessions = -1, ready = -1, outstanding = -1, ownOutstanding = -1, ownReady = -1;
        inPeers([&] {
            sessions = server->sessionCount();
            ready = server->nodeStreamsReady();
            outstanding = server->nodeStreamsOutstanding();
            ownReady = m_peers->server.nodeStreamsReady();
            ownOutstanding = m_peers->server.nodeStreamsOutstanding();
        });
        return sessions == 0 && ready == SocksServer::kReadyStreamLimit && outstanding == ready
               && ownOutstanding == ownReady;
    };
    QVERIFY(QTest::qWaitFor(settled, kLoadedMs));
    const int descriptorsBefore = openDescriptors();
    const NodeConnections connsBefore = nodeConnections(nodePort);
    const int opensBefore = n.log(QStringLiteral("open")).size();

    const QByteArray request = QByteArray::fromHex("050100" "050100017f0000010054");
    const QByteArray expected = QByteArray::fromHex("0500") + kConnectOk + pattern(kShortAnswer);
    std::vector<pollfd> fds;
    std::vector<QByteArray> got(kClients);
    QSet<quint16> clientPorts;
    auto closeClients = qScopeGuard([&] {
        for (const pollfd &p : fds) {
            if (p.fd >= 0)
                ::close(p.fd);
        }
    });
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectWithSmallWindow(kPort, 65536);
        QVERIFY2(fd >= 0, qPrintable(QStringLiteral("client %1 cannot connect").arg(i)));
        fds.push_back({fd, POLLIN, 0});
        clientPorts.insert(localPort(fd));
        QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
    }
    QCOMPARE(clientPorts.size(), kClients);
    int open = kClients, inOrder = 0;
    QElapsedTimer t;
    t.start();
    char buf[65536];
    while (open > 0 && t.elapsed() < 2 * kLoadedMs) {
        if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            QFAIL("poll");
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t k = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (k > 0) {
                got[i].append(buf, int(k));
                continue;
            }
            if (k < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            inOrder += k == 0 && got[i] == expected ? 1 : 0;
            ::close(fds[i].fd);
            fds[i].fd = -1;
            --open;
        }
    }
    QVERIFY2(open == 0, qPrintable(QStringLiteral("%1 clients still wait for their end").arg(open)));
    QCOMPARE(inOrder, kClients);
    // The sessions' node streams, each by its port at the relay as the node
    // saw it: one for every CONNECT.
    QSet<quint16> streamPorts;
    const QList<QJsonObject> opens = n.log(QStringLiteral("open"));
    for (int i = opensBefore; i < opens.size(); ++i)
        streamPorts.insert(quint16(opens.at(i).value("peerPort").toInt()));
    QCOMPARE(opens.size() - opensBefore, kClients);

    // The ready streams are the relays' only descriptors beside the sessions'
    // (one each): all others, and the node connections, are no more than
    // before, whether streams aged out or were renewed meanwhile.
    int descriptors = -1, sessions = -1, sessionEnds = -1;
    NodeConnections conns;
    const auto nothingLeft = [&] {
        inPeers([&] { sessions = server->sessionCount(); });
        descriptors = openDescriptors();
        conns = nodeConnections(nodePort);
        sessionEnds = openEndsOf(kPort, clientPorts, nodePort, streamPorts);
        return sessions == 0 && sessionEnds == 0 && descriptors <= descriptorsBefore
               && descriptors - conns.relayEnds <= descriptorsBefore - connsBefore.relayEnds
               && conns.relayEnds <= connsBefore.relayEnds && conns.nodeEnds <= connsBefore.nodeEnds;
    };
    QElapsedTimer afterEnds;
    afterEnds.start();
    QVERIFY2(QTest::qWaitFor(nothingLeft, kLetGoMs),
             qPrintable(QStringLiteral("%1 ms after the last client's end: %2 sessions, %3 ends of their connections "
                                       "open; %4 descriptors, %5 before; %6, before %7")
                            .arg(afterEnds.elapsed()).arg(sessions).arg(sessionEnds).arg(descriptors)
                            .arg(descriptorsBefore).arg(conns.text(), connsBefore.text())));
    qInfo("nothing of the sessions left %lld ms after the last client's end", afterEnds.elapsed());
}

void TestRelaySession::clientThatDoesNotReadCostsLittle()
{
    // The destination sends 24 MiB; the client reads nothing until the relay
    // has stopped taking in what the node sends (it waits in the kernel, in
    // front of the relay's node stream). What the relay holds for this client
    // meanwhile stays within its bound; then the client reads everything,
    // intact and in order.
    const QByteArray expected = pattern(kBigBlob);
    const int fd = connectWithSmallWindow(kListenPort, 4096);
    QVERIFY2(fd >= 0, "cannot connect to the relay");
    QTcpSocket c;
    c.setReadBufferSize(4096);
    QVERIFY(c.setSocketDescriptor(fd));
    QTRY_COMPARE_WITH_TIMEOUT(m_peers->server.openSessionCount(), 1, kLoadedMs);
    c.write(QByteArray::fromHex("050100" "050100017f0000010052"));
    QCOMPARE(readAtLeast(c, 12).toHex(), (QByteArray::fromHex("0500") + kConnectOk).toHex());
    // Waiting for the client: at most kQueueBound; decrypted before the
    // client fell behind: the node stream's read buffer, and what TLS had
    // taken in from the kernel by then (Qt decrypts it whole, up to another
    // read buffer); still encrypted: only a little, the client lagging.
    constexpr qint64 kBound = SocksTcpSession::kQueueBound + 2 * NodeStream::kReadBufferSize
                              + SocksTcpSession::kLaggingReadBufferSize;
    qint64 held = 0;
    QVERIFY2(QTest::qWaitFor([&] {
                 held = largestHeldForClient();
                 return held >= SocksTcpSession::kQueueBound && nodeBacklog() >= 64 * 1024;
             }, kLoadedMs),
             qPrintable(QStringLiteral("held %1, node backlog %2").arg(held).arg(nodeBacklog())));
    // The relay's threads have had their turn with the node's bytes waiting
    // until what the session holds no longer changes from one turn to the
    // next, and nothing more goes into the kernel toward the client: it
    // holds all it will.
    const quint16 port = c.localPort();
    int steady = 0;
    QVERIFY(QTest::qWaitFor([&] {
        const qint64 heldBefore = held;
        const int sentBefore = relayEnd(port).unacknowledged;
        if (!sweepEveryWorker(m_peers->server, kLoadedMs))
            return false;
        held = largestHeldForClient();
        steady = held == heldBefore && relayEnd(port).unacknowledged == sentBefore ? steady + 1 : 0;
        return steady == 3;
    }, kLoadedMs));
    QVERIFY(nodeBacklog() > 0);
    QCOMPARE(m_peers->server.openSessionCount(), 1);
    QVERIFY2(held <= kBound, qPrintable(QStringLiteral("holds %1 bytes for the client").arg(held)));

    QByteArray body;
    QElapsedTimer t;
    t.start();
    while (c.state() == QAbstractSocket::ConnectedState || c.bytesAvailable() > 0) {
        if (t.elapsed() > kLoadedMs)
            break;
        c.waitForReadyRead(100);
        body += c.readAll();
    }
    body += c.readAll();
    QCOMPARE(body.size(), expected.size());
    QCOMPARE(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex(),
             QCryptographicHash::hash(expected, QCryptographicHash::Sha256).toHex());
}

void TestRelaySession::nodeFailureClosesSessionPromptly_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("nothing listens at the node") << "refused";
    QTest::newRow("node certificate from a foreign CA") << "foreign";
    QTest::newRow("node certificate for another address") << "misnamed";
}

void TestRelaySession::nodeFailureClosesSessionPromptly()
{
    QFETCH(QString, which);
    const bool misnamed = which == QLatin1String("misnamed");
    FakeNodeProcess &node = misnamed ? m_misnamedNode : m_foreignNode;
    quint16 port = misnamed ? m_misnamedPort : m_foreignPort;
    if (which == QLatin1String("refused")) {
        QTcpServer probe;
        QVERIFY(probe.listen(kNode));
        port = probe.serverPort();
        probe.close();
    }
    SocksServer *server = nullptr;
    bool listening = false;
    inPeers([&] {
        server = new SocksServer;
        server->setAuth(1, 52013, QByteArray::fromHex(kTokenHex.toLatin1()));
        server->setRemote(kNode, port);
        listening = server->startListening(1081);
    });
    auto cleanup = qScopeGuard([&] { inPeers([&] { delete server; }); });
    QVERIFY(listening);
    QTcpSocket c;
    c.connectToHost(QHostAddress::LocalHost, 1081);
    QVERIFY(c.waitForConnected(kLoadedMs));
    c.write(QByteArray::fromHex("050100" "050100017f0000010050") + "GET / HTTP/1.0\r\n\r\n");
    // Nothing but the idle sweep, three minutes on, would end the session
    // otherwise: well beyond this limit.
    QVERIFY(waitClosed(c));
    if (which != QLatin1String("refused")) {
        const auto sawTlsError = [&node] {
            for (const QJsonObject &e : node.log()) {
                if (e.value("event") == QLatin1String("tls-error"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(sawTlsError(), kLoadedMs);
        for (const QJsonObject &e : node.log())
            QVERIFY2(e.value("event") != QLatin1String("open"), "bytes reached the node");
    }
}

void TestRelaySession::idleSweep()
{
    // Silent since connecting: swept all the same.
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(silent.waitForConnected(kLoadedMs));

    QTcpSocket c;
    c.connectToHost(QHostAddress::LocalHost, kListenPort);
    QVERIFY(c.waitForConnected(kLoadedMs));
    c.write(QByteArray::fromHex("050100"));
    QCOMPARE(readAtLeast(c, 2).toHex(), QByteArray("0500"));
    // Both sessions stand, each on its thread, and have read the clock.
    QTRY_COMPARE_WITH_TIMEOUT(m_peers->server.openSessionCount(), 2, kLoadedMs);
    const qint64 start = m_now;

    m_now = start + 180;
    // once every worker has swept, a session it closed has closed
    QVERIFY(sweepEveryWorker(m_peers->server, kLoadedMs));
    QVERIFY2(relayHoldsStill(c), "swept at 180 s");
    QVERIFY2(relayHoldsStill(silent), "the silent one was swept at 180 s");

    m_now = start + 181;
    QVERIFY(sweepEveryWorker(m_peers->server, kLoadedMs));
    QVERIFY(waitClosed(c));
    QVERIFY(waitClosed(silent));
}

void TestRelaySession::clientConnectionEnd_data()
{
    QTest::addColumn<QString>("node"); // how the node ends its streams (endingNode)
    // Then the end: 81 kBlob bytes, 82 kBigBlob bytes, 83 kSmallBlob bytes.
    QTest::addColumn<int>("destPort");
    // "reads": everything at once; "stops": nothing once the node has ended,
    // while the relay holds part of its answer; "slowly": as "stops", then a
    // little at a time, longer than the idle limit in all; "never": nothing.
    QTest::addColumn<QString>("client");
    QTest::addColumn<bool>("whole"); // the whole answer and an orderly end; else a reset

    for (const char *node : {"qt", "wait"}) {
        const QByteArray ends = node == QByteArray("qt") ? "node ends" : "node ends and waits";
        QTest::addRow("%s, client reads", ends.constData()) << node << 81 << "reads" << true;
        QTest::addRow("%s, client reads slowly past the idle limit", ends.constData()) << node << 83 << "slowly"
                                                                                         << true;
        QTest::addRow("%s, client stops reading for the idle limit", ends.constData()) << node << 83 << "stops"
                                                                                         << false;
    }
    QTest::newRow("node still sends, client never reads for the idle limit") << "qt" << 82 << "never" << false;
    QTest::newRow("node resets mid-answer") << "reset" << 81 << "reads" << false;
    QTest::newRow("node resets mid-answer, fastnode") << "fast reset" << 81 << "reads" << false;
}

void TestRelaySession::clientConnectionEnd()
{
    QFETCH(QString, node);
    QFETCH(int, destPort);
    QFETCH(QString, client);
    QFETCH(bool, whole);

    quint16 nodePort = 0;
    FakeNodeProcess &n = endingNode(node, &nodePort);
    constexpr quint16 kPort = 1082;
    SocksServer *server = startRelay(kPort, nodePort, true);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    const auto held = [&] {
        qint64 h = -1;
        inPeers([&] { h = server->largestHeldForClient(); });
        return h;
    };
    const QString dest = QStringLiteral("127.0.0.1:%1").arg(destPort);
    const int closesBefore = closesAt(n, dest);
    const int answer = destPort == 81 ? kBlob : destPort == 82 ? kBigBlob : kSmallBlob;

    RawClient c;
    QVERIFY(c.connectTo(kPort));
    QByteArray connect = QByteArray::fromHex("050100" "050100017f0000010000");
    connect[connect.size() - 1] = char(destPort);
    QCOMPARE(::send(c.fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL), ssize_t(connect.size()));
    const QByteArray replies = QByteArray::fromHex("0500") + kConnectOk;
    QElapsedTimer t;
    t.start();
    while (c.bytes.size() < replies.size() && t.elapsed() < kLoadedMs
           && c.readSome(replies.size() - c.bytes.size(), 100)) {
    }
    QCOMPARE(c.bytes.toHex(), replies.toHex());
    c.bytes.clear();
    int steps = 0; // "slowly": times the clock moved on

    if (client == QLatin1String("reads")) {
        t.restart();
        while (t.elapsed() < 2 * kLoadedMs && c.readSome(1 << 16, 100)) {
        }
    } else if (client == QLatin1String("never")) {
        // The relay holds what the client has not taken and leaves the rest
        // with the node.
        QVERIFY(QTest::qWaitFor([&] { return held() >= SocksTcpSession::kQueueBound / 2; }, kLoadedMs));
    } else {
        // The node sends everything and ends; the relay holds what the
        // kernel's buffers on the way to the client do not.
        QVERIFY(QTest::qWaitFor([&] { return closesAt(n, dest) > closesBefore; }, kLoadedMs));
        QVERIFY(sweepEveryWorker(*server, kLoadedMs));
        QVERIFY2(QTest::qWaitFor([&] { return held() > 0; }, kLoadedMs), "the relay holds nothing");
        if (client == QLatin1String("slowly")) {
            // Each time the relay has passed some of it on, the clock moves on
            // by just under the idle limit: the session goes without progress
            // for many idle limits in all, but never for one.
            qint64 seen = held();
            t.restart();
            while (t.elapsed() < 4 * kLoadedMs && c.readSome(4096, 20)) {
                const qint64 now = held();
                if (now == seen)
                    continue;
                m_now += SocksTcpSession::kIdleSeconds - 1;
                ++steps;
                QVERIFY(sweepEveryWorker(*server, kLoadedMs));
                seen = held();
            }
        }
    }
    if (client == QLatin1String("stops") || client == QLatin1String("never")) {
        // While the node's bytes still move into the relay's buffers the
        // session is not idle: the clock moves on past the idle limit until
        // nothing moves any more and the sweep ends the session.
        int sessions = -1;
        for (int round = 0; round < 50 && sessions != 0; ++round) {
            m_now += SocksTcpSession::kIdleSeconds + 1;
            QVERIFY(sweepEveryWorker(*server, kLoadedMs));
            inPeers([&] { sessions = server->openSessionCount(); });
        }
        QCOMPARE(sessions, 0);
        t.restart();
        while (t.elapsed() < 2 * kLoadedMs && c.readSome(1 << 16, 100)) {
        }
    }

    const QByteArray expected = pattern(answer);
    if (whole) {
        QVERIFY2(c.end == 1, qPrintable(QStringLiteral("%1 after %2 bytes").arg(c.endText()).arg(c.bytes.size())));
        QCOMPARE(c.bytes.size(), expected.size());
        QVERIFY(c.bytes == expected);
        // more than the idle limit in all, never the idle limit without progress
        if (client == QLatin1String("slowly"))
            QVERIFY2(steps >= 2, qPrintable(QStringLiteral("%1 steps").arg(steps)));
    } else {
        QVERIFY2(c.end == ECONNRESET,
                 qPrintable(QStringLiteral("%1 after %2 bytes").arg(c.endText()).arg(c.bytes.size())));
        QVERIFY(c.bytes.size() < expected.size());
        QVERIFY(c.bytes == expected.left(c.bytes.size()));
    }
}

void TestRelaySession::closeNotifyIsTheEndWhateverFollows()
{
    // The client is still sending, its data flowing on to the destination,
    // when the destination answers and closes. The node passes the answer on
    // and ends its stream with close_notify and then a reset, as a node does
    // that closes with data of the client's still unread. All of that
    // reaches the relay while its workers are held, so that the reset is
    // there before the relay reads the close_notify: the close_notify is the
    // node's end all the same, and the client gets the whole answer and an
    // orderly end.
    FakeNodeProcess &n = m_notifyResettingNode;
    constexpr quint16 kPort = 1089;
    SocksServer *server = startRelay(kPort, n.port(), false);
    QVERIFY(server);
    auto cleanup = qScopeGuard([&] { stopRelay(server); });
    const QString dest = QStringLiteral("127.0.0.1:85");
    const int closesBefore = closesAt(n, dest);
    const int opensBefore = n.log(QStringLiteral("open")).size();
    const auto received = [&] {
        qint64 r = -1;
        inPeers([&] { r = m_peers->heldAnswer.received(); });
        return r;
    };
    const qint64 receivedBefore = received();

    RawClient c;
    QVERIFY(c.connectTo(kPort));
    const QByteArray connect = QByteArray::fromHex("050100" "050100017f0000010055");
    QCOMPARE(::send(c.fd, connect.constData(), size_t(connect.size()), MSG_NOSIGNAL), ssize_t(connect.size()));
    const QByteArray replies = QByteArray::fromHex("0500") + kConnectOk;
    QElapsedTimer t;
    t.start();
    while (c.bytes.size() < replies.size() && t.elapsed() < kLoadedMs
           && c.readSome(replies.size() - c.bytes.size(), 100)) {
    }
    QCOMPARE(c.bytes.toHex(), replies.toHex());
    c.bytes.clear();

    // What the client sends goes all the way to the destination: nothing of
    // it waits in the relay when the node ends.
    const QByteArray data = pattern(256 * 1024);
    int sent = 0;
    t.restart();
    while (sent < data.size() && t.elapsed() < kLoadedMs) {
        pollfd p{c.fd, POLLOUT, 0};
        ::poll(&p, 1, 100);
        const ssize_t k =
            ::send(c.fd, data.constData() + sent, size_t(data.size() - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k > 0)
            sent += int(k);
        else if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            QFAIL(qPrintable(QStringLiteral("the client cannot send: %1")
                                 .arg(QString::fromLocal8Bit(strerror(errno)))));
    }
    QCOMPARE(sent, data.size());
    qint64 arrived = -1;
    QVERIFY2(QTest::qWaitFor([&] { return (arrived = received() - receivedBefore) == data.size(); }, kLoadedMs),
             qPrintable(QStringLiteral("%1 of %2 bytes reached the destination").arg(arrived).arg(data.size())));
    QCOMPARE(n.log(QStringLiteral("open")).size(), opensBefore + 1);
    const quint16 streamPort = quint16(n.log(QStringLiteral("open")).last().value("peerPort").toInt());
    QVERIFY(streamPort != 0);

    // The relay's worker holds still (its idle sweep reads the clock) while
    // the destination answers and closes, and the node ends: close_notify,
    // then the reset, which has closed the relay's end of the stream.
    m_holdWorkers = true;
    auto letGo = qScopeGuard([&] { m_holdWorkers = false; });
    emit server->checkIdle();
    QVERIFY2(QTest::qWaitFor([&] { return m_heldWorkers.load() > 0; }, kLoadedMs), "the relay's worker does not hold");
    inPeers([&] { m_peers->heldAnswer.answerAndClose(); });
    QVERIFY(QTest::qWaitFor([&] { return closesAt(n, dest) == closesBefore + 1; }, kLoadedMs));
    QVERIFY2(QTest::qWaitFor([&] { return openEndsOf(0, {}, n.port(), {streamPort}) == 0; }, kLoadedMs),
             "the node's reset has not closed the relay's end of the stream");
    m_holdWorkers = false;

    t.restart();
    while (t.elapsed() < 2 * kLoadedMs && c.readSome(1 << 16, 100)) {
    }
    const QByteArray expected = pattern(kShortAnswer);
    QVERIFY2(c.end == 1, qPrintable(QStringLiteral("%1 after %2 of %3 bytes")
                                        .arg(c.endText()).arg(c.bytes.size()).arg(expected.size())));
    QCOMPARE(c.bytes.size(), expected.size());
    QVERIFY(c.bytes == expected);
}

QTEST_GUILESS_MAIN(TestRelaySession)
#include "tst_relaysession.moc"
