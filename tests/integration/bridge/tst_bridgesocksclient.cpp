// The SOCKS5 client against the scripted server: each case runs one
// handshake on the bridge's real event loop and sockets.
#include "bridge/flow/socksclient.h"
#include "fakesocks.h"
#include "loopdriver.h"

#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Tries the text as IPv4 first, then as IPv6. The port is given in host order and converted with
// htons, because BridgeAddress stores it in network order.
BridgeAddress address(const char *text, uint16_t port)
{
    uint8_t bytes[16];
    if (inet_pton(AF_INET, text, bytes) == 1)
        return BridgeAddress::ipv4(bytes, htons(port));
    inet_pton(AF_INET6, text, bytes);
    return BridgeAddress::ipv6(bytes, htons(port));
}

// A local port with nobody listening.
int closedPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

} // namespace

class TestSocksClient : public QObject {
    Q_OBJECT
private slots:
    void handshake_data()
    {
        QTest::addColumn<QStringList>("server");
        QTest::addColumn<QString>("user");       // empty: offer no authentication
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("up");
        QTest::addColumn<QString>("bound");     // expected BND.ADDR when up, "" for the server's own

        // Each row's server list is passed to the fake server as its arguments. The row names
        // state the behaviour being scripted.
        QTest::newRow("ipv4 reply") << QStringList{} << "" << "" << true << "";
        QTest::newRow("ipv6 reply") << QStringList{"--bnd", "[2001:db8::7]:4660"} << "" << "" << true << "2001:db8::7";
        QTest::newRow("one byte at a time") << QStringList{"--dribble-ms", "15"} << "" << "" << true << "";
        QTest::newRow("delayed reply") << QStringList{"--delay-ms", "200"} << "" << "" << true << "";
        QTest::newRow("no acceptable method") << QStringList{"--method", "05ff"} << "" << "" << false << "";
        QTest::newRow("method version 4") << QStringList{"--method", "0400"} << "" << "" << false << "";
        QTest::newRow("method not offered") << QStringList{"--method", "0502"} << "" << "" << false << "";
        QTest::newRow("password accepted") << QStringList{"--method", "0502", "--auth", "alice:s3cret"} << "alice" << "s3cret" << true << "";
        QTest::newRow("password refused") << QStringList{"--method", "0502", "--auth", "alice:other"} << "alice" << "s3cret" << false << "";
        QTest::newRow("reply code 5") << QStringList{"--reply-code", "5"} << "" << "" << false << "";
        QTest::newRow("reply version 4") << QStringList{"--reply-version", "4"} << "" << "" << false << "";
        QTest::newRow("reply with a name") << QStringList{"--reply-atyp", "3"} << "" << "" << false << "";
        QTest::newRow("close before reply") << QStringList{"--close-at", "request"} << "" << "" << false << "";
        QTest::newRow("close after greeting") << QStringList{"--close-at", "greeting"} << "" << "" << false << "";
        // "refused" is not a fake-server argument; handshake checks for it and starts no server.
        QTest::newRow("refused connection") << QStringList{"refused"} << "" << "" << false << "";
    }

    void handshake()
    {
        QFETCH(QStringList, server);
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(bool, up);
        QFETCH(QString, bound);

        FakeSocks fake;
        const bool refused = server == QStringList{"refused"};
        int port = 0;
        if (refused) {
            port = closedPort();
        } else {
            QVERIFY(fake.start(server));
            port = fake.port;
        }

        LoopDriver driver;
        // One offer is always made. A default-constructed offer is used when there is no user;
        // otherwise it is method 2, SOCKS5 username/password, with the row's credentials.
        std::vector<SocksAuthOffer> offers(1);
        if (!user.isEmpty()) {
            offers[0].method = 2;
            offers[0].username = user.toStdString();
            offers[0].password = password.toStdString();
        }
        std::vector<SocksClient::Event> events;
        SocksClient client;
        QVERIFY(client.create(address("127.0.0.1", uint16_t(port)), offers, address("203.0.113.5", 443), false,
                              *driver.loop, [&](SocksClient::Event e) { events.push_back(e); }));
        // The handshake has ended once the latest event is Up or Error.
        auto ended = [&]() {
            return !events.empty()
                && (events.back() == SocksClient::Event::Up || events.back() == SocksClient::Event::Error);
        };
        QVERIFY(driver.run({{ended, {}}}));

        QCOMPARE(events.back(), up ? SocksClient::Event::Up : SocksClient::Event::Error);
        // A refused connect yields Error alone. Every other row yields Connected first, then
        // exactly one of Up or Error.
        QCOMPARE(events.size(), size_t(refused ? 1 : 2));
        if (!refused)
            QCOMPARE(events.front(), SocksClient::Event::Connected);
        // Failing rows stop here, because the request and auth checks only make sense after a
        // successful handshake.
        if (!up) {
            client.release();
            return;
        }
        // The request named the destination with CONNECT.
        const QList<QJsonObject> requests = fake.eventsNamed("request");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].value("cmd").toInt(), 1);
        QCOMPARE(requests[0].value("addr").toString(), QString("203.0.113.5"));
        QCOMPARE(requests[0].value("port").toInt(), 443);
        // 4660 is the port given in the "--bnd" argument of the IPv6 row.
        const BridgeAddress expected = bound.isEmpty() ? BridgeAddress() : address(bound.toLatin1().constData(), 4660);
        if (!bound.isEmpty()) {
            QVERIFY(client.boundAddress() == expected);
        } else {
            BridgeAddress local;
            QCOMPARE(client.boundAddress().family, AddressFamily::IPv4);
            // hostPort gives the port in host order. In its default reply the fake names its own
            // endpoint, so the port is the one it listens on.
            QCOMPARE(int(client.boundAddress().hostPort()), port);   // the fake names its own endpoint
            QVERIFY(client.localAddress(local));
        }
        if (!user.isEmpty()) {
            // With credentials, the fake must have logged exactly one auth attempt, for this user,
            // and accepted it.
            const QList<QJsonObject> auth = fake.eventsNamed("auth");
            QCOMPARE(auth.size(), 1);
            QCOMPARE(auth[0].value("user").toString(), user);
            QVERIFY(auth[0].value("ok").toBool());
        }
        client.release();
    }

    // Once up, the stream carries the user's bytes both ways.
    void streamAfterUp()
    {
        FakeSocks fake;
        // In echo mode the fake returns whatever arrives, so the full message must come back
        // unchanged.
        QVERIFY(fake.start({"--mode", "echo"}));
        LoopDriver driver;
        std::vector<SocksClient::Event> events;
        SocksClient client;
        QVERIFY(client.create(address("127.0.0.1", uint16_t(fake.port)), {SocksAuthOffer{}},
                              address("198.51.100.9", 7), false, *driver.loop,
                              [&](SocksClient::Event e) { events.push_back(e); }));
        const QByteArray message("hello through the stream");
        QByteArray received;
        uint8_t buffer[64];
        auto isUp = [&]() { return !events.empty() && events.back() == SocksClient::Event::Up; };
        QVERIFY(driver.run({
            {isUp, [&]() {
                 client.sendInterface().setDoneHandler([](int) {});
                 client.receiveInterface().setDoneHandler([&](int n) {
                     received.append(reinterpret_cast<const char *>(buffer), n);
                     if (received.size() < message.size())
                         client.receiveInterface().receive(buffer, sizeof buffer);
                 });
                 client.sendInterface().send(reinterpret_cast<const uint8_t *>(message.constData()), message.size());
                 client.receiveInterface().receive(buffer, sizeof buffer);
             }},
            {[&]() { return received.size() >= message.size(); }, {}},
        }));
        QCOMPARE(received, message);
        client.release();
    }

    // The server closing its side after up is its own event: not an error,
    // and only after every byte it sent has been received.
    void serverClosesAfterUp()
    {
        FakeSocks fake;
        // In this mode the fake sends 3000 bytes and then closes its side.
        QVERIFY(fake.start({"--mode", "source:3000"}));
        LoopDriver driver;
        std::vector<SocksClient::Event> events;
        QByteArray received;
        int receivedAtClose = -1;
        SocksClient client;
        uint8_t buffer[512];
        QVERIFY(client.create(address("127.0.0.1", uint16_t(fake.port)), {SocksAuthOffer{}},
                              address("198.51.100.9", 80), false, *driver.loop, [&](SocksClient::Event e) {
                                  events.push_back(e);
                                  // The byte count is captured at the moment Closed arrives. This
                                  // proves the close is reported only after all 3000 bytes were
                                  // received.
                                  if (e == SocksClient::Event::Closed)
                                      receivedAtClose = received.size();
                              }));
        auto isUp = [&]() { return !events.empty() && events.back() == SocksClient::Event::Up; };
        auto ended = [&]() {
            return !events.empty()
                && (events.back() == SocksClient::Event::Closed || events.back() == SocksClient::Event::Error);
        };
        QVERIFY(driver.run({
            {isUp, [&]() {
                 client.receiveInterface().setDoneHandler([&](int n) {
                     received.append(reinterpret_cast<const char *>(buffer), n);
                     client.receiveInterface().receive(buffer, sizeof buffer);
                 });
                 client.receiveInterface().receive(buffer, sizeof buffer);
             }},
            {ended, {}},
        }));
        // The exact sequence rules out an Error event and any duplicate events.
        QCOMPARE(events, (std::vector<SocksClient::Event>{SocksClient::Event::Connected, SocksClient::Event::Up,
                                                          SocksClient::Event::Closed}));
        QByteArray expected(3000, 0);
        for (int i = 0; i < expected.size(); ++i)
            expected[i] = char(i % 251);
        QCOMPARE(received, expected);
        QCOMPARE(receivedAtClose, expected.size());
        client.release();
    }
};

// The guiless main creates a QCoreApplication, with no GUI, before running the tests.
QTEST_GUILESS_MAIN(TestSocksClient)
#include "tst_bridgesocksclient.moc"
