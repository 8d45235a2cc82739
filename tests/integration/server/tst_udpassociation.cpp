// UDP ASSOCIATE in the listening server: the control connection opens the
// client's address for datagrams and closes it again when it ends.
#include "server/socksserver.h"
#include "support/server/idlesweep.h"

#include <QtTest>

#include <QTcpSocket>
#include <QUdpSocket>

#include <atomic>

namespace {

// What a loaded machine meets: the relay's first answer comes from worker
// threads that may still be starting, under AddressSanitizer, with every
// core busy.
constexpr int kLoadedMs = 60000;

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

class TstUdpAssociation : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // a fixed port on 127.0.0.1: only in a network namespace of its own
        QVERIFY2(!qEnvironmentVariableIsEmpty("VEXALO_NETNS"), "must run inside scripts/netns-run");
    }

    void init()
    {
        m_seconds = 1000000;
        m_ms = 0;
        m_server.reset(new SocksServer);
        // The clocks are read on the relay's threads while the test moves
        // them.
        m_server->setClock([this] { return m_seconds.load(); });
        m_server->udpRelay().setClock([this] { return m_ms.load(); });
        m_server->setAuth(1, 7, QByteArray(16, '\x01'));
        // An unreachable node: datagrams only queue.
        m_server->setRemote(QHostAddress("127.0.0.2"), 9);
        m_port = 1080; // this test has a network namespace of its own
        QVERIFY(m_server->startListening(m_port));
    }

    void associationLivesWithItsConnection()
    {
        QTcpSocket *control = associate();
        QVERIFY(control);
        QTRY_VERIFY_WITH_TIMEOUT(m_server->udpRelay().associations()->contains(QHostAddress("127.0.0.1")), kLoadedMs);
        QVERIFY(!m_server->udpRelay().associations()->contains(QHostAddress("127.0.0.2")));
        QTcpSocket *second = associate();
        QVERIFY(second);
        QCOMPARE(openSessions(), 2);
        control->abort();
        QTRY_COMPARE_WITH_TIMEOUT(openSessions(), 1, kLoadedMs); // the relay has seen the first one go
        QVERIFY(m_server->udpRelay().associations()->contains(QHostAddress("127.0.0.1"))); // the second one holds it
        second->disconnectFromHost();
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->udpRelay().associations()->contains(QHostAddress("127.0.0.1")), kLoadedMs);
    }

    void datagramsKeepASilentControlConnection()
    {
        QTcpSocket *control = associate();
        QVERIFY(control);
        QUdpSocket udp;
        QVERIFY(udp.bind(QHostAddress("127.0.0.1"), 0));
        const QByteArray datagram = hex("00 00 00 01 c0 00 02 07 00 07") + "ping";
        // Datagrams flow for four minutes while the connection is silent.
        for (int minute = 1; minute <= 4; ++minute) {
            m_seconds += 60;
            m_ms += 60000;
            const qint64 queued = m_server->udpRelay().queuedBytes();
            udp.writeDatagram(datagram, QHostAddress::LocalHost, m_port);
            // the relay has taken this minute's datagram (the node is
            // unreachable: every frame stays queued)
            QTRY_VERIFY_WITH_TIMEOUT(m_server->udpRelay().queuedBytes() > queued, kLoadedMs);
            QVERIFY(sweepEveryWorker(*m_server, kLoadedMs));
            QCOMPARE(openSessions(), 1);
        }
        // Then nothing for more than 180 s: the sweep ends the association.
        m_seconds += 181;
        m_ms += 181000;
        QVERIFY(sweepEveryWorker(*m_server, kLoadedMs));
        QTRY_COMPARE_WITH_TIMEOUT(control->state(), QAbstractSocket::UnconnectedState, kLoadedMs);
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->udpRelay().associations()->contains(QHostAddress("127.0.0.1")), kLoadedMs);
    }

private:
    // Sessions of the server that are not closed, on whichever thread.
    int openSessions() const { return m_server->openSessionCount(); }

    // A UDP ASSOCIATE on a new control connection; null on failure.
    QTcpSocket *associate()
    {
        auto *s = new QTcpSocket(this);
        s->connectToHost(QHostAddress::LocalHost, m_port);
        if (!s->waitForConnected(kLoadedMs))
            return nullptr;
        s->write(hex("05 01 00 05 03 00 01 00 00 00 00 00 00"));
        QByteArray reply;
        QElapsedTimer clock;
        clock.start();
        // The listener runs on this thread: wait with its events going.
        while (reply.size() < 12 && s->state() == QAbstractSocket::ConnectedState && clock.elapsed() < kLoadedMs) {
            QTest::qWait(20);
            reply += s->readAll();
        }
        QByteArray expected = hex("05 00 05 00 00 01 7f 00 00 01");
        expected.append(char(m_port >> 8)).append(char(m_port & 0xFF));
        return reply == expected ? s : nullptr;
    }

    QScopedPointer<SocksServer> m_server;
    quint16 m_port = 0;
    std::atomic<qint64> m_seconds{0};
    std::atomic<qint64> m_ms{0};
};

QTEST_GUILESS_MAIN(TstUdpAssociation)
#include "tst_udpassociation.moc"
