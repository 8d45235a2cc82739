// The client side of the UDP relay while no node stream can be opened: what
// is taken, what is dropped, and how the waiting queue is bounded; and a
// node stream that never becomes ready.
#include "fakes/node/launcher/fakenodeprocess.h"
#include "socks/nodestream.h"
#include "socks/socksudpserver.h"

#include <QtTest>

#include <QNetworkDatagram>
#include <QTemporaryDir>
#include <QUdpSocket>

namespace {
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QByteArray dnsQuery(quint16 id, int questions = 1)
{
    QByteArray q = QByteArray(1, char(id >> 8)) + char(id & 0xFF) + hex("01 00 00") + char(questions)
                   + hex("00 00 00 00 00 00");
    for (int i = 0; i < questions; ++i)
        q += hex("01 61 01 62 00 00 01 00 01");
    return q;
}

const QByteArray kToResolver = hex("00 00 00 01 c0 00 02 35 00 35");
const QByteArray kToEcho = hex("00 00 00 01 c0 00 02 07 00 07");
constexpr int kKeySize = 7; // IPv4 client
// Sent after what a test checks: its frame is larger than any other datagram
// of the tests that count queued bytes, so the relay holds the bytes that a
// test expects beside its markers only once it has taken the last marker,
// and with it everything sent before.
const QByteArray kMarker = kToEcho + QByteArray(400, 'm');
const QByteArray kToken = QByteArray::fromHex("00112233445566778899aabbccddeeff");

// A datagram to 192.0.2.7 at `port` carrying `size` bytes.
QByteArray toPort(quint16 port, int size)
{
    return hex("00 00 00 01 c0 00 02 07") + char(port >> 8) + char(port & 0xFF) + QByteArray(size, 'q');
}
} // namespace

class TstSocksUdpServer : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_now = 0;
        m_markers = 0;
        m_relay.reset(new SocksUdpServer(m_limits));
        m_relay->setClock([this] { return m_now; });
        // A null node address: frames wait in the queue.
        m_relay->setRemote(QHostAddress(), 0);
        QVERIFY(m_relay->bindRelay(0));
        m_port = m_relay->localPort();
        m_relay->associations()->add(QHostAddress("127.0.0.1"));
        m_client.reset(new QUdpSocket);
        QVERIFY(m_client->bind(QHostAddress("127.0.0.1"), 0));
    }

    void datagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("queued");
        QTest::newRow("ipv4 destination") << kToEcho + "data" << true;
        QTest::newRow("fragment relayed as it is") << hex("00 00 01 01 c0 00 02 07 00 07") + "x" << true;
        QTest::newRow("name destination") << hex("00 00 00 03 04") + "echo" + hex("00 07") << true;
        QTest::newRow("ipv6 destination") << hex("00 00 00 04 20010db8000000000000000000000007 00 07") << true;
        QTest::newRow("9 bytes") << kToEcho.left(9) << false;
        QTest::newRow("port 0") << hex("00 00 00 01 c0 00 02 07 00 00") + "data" << false;
        QTest::newRow("ipv6 cut short") << hex("00 00 00 04 20010db8000000000000 00 07") << false;
        QTest::newRow("name cut short") << hex("00 00 00 03 0b") + "echo" + hex("00 07") << false;
        QTest::newRow("dns query") << kToResolver + dnsQuery(1) << true;
        QTest::newRow("dns, two questions") << kToResolver + dnsQuery(1, 2) << false;
        QTest::newRow("dns, no message") << kToResolver + "hi" << false;
        // An 11-byte name: the query starts at byte 18.
        const QByteArray toNamedResolver = hex("00 00 00 03 0b") + "example.com" + hex("00 35");
        QTest::newRow("dns to a named resolver") << toNamedResolver + dnsQuery(1) << true;
        QTest::newRow("dns to a named resolver, two questions") << toNamedResolver + dnsQuery(1, 2) << false;
    }
    void datagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, queued);
        QVERIFY(sendExpecting(datagram, queued ? frameSize(datagram) : 0));
    }

    void onlyAssociatedSources()
    {
        QUdpSocket stranger;
        QVERIFY(stranger.bind(QHostAddress("127.0.0.2"), 0));
        QCOMPARE(stranger.writeDatagram(kToEcho + "x", QHostAddress::LocalHost, m_port), qint64(kToEcho.size() + 1));
        // handled after the stranger's
        QVERIFY(sendExpecting(kToEcho + "y", frameSize(kToEcho + "y")));

        m_relay->associations()->add(QHostAddress("127.0.0.2"));
        m_relay->associations()->add(QHostAddress("127.0.0.2"));
        m_relay->associations()->remove(QHostAddress("127.0.0.2"));
        QVERIFY(m_relay->associations()->contains(QHostAddress("127.0.0.2"))); // one left
        QVERIFY(m_relay->associations()->contains(QHostAddress("::ffff:127.0.0.2")));
        m_relay->associations()->remove(QHostAddress("127.0.0.2"));
        QVERIFY(!m_relay->associations()->contains(QHostAddress("127.0.0.2")));
    }

    void pendingQuestionBlocksItsIdUntilItExpires()
    {
        const QByteArray query = kToResolver + dnsQuery(0);
        const qint64 one = frameSize(query);
        QVERIFY(sendExpecting(query, one));
        QVERIFY(sendExpecting(query, one)); // the same client and id while pending
        QVERIFY(sendExpecting(kToResolver + dnsQuery(1), 2 * one)); // another id
        m_now = m_limits.pendingTimeoutMs;
        QVERIFY(sendExpecting(query, 3 * one)); // the retry after the answer was lost

        // Another client with the same id is a question of its own.
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress("127.0.0.1"), 0));
        QCOMPARE(other.writeDatagram(query, QHostAddress::LocalHost, m_port), qint64(query.size()));
        QVERIFY(settle(4 * one)); // the marker comes after it
    }

    // While no node stream can be opened the oldest frames give way to the
    // newest: once a node is known, the newest that fit reach it, in the
    // order sent, and no older one does. Datagram i goes to port 1000 + i,
    // which the node's log names.
    void queueDropsOldestBeyondItsBound()
    {
        const int size = 60000;
        const qint64 one = frameSize(toPort(1000, size));
        const int fits = int(m_limits.queueBytes / one);
        const int sent = fits + 5;
        const QByteArray go = toPort(2000, 1);
        // the marker and the datagram that opens the stream push nothing out
        QVERIFY(fits * one + frameSize(kMarker) + frameSize(go) <= m_limits.queueBytes);
        for (int i = 0; i < sent; ++i) {
            QCOMPARE(m_client->writeDatagram(toPort(quint16(1000 + i), size), QHostAddress::LocalHost, m_port),
                     qint64(kToEcho.size() + size));
            // one at a time: the relay's receive buffer holds only a few
            QTRY_VERIFY_WITH_TIMEOUT(!m_relay->hasPendingDatagrams(), 60000);
        }
        QVERIFY(settle(fits * one));

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString caError = FakeNodeProcess::makeCa(dir.path(), {"127.0.0.1"});
        QVERIFY2(caError.isEmpty(), qPrintable(caError));
        QVERIFY(NodeStream::addTrustedCaFile(dir.filePath("ca.pem")));
        FakeNodeProcess node;
        const QString error = node.startWithArgs({"--listen", "127.0.0.1:0", "--cert", dir.filePath("server.pem"), "--key",
                                                  dir.filePath("server.key"), "--user", "7", "--account", "1", "--token",
                                                  QString::fromLatin1(kToken.toHex())});
        QVERIFY2(error.isEmpty(), qPrintable(error));
        m_relay->setAuth(1, 7, kToken);
        m_relay->setRemote(QHostAddress("127.0.0.1"), node.port());
        QCOMPARE(m_client->writeDatagram(go, QHostAddress::LocalHost, m_port), qint64(go.size()));

        const auto arrived = [&node]() {
            QStringList ports;
            for (const QJsonObject &frame : node.log("udp-frame"))
                ports << frame.value("dest").toString().section(':', 1);
            return ports;
        };
        QTRY_VERIFY_WITH_TIMEOUT(arrived().contains("2000"), 60000);
        QStringList expected;
        for (int i = sent - fits; i < sent; ++i)
            expected << QString::number(1000 + i);
        expected << "7" << "2000"; // the marker, then the datagram that opened the stream
        QCOMPARE(arrived(), expected);
        QCOMPARE(m_relay->queuedBytes(), qint64(0));
    }

    // A node that takes TLS and the preamble and never answers: the stream
    // is given up after the handshake limit, and the next datagram opens a
    // new one that carries what waited.
    void silentNodeStreamGivesWay()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString caError = FakeNodeProcess::makeCa(dir.path(), {"127.0.0.1"});
        QVERIFY2(caError.isEmpty(), qPrintable(caError));
        QVERIFY(NodeStream::addTrustedCaFile(dir.filePath("ca.pem")));
        QUdpSocket echo;
        QVERIFY(echo.bind(QHostAddress("127.0.0.1"), 0));
        connect(&echo, &QUdpSocket::readyRead, &echo, [&echo]() {
            while (echo.hasPendingDatagrams()) {
                const QNetworkDatagram d = echo.receiveDatagram();
                echo.writeDatagram(d.data(), d.senderAddress(), quint16(d.senderPort()));
            }
        });
        FakeNodeProcess node;
        const QString error = node.startWithArgs(
            {"--listen", "127.0.0.1:0", "--cert", dir.filePath("server.pem"), "--key", dir.filePath("server.key"),
             "--user", "7", "--account", "1", "--token", QString::fromLatin1(kToken.toHex()),
             "--dest", QString("192.0.2.7:7=127.0.0.1:%1").arg(echo.localPort()), "--opt", "udp-mute-first=1"});
        QVERIFY2(error.isEmpty(), qPrintable(error));

        // The limit runs on real time from the stream's start: it must leave
        // a TLS handshake and the node's answer on a busy machine under the
        // sanitizers (the second stream is answered) far behind, and still
        // be met by the silent first one.
        SocksUdpServer::Limits limits;
        limits.handshakeTimeoutMs = 5000;
        SocksUdpServer relay(limits);
        relay.setAuth(1, 7, kToken);
        relay.setRemote(QHostAddress("127.0.0.1"), node.port());
        QVERIFY(relay.bindRelay(0));
        relay.associations()->add(QHostAddress("127.0.0.1"));
        QElapsedTimer t;
        t.start();
        m_client->writeDatagram(kToEcho + "first", QHostAddress::LocalHost, relay.localPort());
        QTRY_COMPARE_WITH_TIMEOUT(node.log("udp-mute").size(), 1, 60000);
        // The relay gives the silent stream up by itself.
        QTRY_COMPARE_WITH_TIMEOUT(node.log("close").size(), 1, 60000);
        // (a coarse Qt timer, as the relay's is, may fire up to 5% early)
        QVERIFY2(t.elapsed() >= limits.handshakeTimeoutMs - limits.handshakeTimeoutMs / 20,
                 qPrintable(QString::number(t.elapsed())));
        QVERIFY(!relay.streamReady());

        m_client->writeDatagram(kToEcho + "second", QHostAddress::LocalHost, relay.localPort());
        QList<QByteArray> got;
        QTRY_VERIFY_WITH_TIMEOUT(
            [&]() {
                while (m_client->hasPendingDatagrams())
                    got << m_client->receiveDatagram().data().mid(kToEcho.size());
                return got.size() >= 2;
            }(),
            60000);
        QCOMPARE(got, (QList<QByteArray>{"first", "second"}));
        QCOMPARE(node.log("open").size(), 2);
        QVERIFY(relay.streamReady());
    }

private:
    static qint64 frameSize(const QByteArray &datagram) { return 3 + kKeySize + datagram.size() - 2; }

    // Sends the datagram, then a marker; true once the relay holds `queued`
    // bytes of frames beside the markers.
    bool sendExpecting(const QByteArray &datagram, qint64 queued)
    {
        if (m_client->writeDatagram(datagram, QHostAddress::LocalHost, m_port) != datagram.size())
            return false;
        return settle(queued);
    }

    // Sends a marker after what has been sent so far; true once the relay
    // holds `queued` bytes of frames beside the markers, which it can only
    // once it has handled the new marker.
    bool settle(qint64 queued)
    {
        if (m_client->writeDatagram(kMarker, QHostAddress::LocalHost, m_port) != kMarker.size())
            return false;
        ++m_markers;
        const qint64 expected = queued + m_markers * frameSize(kMarker);
        if (QTest::qWaitFor([&]() { return m_relay->queuedBytes() == expected; }, 30000))
            return true;
        qWarning("the relay holds %lld bytes of frames, not %lld", m_relay->queuedBytes(), expected);
        return false;
    }

    SocksUdpServer::Limits m_limits;
    QScopedPointer<SocksUdpServer> m_relay;
    QScopedPointer<QUdpSocket> m_client;
    quint16 m_port = 0;
    qint64 m_now = 0;
    int m_markers = 0;
};

QTEST_GUILESS_MAIN(TstSocksUdpServer)
#include "tst_socksudpserver.moc"
