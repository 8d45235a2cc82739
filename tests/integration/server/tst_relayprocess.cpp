// The vexaloserver program against the fake node, inside a private network
// namespace: clients that reset the connection in the middle of the
// handshake, connections that never say anything, and a start whose trust
// store takes its time.
#include "fakes/node/launcher/fakenodeprocess.h"
#include "support/sanitizer/stopchild.h"
#include "vexaloserverprocess.h"

#include <QtTest>

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kToken = QStringLiteral("00112233445566778899aabbccddeeff");
const QString kUser = QStringLiteral("52013");
const QString kNode = QStringLiteral("127.0.0.2");
constexpr quint16 kRelayPort = 1080;
constexpr quint16 kEchoPort = 7007;
// The idle limit of the relay in the test of idle connections. The relay's
// clock is real time, so each step of a working session there (a TLS
// handshake toward the node among them) must come within it on a busy
// machine under the sanitizers; the other tests keep the relay's own limit.
constexpr int kIdleSeconds = 5;
// What a loaded machine meets (the relay's first answers come from worker
// threads that may still be starting, under AddressSanitizer, with every
// core busy); waits end as soon as their condition holds.
constexpr int kLoadedMs = 60000;

// Connects to the relay, writes bytes in one write and resets the connection
// (SO_LINGER 0) at once. False when it cannot connect.
bool writeAndReset(const QByteArray &bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_port = htons(kRelayPort);
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&relay), sizeof relay) == 0;
    if (ok)
        ok = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return ok;
}

// Whether the relay's port takes a connection now.
bool relayAccepts()
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, kRelayPort);
    return s.waitForConnected(kLoadedMs);
}

// The answer to a SOCKS5 greeting (no authentication) on a new connection.
QByteArray greetingAnswer()
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, kRelayPort);
    if (!s.waitForConnected(kLoadedMs))
        return "no connection: " + s.errorString().toUtf8();
    s.write(QByteArray::fromHex("050100"));
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < 2 && t.elapsed() < kLoadedMs && s.state() == QAbstractSocket::ConnectedState) {
        if (s.bytesAvailable() == 0)
            s.waitForReadyRead(100);
        got += s.readAll();
    }
    return got;
}

// A CONNECT through the relay to the echo destination; true when the bytes
// come back.
bool echoThroughRelay(const QByteArray &data)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, kRelayPort);
    if (!s.waitForConnected(kLoadedMs))
        return false;
    s.write(QByteArray::fromHex("050100" "050100017f0000011b5f") + data);
    const QByteArray expected = QByteArray::fromHex("0500" "05000001000000001010") + data;
    QByteArray got;
    QElapsedTimer t;
    t.start();
    while (got.size() < expected.size() && t.elapsed() < kLoadedMs) {
        if (s.bytesAvailable() == 0)
            s.waitForReadyRead(100);
        got += s.readAll();
    }
    return got == expected;
}

} // namespace

class TestRelayProcess : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void resetDuringHandshake_data();
    void resetDuringHandshake();
    void silentConnectionEndsAfterIdleLimit();
    void trustStoreReadBeforePortIsTaken();

private:
    QTemporaryDir m_dir;
    FakeNodeProcess m_node;
    QProcess m_echo;
    VexaloServerProcess m_relay;
};

void TestRelayProcess::initTestCase()
{
    QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    QVERIFY(m_dir.isValid());
    const QString caError = FakeNodeProcess::makeCa(m_dir.path(), {kNode});
    QVERIFY2(caError.isEmpty(), qPrintable(caError));

    m_echo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_echo.start(qEnvironmentVariable("VEXALO_BUILD_DIR") + "/tests/fakes/echo/fake-echo",
                 {"--tcp", QString("127.0.0.1:%1").arg(kEchoPort)});
    QVERIFY(m_echo.waitForStarted(kLoadedMs));
    QByteArray out;
    while (!out.contains("ready") && m_echo.waitForReadyRead(kLoadedMs))
        out += m_echo.readAllStandardOutput();
    QVERIFY(out.contains("ready"));

    const QString error = m_node.startWithArgs(
        {"--listen", kNode + ":0", "--cert", m_dir.filePath("server.pem"), "--key", m_dir.filePath("server.key"),
         "--user", kUser, "--account", "1", "--token", kToken,
         "--dest", QString("127.0.0.1:%1=127.0.0.1:%1").arg(kEchoPort)});
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// A relay of its own for every test, so that one crash fails one test.
void TestRelayProcess::init()
{
    if (QTest::currentTestFunction() == QLatin1String("trustStoreReadBeforePortIsTaken"))
        return; // starts a relay of its own
    QProcessEnvironment env;
    if (QTest::currentTestFunction() == QLatin1String("silentConnectionEndsAfterIdleLimit"))
        env.insert("VEXALO_RELAY_IDLE_SECONDS", QString::number(kIdleSeconds));
    const QString error = m_relay.start({"1", kUser, kToken, kNode, QString::number(m_node.port()),
                                         QString::number(kRelayPort)},
                                        m_dir.filePath("ca.pem"), env);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QVERIFY(echoThroughRelay("before"));
}

void TestRelayProcess::cleanup()
{
    m_relay.stop();
}

void TestRelayProcess::cleanupTestCase()
{
    m_node.stop();
    stopChild(m_echo);
}

void TestRelayProcess::resetDuringHandshake_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("socks4 request") << QByteArray::fromHex("04010050010203040000");
    QTest::newRow("greeting and connect in one write")
        << QByteArray::fromHex("050100" "050100017f0000011b5f");
    QTest::newRow("greeting and udp associate in one write")
        << QByteArray::fromHex("050100" "05030001000000000000");
    QTest::newRow("greeting only") << QByteArray::fromHex("050100");
}

// Each reply then meets a connection that is already gone: the relay must
// end that session and go on serving everybody else.
void TestRelayProcess::resetDuringHandshake()
{
    QFETCH(QByteArray, bytes);
    constexpr int kTries = 300;
    for (int i = 0; i < kTries; ++i) {
        if (!writeAndReset(bytes))
            QFAIL(qPrintable(QString("try %1: vexaloserver %2").arg(i).arg(m_relay.exitDescription())));
    }
    if (!echoThroughRelay("after resets"))
        QFAIL(qPrintable("no echo; vexaloserver " + m_relay.exitDescription()));
    QVERIFY(m_relay.isRunning());
}

void TestRelayProcess::silentConnectionEndsAfterIdleLimit()
{
    QElapsedTimer t;
    t.start();
    QTcpSocket silent;
    silent.connectToHost(QHostAddress::LocalHost, kRelayPort);
    QVERIFY(silent.waitForConnected(kLoadedMs));
    // The relay's clock counts whole seconds: more than the limit; the end
    // comes with the next sweep (the sweep runs thrice within the limit).
    QTRY_VERIFY_WITH_TIMEOUT(silent.state() == QAbstractSocket::UnconnectedState, kLoadedMs);
    QVERIFY2(t.elapsed() > kIdleSeconds * 1000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(echoThroughRelay("still serving"));
}

// With SSL_CERT_FILE and SSL_CERT_DIR set, the relay reads the whole store
// named there. The client counts the relay as started once its port
// accepts, and then sends its clients: the store must be read by then, not
// while they wait for their first answers. Here the store's bundle is a pipe
// that the test fills once the relay has opened it.
void TestRelayProcess::trustStoreReadBeforePortIsTaken()
{
    const QByteArray bundle = QFile::encodeName(m_dir.filePath("store.pem"));
    QVERIFY(::mkfifo(bundle.constData(), 0600) == 0);
    QProcessEnvironment env;
    env.insert("SSL_CERT_FILE", QFile::decodeName(bundle));
    env.insert("SSL_CERT_DIR", m_dir.filePath("store"));
    QVERIFY(QDir(m_dir.path()).mkpath("store"));
    const QString error = m_relay.launch({"1", kUser, kToken, kNode, QString::number(m_node.port()),
                                          QString::number(kRelayPort)},
                                         m_dir.filePath("ca.pem"), env);
    QVERIFY2(error.isEmpty(), qPrintable(error));

    // A writer's end opens once the relay has opened the pipe to read it.
    int writer = -1;
    QElapsedTimer t;
    t.start();
    while (writer < 0 && t.elapsed() < kLoadedMs) {
        writer = ::open(bundle.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) {
            QVERIFY2(errno == ENXIO, strerror(errno));
            QVERIFY2(m_relay.isRunning(), qPrintable("vexaloserver " + m_relay.exitDescription()));
            QThread::msleep(10);
        }
    }
    QVERIFY2(writer >= 0, "the relay did not open the store's bundle");
    const bool acceptedWhileReading = relayAccepts();

    QFile ca(m_dir.filePath("ca.pem"));
    QVERIFY(ca.open(QIODevice::ReadOnly));
    const QByteArray pem = ca.readAll();
    const bool written = ::write(writer, pem.constData(), size_t(pem.size())) == pem.size();
    ::close(writer);
    QVERIFY(written);
    QVERIFY2(!acceptedWhileReading, "the relay took its port before it had read the trust store");

    QTRY_VERIFY_WITH_TIMEOUT(relayAccepts(), kLoadedMs);
    QCOMPARE(greetingAnswer(), QByteArray::fromHex("0500"));
    QVERIFY(echoThroughRelay("store read"));
}

QTEST_GUILESS_MAIN(TestRelayProcess)
#include "tst_relayprocess.moc"
