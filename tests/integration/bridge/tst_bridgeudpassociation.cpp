// UDP associations against the scripted SOCKS5 server: created by a first
// datagram, released by the DNS answer, by idle time or by the handshake
// deadline, never leaking a socket.
#include "bridge/flow/udpassociateclient.h"
#include "fakesocks.h"
#include "loopdriver.h"

#include <QtTest>

#include <algorithm>
#include <arpa/inet.h>

namespace {

BridgeAddress address(const char *text, uint16_t port)
{
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return BridgeAddress::ipv4(bytes, htons(port));
    inet_pton(AF_INET6, text, bytes);
    return BridgeAddress::ipv6(bytes, htons(port));
}

std::vector<uint8_t> dnsQuery(uint16_t id)
{
    std::vector<uint8_t> q{uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    const uint8_t name[] = {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1};
    q.insert(q.end(), name, name + sizeof name);
    return q;
}

struct Reply {
    BridgeAddress source;
    BridgeAddress remote;
    std::vector<uint8_t> payload;
};

// The bridge's UDP client on a driven loop, talking to one scripted server.
struct Fixture {
    Fixture(int port, UdpAssociateClient::Settings settings, const char *server)
    {
        if (settings.udpMtu == 0)
            settings.udpMtu = 1472;
        udp = std::make_unique<UdpAssociateClient>(
            *driver.loop, settings, address(server, uint16_t(port)), std::vector<SocksAuthOffer>(1),
            [this](const BridgeAddress &s, const BridgeAddress &r, const uint8_t *d, size_t n) {
                replies.push_back({s, r, std::vector<uint8_t>(d, d + n)});
            });
    }
    void submit(const BridgeAddress &from, const BridgeAddress &to, const std::vector<uint8_t> &data)
    {
        udp->submit(from, to, data.data(), data.size());
    }

    LoopDriver driver;
    std::unique_ptr<UdpAssociateClient> udp;
    std::vector<Reply> replies;
};

// A step condition that holds when it is asked again on a later turn of
// the loop: by then every timer that was due before that turn has run.
std::function<bool()> nextTurn()
{
    auto asked = std::make_shared<bool>(false);
    return [asked]() {
        const bool again = *asked;
        *asked = true;
        return again;
    };
}

const BridgeAddress app = address("10.10.0.23", 53000);
const BridgeAddress resolver = address("198.51.100.53", 53);

} // namespace

class TestUdpAssociation : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> make(const QStringList &fakeArgs, UdpAssociateClient::Settings settings = {},
                                  const char *server = "127.0.0.1")
    {
        m_fake = std::make_unique<FakeSocks>();
        if (!m_fake->start(fakeArgs + QStringList{"--listen", server}))
            return nullptr;
        return std::make_unique<Fixture>(m_fake->port, settings, server);
    }
    FakeSocks &fake() { return *m_fake; }

    std::unique_ptr<FakeSocks> m_fake;

private slots:
    void cleanup() { m_fake.reset(); }

    // One query, one answer: the answer is written back from the resolver's
    // address and the association ends right after it.
    void releasedByDnsAnswer_data()
    {
        QTest::addColumn<QString>("server");
        QTest::newRow("ipv4 server") << "127.0.0.1";
        QTest::newRow("ipv6 server") << "::1";
    }

    void releasedByDnsAnswer()
    {
        QFETCH(QString, server);
        const QByteArray serverText = server.toLatin1();
        auto f = make({"--udp-mode", "dns"}, {}, serverText.constData());
        QVERIFY(f);
        const int withFake = openDescriptors();
        f->submit(app, resolver, dnsQuery(0x1234));
        QCOMPARE(f->udp->count(), size_t(1));
        QVERIFY(f->driver.run({{[&]() { return !f->replies.empty(); }, {}}}));
        QCOMPARE(f->replies.size(), size_t(1));
        QCOMPARE(f->udp->count(), size_t(0));
        const Reply &r = f->replies[0];
        QVERIFY(r.source == app);
        QVERIFY(r.remote == resolver);
        QCOMPARE(int((r.payload[0] << 8) | r.payload[1]), 0x1234);
        QVERIFY(r.payload[2] & 0x80);
        // The datagram came from the address the request announced.
        const QList<QJsonObject> udp = fake().eventsNamed("udp");
        QCOMPARE(udp.size(), 1);
        QVERIFY(udp[0].value("matches_request").toBool());
        QCOMPARE(udp[0].value("dst").toString(), QString("198.51.100.53"));
        QCOMPARE(openDescriptors(), withFake);
    }

    // A retransmission before the answer uses the same association, which
    // still ends with the answer to that id.
    void retransmittedQuery()
    {
        auto f = make({"--udp-mode", "dns", "--delay-ms", "100"});
        QVERIFY(f);
        f->submit(app, resolver, dnsQuery(0x0101));
        f->submit(app, resolver, dnsQuery(0x0101));
        QCOMPARE(f->udp->count(), size_t(1));
        QVERIFY(f->driver.run({{[&]() { return !f->replies.empty(); }, {}}}));
        QCOMPARE(f->udp->count(), size_t(0));
        const QList<QJsonObject> udp = fake().eventsNamed("udp");
        QVERIFY(udp.size() >= 1);
        QCOMPARE(fake().count("request"), 1);
    }

    // A second id on the same source makes it an ordinary association: it
    // stays after both answers and ends 10 s after its last send; the
    // datagrams it received do not keep it alive.
    void otherIdThenIdle()
    {
        auto f = make({"--udp-mode", "dns"});
        QVERIFY(f);
        f->submit(app, resolver, dnsQuery(0x0001));
        f->submit(app, resolver, dnsQuery(0x0002));
        bool stayed = false, heldAt9 = false;
        QVERIFY(f->driver.run({
            {[&]() { return f->replies.size() == 2; },
             [&]() { stayed = f->udp->count() == 1; f->driver.advance(9000); }},
            {nextTurn(), [&]() { heldAt9 = f->udp->count() == 1; f->driver.advance(1001); }},
            {[&]() { return f->udp->count() == 0; }, {}},
            {[&]() { return fake().count("association_closed") == 1; }, {}},
        }));
        QVERIFY(stayed);
        QVERIFY(heldAt9);
    }

    // A SOCKS server that accepts and never answers: the association is
    // given up 10 s after it was made, with its connection and socket.
    void handshakeDeadline()
    {
        auto f = make({"--hold", "request"});
        QVERIFY(f);
        const int before = openDescriptors();
        f->submit(app, resolver, dnsQuery(7));
        bool heldAt9 = false;
        QVERIFY(f->driver.run({
            {[&]() { return fake().count("request") == 1; }, [&]() { f->driver.advance(9900); }},
            {nextTurn(), [&]() { heldAt9 = f->udp->count() == 1; f->driver.advance(200); }},
            {[&]() { return f->udp->count() == 0; }, {}},
            {[&]() { return fake().count("closed") == 1; }, {}},
        }));
        QVERIFY(heldAt9);
        QCOMPARE(openDescriptors(), before);
        // The source can start again afterwards.
        f->submit(app, resolver, dnsQuery(8));
        QCOMPARE(f->udp->count(), size_t(1));
    }

    void associationLimit()
    {
        UdpAssociateClient::Settings settings;
        settings.maxAssociations = 3;
        auto f = make({"--udp-mode", "mute"}, settings);
        QVERIFY(f);
        for (uint16_t port = 1; port <= 4; ++port)
            f->submit(address("10.10.0.23", port), resolver, dnsQuery(port));
        QCOMPARE(f->udp->count(), size_t(3));
        QVERIFY(f->driver.run({
            {[&]() { return fake().count("udp") == 3; }, [&]() { f->driver.advance(10001); }},
            // Once the others have ended, the fourth source gets through.
            {[&]() { return f->udp->count() == 0; },
             [&]() { f->submit(address("10.10.0.23", 4), resolver, dnsQuery(40)); }},
            {[&]() { return fake().count("udp") >= 4 && fake().eventsNamed("udp").last().value("id").toInt() == 40; }, {}},
        }));
        QCOMPARE(f->udp->count(), size_t(1));
        // The datagram dropped at the limit never went out.
        const QList<QJsonObject> udp = fake().eventsNamed("udp");
        QCOMPARE(udp.size(), 4);
        QVERIFY(std::none_of(udp.begin(), udp.end(), [](const QJsonObject &e) { return e.value("id").toInt() == 4; }));
    }

    void replyFilter_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("largest payload") << QStringList{"--udp-reply-size", "100"} << true;
        QTest::newRow("one byte over") << QStringList{"--udp-reply-size", "101"} << false;
        QTest::newRow("from another port") << QStringList{"--udp-reply-from", "wrong"} << false;
        QTest::newRow("ipv6 remote passed on") << QStringList{"--udp-reply-remote", "2001:db8::53"} << true;
    }

    // Replies are taken only from the relay's endpoint and up to the UDP MTU.
    // The fake follows every answer with a plain marker reply from the relay
    // endpoint: once the marker is in, the answer before it has been
    // delivered or dropped.
    void replyFilter()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, delivered);
        UdpAssociateClient::Settings s;
        s.udpMtu = 100;
        auto f = make(QStringList{"--udp-mode", "echo", "--udp-reply-marker"} + args, s);
        QVERIFY(f);
        const BridgeAddress peer = address("198.51.100.20", 4000);
        const std::vector<uint8_t> marker{'e', 'n', 'd'};
        f->submit(app, peer, {9, 9, 9});
        QVERIFY(f->driver.run({
            {[&]() { return !f->replies.empty() && f->replies.back().payload == marker; }, {}},
        }));
        QCOMPARE(f->replies.size(), size_t(delivered ? 2 : 1));
        QVERIFY(f->replies.back().remote == peer);
        if (delivered)
            QVERIFY(f->replies.front().payload != marker);
    }
};

QTEST_GUILESS_MAIN(TestUdpAssociation)
#include "tst_bridgeudpassociation.moc"
