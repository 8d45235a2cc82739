// A relay that has run out of descriptors serves again as soon as they come
// free: the vexaloserver program under a limit of 256 open files (its own
// only), 600 clients that each ask at once for a CONNECT to a destination
// that takes the connection and holds it, all of them gone a few seconds
// later, and then one more client that must get 1 MiB whole through the
// relay. Round after round, each with a new relay: where its threads stand
// when the descriptors run out differs from one round to the next. Beside
// the storm, in some rounds, a few clients that connect before it and say
// nothing (as a browser's preconnections do) stay on. Inside a private
// network namespace, with the benchmark's node (a thread per stream).
#include "fakes/node/launcher/fakenodeprocess.h"
#include "support/server/rawsockets.h"
#include "vexaloserverprocess.h"

#include <QtTest>

#include <QCryptographicHash>
#include <QDir>
#include <QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kUser = QStringLiteral("52013");
const QString kNode = QStringLiteral("127.0.0.2");
constexpr quint16 kRelayPort = 1080;
constexpr quint16 kHoldPort = 7030; // takes connections and holds them
constexpr quint16 kBodyPort = 7031; // sends kBodyBytes, then closes

constexpr int kRelayFileLimit = 256;
constexpr int kStormClients = 600;
// How long the storm's clients stay once the relay has run out: part of the
// storm, not a wait for anything.
constexpr int kStormHoldMs = 4000;
constexpr int kBodyBytes = 1024 * 1024;
constexpr int kRoundsPerRow = 6;
// No round starts after this much time; the rounds done must all pass.
constexpr qint64 kRoundsBudgetMs = 240 * 1000;
// What a loaded machine meets (every test at -j8 under AddressSanitizer):
// the relay's first answer once the storm has gone (it first takes, and
// ends, the connections that the storm left waiting), and then the body.
constexpr int kFirstAnswerMs = 30000;
constexpr int kBodyMs = 60000;
constexpr int kLoadedMs = 60000;

QByteArray connectRequest(quint16 port)
{
    QByteArray r = QByteArray::fromHex("050100" "050100017f000001");
    r.append(char(port >> 8));
    r.append(char(port & 0xff));
    return r;
}

const QByteArray kReplies = QByteArray::fromHex("0500" "05000001000000001010");

int listenOn(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr *>(&at), sizeof at) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// The two destinations, on threads of their own with blocking sockets: one
// keeps every connection open until the test lets them go, the other sends
// kBodyBytes of pattern() on each connection and closes it.
class Destinations
{
public:
    ~Destinations() { stop(); }

    bool start()
    {
        m_hold = listenOn(kHoldPort);
        m_body = listenOn(kBodyPort);
        if (m_hold < 0 || m_body < 0)
            return false;
        m_threads.emplace_back([this] { holdLoop(); });
        m_threads.emplace_back([this] { bodyLoop(); });
        return true;
    }

    void releaseHeld()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (int fd : m_held)
            ::close(fd);
        m_held.clear();
    }

    void stop()
    {
        if (m_hold < 0 && m_body < 0)
            return;
        m_stop = true;
        for (int fd : {m_hold, m_body}) {
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR); // wakes accept()
        }
        for (std::thread &t : m_threads)
            t.join();
        m_threads.clear();
        for (int fd : {m_hold, m_body}) {
            if (fd >= 0)
                ::close(fd);
        }
        m_hold = m_body = -1;
        releaseHeld();
    }

private:
    void holdLoop()
    {
        while (!m_stop) {
            const int fd = ::accept4(m_hold, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            std::lock_guard<std::mutex> guard(m_lock);
            m_held.push_back(fd);
        }
    }

    void bodyLoop()
    {
        const QByteArray body = pattern(kBodyBytes);
        std::vector<std::thread> senders;
        while (!m_stop) {
            const int fd = ::accept4(m_body, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                break;
            }
            senders.emplace_back([fd, &body] {
                sendAll(fd, body);
                ::close(fd);
            });
        }
        for (std::thread &t : senders)
            t.join();
    }

    int m_hold = -1;
    int m_body = -1;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_lock;
    std::vector<int> m_held;
};

int openDescriptors(qint64 pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::System).size();
}

} // namespace

class TestRelayDescriptors : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void servesAgainAfterRunningOutOfDescriptors_data();
    void servesAgainAfterRunningOutOfDescriptors();

private:
    // One round: an empty text when it passed, else what went wrong.
    QString round(int silentClients);

    QTemporaryDir m_dir;
    FakeNodeProcess m_node;
    Destinations m_destinations;
    VexaloServerProcess m_relay;
};

void TestRelayDescriptors::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    // The storm's clients are this program's own descriptors.
    rlimit files{};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_cur < rlim_t(kStormClients) + 512) {
        files.rlim_cur = qMin<rlim_t>(files.rlim_max, kStormClients + 1024);
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    }
    QVERIFY2(files.rlim_cur >= rlim_t(kStormClients) + 512, "too low a limit of open files for the storm");

    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {kNode});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));
    QVERIFY(m_destinations.start());
    const QString error = m_node.startWithArgs(
        {"--listen", kNode + ":0", "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
         "--user", kUser, "--account", "1", "--token", kToken,
         "--dest", QString("127.0.0.1:%1=127.0.0.1:%1").arg(kHoldPort),
         "--dest", QString("127.0.0.1:%1=127.0.0.1:%1").arg(kBodyPort)},
        FakeNodeProcess::fastNode());
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_relay.setProgram(QStringLiteral(RELAY_PROGRAM));
    m_relay.setOpenFileLimit(kRelayFileLimit);
}

void TestRelayDescriptors::cleanupTestCase()
{
    m_relay.stop();
    m_node.stop();
    m_destinations.stop();
}

QString TestRelayDescriptors::round(int silentClients)
{
    QString error = m_relay.start({"1", kUser, kToken, kNode, QString::number(m_node.port()),
                                   QString::number(kRelayPort)},
                                  m_dir.filePath("ca.pem"));
    if (!error.isEmpty())
        return error;
    const qint64 pid = m_relay.processId();

    // The silent clients first: they connect and never send a byte.
    std::vector<int> silent;
    auto closeSilent = qScopeGuard([&silent] {
        for (int fd : silent)
            ::close(fd);
    });
    for (int i = 0; i < silentClients; ++i) {
        const int fd = tcpSocketTo(kRelayPort);
        if (fd < 0)
            return QStringLiteral("silent client %1 cannot connect: %2").arg(i).arg(qt_error_string(errno));
        silent.push_back(fd);
    }

    // The storm: every client connects at once (the kernel completes what
    // the relay does not take yet), then each sends its greeting and
    // CONNECT in one write. The relay runs out of descriptors on the way.
    std::vector<int> storm;
    auto closeStorm = qScopeGuard([&storm] {
        for (int fd : storm)
            ::close(fd);
    });
    for (int i = 0; i < kStormClients; ++i) {
        const int fd = tcpSocketTo(kRelayPort);
        if (fd < 0)
            return QStringLiteral("storm client %1 cannot connect: %2").arg(i).arg(qt_error_string(errno));
        storm.push_back(fd);
    }
    for (int fd : storm)
        sendAll(fd, connectRequest(kHoldPort));
    QElapsedTimer t;
    t.start();
    int open = 0;
    while ((open = openDescriptors(pid)) < kRelayFileLimit - 8 && t.elapsed() < kLoadedMs)
        QThread::msleep(20);
    if (open < kRelayFileLimit - 8)
        return QStringLiteral("the storm did not run the relay out of descriptors: %1 open").arg(open);
    QThread::msleep(kStormHoldMs);
    if (!m_relay.isRunning())
        return QStringLiteral("vexaloserver ended in the storm: ") + m_relay.exitDescription();
    for (int fd : storm)
        ::close(fd);
    storm.clear();
    m_destinations.releaseHeld();

    // Then one client, for the body.
    const int fd = tcpSocketTo(kRelayPort);
    if (fd < 0)
        return QStringLiteral("cannot connect after the storm: ") + qt_error_string(errno);
    auto closeClient = qScopeGuard([fd] { ::close(fd); });
    if (!sendAll(fd, connectRequest(kBodyPort)))
        return QStringLiteral("cannot send the request after the storm");
    QByteArray got;
    QByteArray buf(1 << 16, Qt::Uninitialized);
    t.restart();
    qint64 firstMs = -1;
    bool ended = false;
    while (!ended && t.elapsed() < (firstMs < 0 ? kFirstAnswerMs : firstMs + kBodyMs)) {
        if (!readable(fd, 100))
            continue;
        const ssize_t n = ::recv(fd, buf.data(), size_t(buf.size()), 0);
        if (n > 0) {
            if (firstMs < 0)
                firstMs = t.elapsed();
            got.append(buf.constData(), int(n));
        } else {
            ended = true;
        }
    }
    if (firstMs < 0) {
        return QStringLiteral("no byte within %1 ms after the storm (vexaloserver %2)")
            .arg(kFirstAnswerMs)
            .arg(m_relay.exitDescription(0));
    }
    if (!got.startsWith(kReplies))
        return QStringLiteral("replies %1").arg(QString::fromLatin1(got.left(kReplies.size()).toHex()));
    got.remove(0, kReplies.size());
    if (got.size() != kBodyBytes
        || QCryptographicHash::hash(got, QCryptographicHash::Sha256)
            != QCryptographicHash::hash(pattern(kBodyBytes), QCryptographicHash::Sha256)) {
        return QStringLiteral("%1 bytes of %2 (%3), first after %4 ms")
            .arg(got.size())
            .arg(kBodyBytes)
            .arg(got.size() == kBodyBytes ? "other bytes" : ended ? "ended" : "no end")
            .arg(firstMs);
    }
    if (!m_relay.isRunning())
        return QStringLiteral("vexaloserver ended: ") + m_relay.exitDescription();
    qInfo("first answer %lld ms after the storm", firstMs);
    m_relay.stop();
    return QString();
}

void TestRelayDescriptors::servesAgainAfterRunningOutOfDescriptors_data()
{
    QTest::addColumn<int>("silentClients");
    QTest::newRow("storm alone") << 0;
    // Enough for every session thread of the relay to hold some: a thread
    // with a session still waiting for its request does not accept
    // connections itself, however many node streams it holds ready.
    QTest::newRow("storm beside silent clients") << 4 * qMax(1, QThread::idealThreadCount());
}

void TestRelayDescriptors::servesAgainAfterRunningOutOfDescriptors()
{
    QFETCH(int, silentClients);
    QElapsedTimer budget;
    budget.start();
    int done = 0;
    QStringList failed;
    while (done < kRoundsPerRow && (done == 0 || budget.elapsed() < kRoundsBudgetMs)) {
        const QString error = round(silentClients);
        m_relay.stop();
        m_destinations.releaseHeld();
        if (!error.isEmpty()) {
            qWarning("round %d: %s", done + 1, qPrintable(error));
            failed << QStringLiteral("round %1: %2").arg(done + 1).arg(error);
        }
        ++done;
    }
    qInfo("%d rounds in %lld s", done, budget.elapsed() / 1000);
    QVERIFY2(failed.isEmpty(), qPrintable(QStringLiteral("%1 of %2 rounds failed; %3")
                                              .arg(failed.size())
                                              .arg(done)
                                              .arg(failed.join(QStringLiteral("; ")))));
}

QTEST_GUILESS_MAIN(TestRelayDescriptors)
#include "tst_relaydescriptors.moc"
