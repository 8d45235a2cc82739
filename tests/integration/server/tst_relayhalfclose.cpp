// A client that ends its sending side once its request is out (shutdown
// SHUT_WR, as scripts and some HTTP/1.0 clients do) still gets the whole
// answer: the vexaloserver program with the fake node and a destination that
// answers a complete request line, inside a private network namespace.
#include "fakes/node/launcher/fakenodeprocess.h"
#include "support/server/rawsockets.h"
#include "vexaloserverprocess.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kUser = QStringLiteral("52013");
const QString kNode = QStringLiteral("127.0.0.2");
constexpr quint16 kRelayPort = 1080;
constexpr quint16 kDestPort = 7010;
// The relay's idle limit, on real time: what ends the connection of the
// destination that stays. Each step of a working session (the first one's
// TLS handshake toward the node among them) must come within it on a busy
// machine under the sanitizers.
constexpr int kIdleSeconds = 10;
constexpr int kAnswerBytes = 8 * 1024 * 1024;
// CONNECT 127.0.0.1:7010 after the greeting, and the relay's two replies.
const QByteArray kConnect = QByteArray::fromHex("050100" "050100017f0000011b62");
const QByteArray kReplies = QByteArray::fromHex("0500" "05000001000000001010");

// The destination: on each connection it reads one line, "SEND <n> close"
// or "SEND <n> stay", and answers only once the line is whole (the end of
// the client's input never reaches it: the node has no way to pass it on).
// It sends n bytes of pattern(), then closes, or stays until its peer ends
// the connection. Plain blocking sockets on threads of its own.
class AnswerDestination
{
public:
    ~AnswerDestination() { stop(); }

    bool listen(quint16 port)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0
            || ::listen(m_listen, 16) != 0)
            return false;
        m_acceptor = std::thread([this] { acceptLoop(); });
        return true;
    }

    void stop()
    {
        if (m_listen < 0)
            return;
        m_stop = true;
        ::shutdown(m_listen, SHUT_RDWR); // wakes accept()
        m_acceptor.join();
        ::close(m_listen);
        m_listen = -1;
        std::lock_guard<std::mutex> guard(m_lock);
        for (std::thread &t : m_connections)
            t.join();
        m_connections.clear();
    }

private:
    void acceptLoop()
    {
        while (!m_stop) {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads what the peer sends until it ends or the test ends; false when
    // the test ends first.
    bool waitForEnd(int fd, QByteArray *into)
    {
        char buf[4096];
        while (!m_stop) {
            if (!readable(fd, 100))
                continue;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                return true;
            if (into)
                into->append(buf, int(n));
        }
        return false;
    }

    void serve(int fd)
    {
        QByteArray line;
        char c;
        while (!m_stop && !line.endsWith('\n') && line.size() < 64) {
            if (!readable(fd, 100))
                continue;
            if (::recv(fd, &c, 1, 0) != 1)
                break;
            line += c;
        }
        const QList<QByteArray> words = line.trimmed().split(' ');
        if (line.endsWith('\n') && words.size() == 3 && words.at(0) == "SEND") {
            sendAll(fd, pattern(words.at(1).toInt()));
            if (words.at(2) == "stay")
                waitForEnd(fd, nullptr);
        }
        ::close(fd);
    }

    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<std::thread> m_connections;
};

struct Received
{
    QByteArray bytes;
    bool ended = false; // the relay ended the connection in an orderly way
    qint64 lastByteMs = -1;
    qint64 endMs = -1;
};

// Reads what the relay sends until it ends the connection or timeoutMs pass
// without it ending.
Received readToEnd(int fd, int timeoutMs)
{
    Received r;
    QElapsedTimer t;
    t.start();
    QByteArray buf(1 << 16, Qt::Uninitialized);
    while (t.elapsed() < timeoutMs) {
        if (!readable(fd, 100))
            continue;
        const ssize_t n = ::recv(fd, buf.data(), size_t(buf.size()), 0);
        if (n > 0) {
            r.bytes.append(buf.constData(), int(n));
            r.lastByteMs = t.elapsed();
            continue;
        }
        r.ended = n == 0;
        r.endMs = t.elapsed();
        break;
    }
    return r;
}

} // namespace

class TestRelayHalfClose : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void halfClosedClientGetsTheWholeAnswer_data();
    void halfClosedClientGetsTheWholeAnswer();

private:
    QTemporaryDir m_dir;
    FakeNodeProcess m_node;
    AnswerDestination m_destination;
    VexaloServerProcess m_relay;
};

void TestRelayHalfClose::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {kNode});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));
    QVERIFY(m_destination.listen(kDestPort));
    QString error = m_node.startWithArgs(
        {"--listen", kNode + ":0", "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
         "--user", kUser, "--account", "1", "--token", kToken,
         "--dest", QString("127.0.0.1:%1=127.0.0.1:%1").arg(kDestPort)});
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QProcessEnvironment env;
    env.insert("VEXALO_RELAY_IDLE_SECONDS", QString::number(kIdleSeconds));
    error = m_relay.start({"1", kUser, kToken, kNode, QString::number(m_node.port()), QString::number(kRelayPort)},
                          m_dir.filePath("ca.pem"), env);
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestRelayHalfClose::cleanupTestCase()
{
    m_relay.stop();
    m_node.stop();
    m_destination.stop();
}

void TestRelayHalfClose::halfClosedClientGetsTheWholeAnswer_data()
{
    QTest::addColumn<bool>("requestWithConnect"); // the request in the same write as the CONNECT
    QTest::addColumn<bool>("destinationCloses");  // else it keeps the connection after its answer

    QTest::newRow("request after the reply, destination closes") << false << true;
    QTest::newRow("request with the CONNECT, destination closes") << true << true;
    QTest::newRow("request after the reply, destination stays") << false << false;
}

void TestRelayHalfClose::halfClosedClientGetsTheWholeAnswer()
{
    QFETCH(bool, requestWithConnect);
    QFETCH(bool, destinationCloses);

    const QByteArray request = "SEND " + QByteArray::number(kAnswerBytes) + (destinationCloses ? " close\n" : " stay\n");
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    auto closeFd = qScopeGuard([fd] { ::close(fd); });
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(kRelayPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::connect(fd, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) == 0);

    if (requestWithConnect) {
        QVERIFY(sendAll(fd, kConnect + request));
    } else {
        QVERIFY(sendAll(fd, kConnect));
        QByteArray replies;
        char buf[16];
        // the first connection after the relay's start waits for its first
        // node stream: a TLS handshake under the sanitizers on a busy machine
        while (replies.size() < kReplies.size() && readable(fd, 120000)) {
            const ssize_t n = ::recv(fd, buf, size_t(kReplies.size() - replies.size()), 0);
            if (n <= 0)
                break;
            replies.append(buf, int(n));
        }
        QCOMPARE(replies.toHex(), kReplies.toHex());
        QVERIFY(sendAll(fd, request));
    }
    QCOMPARE(::shutdown(fd, SHUT_WR), 0);

    Received got = readToEnd(fd, 120000);
    if (requestWithConnect) {
        QVERIFY2(got.bytes.startsWith(kReplies), got.bytes.left(kReplies.size()).toHex().constData());
        got.bytes.remove(0, kReplies.size());
    }
    QCOMPARE(got.bytes.size(), kAnswerBytes);
    QVERIFY(QCryptographicHash::hash(got.bytes, QCryptographicHash::Sha256)
            == QCryptographicHash::hash(pattern(kAnswerBytes), QCryptographicHash::Sha256));
    // Then the end: when the node ends the stream, or, while the destination
    // stays, once the session has been idle for longer than the limit.
    QVERIFY2(got.ended, "the relay did not end the connection in an orderly way");
    if (!destinationCloses) {
        QVERIFY2(got.endMs - got.lastByteMs >= kIdleSeconds * 1000 / 2,
                 qPrintable(QStringLiteral("ended %1 ms after the answer").arg(got.endMs - got.lastByteMs)));
    }
    QVERIFY(m_relay.isRunning());
}

QTEST_GUILESS_MAIN(TestRelayHalfClose)
#include "tst_relayhalfclose.moc"
