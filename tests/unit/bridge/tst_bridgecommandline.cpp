/*
 * Checks, as Qt Test data-driven cases, how BridgeCommandLine::parse reads its four arguments
 * (interface address, netmask, SOCKS server, TAP spec) and how TapSpec::parse splits a spec. Each
 * _data function lists rows giving the expected verdict and, for accepted rows, the expected
 * bytes; the matching slot builds the input, compares the verdict and returns early on a rejected
 * row. Addresses are compared as raw byte arrays built by two small helpers. QTEST_APPLESS_MAIN
 * runs the slots without creating an application object.
 */
#include "bridge/bridgecommandline.h"
#include "bridge/tun/tapspec.h"

#include <QtTest>

#include <arpa/inet.h>

namespace {

// Copies n raw bytes so an address field can be compared byte by byte with QCOMPARE.
QByteArray bytes(const void *p, int n) { return QByteArray(static_cast<const char *>(p), n); }
// Four bytes in the given order, the in-memory layout of an IPv4 address held in network byte
// order; e.g. quad(10, 10, 0, 1) matches 10.10.0.1.
QByteArray quad(int a, int b, int c, int d)
{
    const char q[4] = {char(a), char(b), char(c), char(d)};
    return QByteArray(q, 4);
}

} // namespace

class TestBridgeCommandLine : public QObject {
    Q_OBJECT
private slots:
    void arguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("ok");
        // Rows use 1 with IPv4 servers and 2 with the bracketed IPv6 one; compared with
        // socksServer.family.
        QTest::addColumn<int>("family");   // of the SOCKS server
        QTest::addColumn<QByteArray>("server");
        QTest::addColumn<int>("port");

        const QString a1 = "10.10.0.1", a2 = "255.255.255.0";
        const QString spec = "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0";
        const QByteArray lo = quad(127, 0, 0, 1);
        // The 16 bytes of ::1: all zero except the last, which is 1.
        QByteArray lo6(16, 0);
        lo6[15] = 1;
        QTest::newRow("client's form") << QStringList{a1, a2, "127.0.0.1:1080", spec} << true << 1 << lo << 1080;
        QTest::newRow("port 0") << QStringList{a1, a2, "127.0.0.1:0", spec} << true << 1 << lo << 0;
        QTest::newRow("port 65535") << QStringList{a1, a2, "127.0.0.1:65535", spec} << true << 1 << lo << 65535;
        QTest::newRow("ipv6 server") << QStringList{a1, a2, "[::1]:1080", spec} << true << 2 << lo6 << 1080;
        QTest::newRow("name resolves") << QStringList{a1, a2, "localhost:1080", spec} << true << 1 << lo << 1080;
        // Rejected rows leave the server columns empty; arguments returns before fetching them.
        QTest::newRow("three arguments") << QStringList{a1, a2, "127.0.0.1:1080"} << false << 0 << QByteArray() << 0;
        QTest::newRow("five arguments") << QStringList{a1, a2, "127.0.0.1:1080", spec, "x"} << false << 0 << QByteArray() << 0;
        QTest::newRow("port 65536") << QStringList{a1, a2, "127.0.0.1:65536", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("empty port") << QStringList{a1, a2, "127.0.0.1:", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("six-digit port") << QStringList{a1, a2, "127.0.0.1:123456", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("no port") << QStringList{a1, a2, "127.0.0.1", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("signed port") << QStringList{a1, a2, "127.0.0.1:+80", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("port with tail") << QStringList{a1, a2, "127.0.0.1:80x", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("ipv6 without brackets") << QStringList{a1, a2, "::1:1080", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("bracket without colon") << QStringList{a1, a2, "[::1]1080", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("unclosed bracket") << QStringList{a1, a2, "[::1:1080", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("empty server") << QStringList{a1, a2, "", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("host of 128") << QStringList{a1, a2, QString(128, 'a') + ":1", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("interface ipv6") << QStringList{"[::1]", a2, "127.0.0.1:1080", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("interface garbage") << QStringList{"10.10.0.x", a2, "127.0.0.1:1080", spec} << false << 0 << QByteArray() << 0;
        QTest::newRow("netmask ipv6") << QStringList{a1, "[ffff::]", "127.0.0.1:1080", spec} << false << 0 << QByteArray() << 0;
    }

    void arguments()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, ok);
        // argv[0] is the program name, so the row's strings become argv[1] onward.
        std::vector<std::string> storage{"tunweave"};
        for (const QString &a : args)
            storage.push_back(a.toStdString());
        // Pointers are taken only once storage is complete, since a later push_back could move the
        // strings and leave earlier c_str pointers dangling.
        std::vector<const char *> argv;
        for (const std::string &s : storage)
            argv.push_back(s.c_str());

        BridgeCommandLine cl;
        std::string error;
        QCOMPARE(BridgeCommandLine::parse(int(argv.size()), argv.data(), cl, error), ok);
        if (!ok) {
            // A rejection must come with a message, and that message must fit on one line.
            QVERIFY(!error.empty());
            QVERIFY(error.find('\n') == std::string::npos);
            return;
        }
        QFETCH(int, family);
        QFETCH(QByteArray, server);
        QFETCH(int, port);
        QCOMPARE(bytes(&cl.interfaceAddress, 4), quad(10, 10, 0, 1));
        QCOMPARE(bytes(&cl.interfaceNetmask, 4), quad(255, 255, 255, 0));
        QCOMPARE(int(cl.socksServer.family), family);
        QCOMPARE(bytes(cl.socksServer.bytes, server.size()), server);
        // The port is held in network byte order, so 1080 is compared after ntohs.
        QCOMPARE(int(ntohs(cl.socksServer.port)), port);
        // The spec is kept as the raw fourth argument, not parsed here.
        QCOMPARE(QString::fromStdString(cl.tapSpec), args.at(3));
    }

    void tapSpec_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("address");
        QTest::addColumn<QByteArray>("netmask");
        const QByteArray mask = quad(255, 255, 255, 0);
        QTest::newRow("client's form") << "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0" << true << "ZRTAP" << quad(10, 10, 0, 23) << mask;
        QTest::newRow("leading zeros") << "tap0901:ZRTAP:010.10.0.23:10.10.0.0:255.255.255.0" << true << "ZRTAP" << quad(10, 10, 0, 23) << mask;
        QTest::newRow("empty name") << "tap0901::10.10.0.23:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("fifth field takes the rest") << "tap0901:ZRTAP:10.10.0.23:10.10.0.0:255.255.255.0:x" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("256") << "tap0901:ZRTAP:256.1.1.1:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("three groups") << "tap0901:ZRTAP:1.2.3:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("five groups") << "tap0901:ZRTAP:1.2.3.4.5:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("four digits") << "tap0901:ZRTAP:0010.1.1.1:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("space") << "tap0901:ZRTAP: 10.1.1.1:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("sign") << "tap0901:ZRTAP:+10.1.1.1:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("empty group") << "tap0901:ZRTAP:10..1.1:10.10.0.0:255.255.255.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("four fields") << "tap0901:ZRTAP:10.10.0.23:10.10.0.0" << false << "" << QByteArray() << QByteArray();
        QTest::newRow("empty") << "" << false << "" << QByteArray() << QByteArray();
    }

    void tapSpec()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        TapSpec spec;
        QCOMPARE(TapSpec::parse(text.toStdString(), spec), ok);
        if (!ok)
            return;
        QFETCH(QString, name);
        QFETCH(QByteArray, address);
        QFETCH(QByteArray, netmask);
        QCOMPARE(QString::fromStdString(spec.componentId), QString("tap0901"));
        QCOMPARE(QString::fromStdString(spec.connectionName), name);
        QCOMPARE(bytes(&spec.address, 4), address);
        QCOMPARE(bytes(&spec.network, 4), quad(10, 10, 0, 0));
        QCOMPARE(bytes(&spec.netmask, 4), netmask);
    }
};

QTEST_APPLESS_MAIN(TestBridgeCommandLine)
#include "tst_bridgecommandline.moc"
