/*
 * Tests the platform parsers without touching the live system: IPv4 text and masks, routes,
 * addresses and link state from the JSON that ip prints, /proc/net/tcp tables, the resolv.conf
 * block editor and the resolvectl back end, GVariant quoting for gsettings, and the readers of
 * network adapters and processes. Classes that run commands take a RecordingRunner, which records
 * each command line and answers with responses set through respond(). Readers of /sys and /proc
 * take a root folder, filled here by writeFile under m_dir.
 */
#include <QtTest>

#include "platform/desktopproxy.h"
#include "platform/dnssettings.h"
#include "platform/iproute.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"
#include "platform/processtable.h"
#include "support/platform/recordingrunner.h"
#include "platform/tcpporttable.h"

// The pure parts of the platform layer: parsers of what the system tools
// print, the resolv.conf editor, GVariant quoting, and the sysfs and /proc
// readers over fixture folders.
class TestPlatformParsers : public QObject
{
    Q_OBJECT
private slots:
    void ipv4Parse_data();
    void ipv4Parse();
    void ipv4PrefixLength_data();
    void ipv4PrefixLength();
    void routesFromJson();
    void routesRejectGarbage_data();
    void routesRejectGarbage();
    void addressesFromJson();
    void linkState_data();
    void linkState();
    void tcpTable();
    void tcpTableFromFixture();
    void resolvConfBlocks();
    void resolvConfFileBackend();
    void resolvectlBackend();
    void resolvectlRefusesOptionNames();
    void gvariantQuoting_data();
    void gvariantQuoting();
    void desktopProxyReadsBack();
    void adaptersFromSysfs();
    void interfaceNames_data();
    void interfaceNames();
    void processSnapshot();
    void imageNames_data();
    void imageNames();

private:
    void writeFile(const QString &path, const QByteArray &content);
    QTemporaryDir m_dir;
};

// Creates the parent folders first, so a fixture file can be written at any depth in one call.
void TestPlatformParsers::writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(content);
}

void TestPlatformParsers::ipv4Parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<quint32>("value");
    QTest::newRow("plain") << "192.0.2.1" << true << 0xC0000201u;
    QTest::newRow("zero") << "0.0.0.0" << true << 0u;
    QTest::newRow("max") << "255.255.255.255" << true << 0xFFFFFFFFu;
    // Rejected forms: a field over 255, too few or too many fields, an empty field, a sign, a
    // trailing blank, a leading minus, and a field of four digits even when its value fits.
    QTest::newRow("too big") << "192.0.2.256" << false << 0u;
    QTest::newRow("three fields") << "192.0.2" << false << 0u;
    QTest::newRow("five fields") << "1.2.3.4.5" << false << 0u;
    QTest::newRow("empty field") << "1..3.4" << false << 0u;
    QTest::newRow("sign") << "+1.2.3.4" << false << 0u;
    QTest::newRow("blank") << "1.2.3.4 " << false << 0u;
    QTest::newRow("option") << "-1.2.3.4" << false << 0u;
    QTest::newRow("long field") << "0001.2.3.4" << false << 0u;
}

void TestPlatformParsers::ipv4Parse()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    QFETCH(quint32, value);
    quint32 parsed = 0;
    // Only accepted text is converted back, and it must come back identical, so each accepted row
    // is already in the form text() writes.
    QCOMPARE(Ipv4::parse(text, &parsed), ok);
    if (ok) {
        QCOMPARE(parsed, value);
        QCOMPARE(Ipv4::text(parsed), text);
    }
}

// Only masks whose set bits run unbroken down from the top bit have a length; any other mask gives
// -1.
void TestPlatformParsers::ipv4PrefixLength_data()
{
    QTest::addColumn<quint32>("mask");
    QTest::addColumn<int>("length");
    QTest::newRow("/0") << 0u << 0;
    QTest::newRow("/1") << 0x80000000u << 1;
    QTest::newRow("/24") << 0xFFFFFF00u << 24;
    QTest::newRow("/32") << 0xFFFFFFFFu << 32;
    QTest::newRow("hole") << 0xFF00FF00u << -1;
    QTest::newRow("reversed") << 0x000000FFu << -1;
    QTest::newRow("last bit") << 0x00000001u << -1;
}

void TestPlatformParsers::ipv4PrefixLength()
{
    QFETCH(quint32, mask);
    QFETCH(int, length);
    QCOMPARE(Ipv4::prefixLength(mask), length);
    // For a valid length, mask() must rebuild the same mask: 24 gives 0xFFFFFF00.
    if (length >= 0)
        QCOMPARE(Ipv4::mask(length), mask);
}

// Six routes go in and four come out, in input order: the unreachable route and the one spread
// over nexthops are left out, and the vb route stays first though its metric 50 is above the next
// one's 0.
void TestPlatformParsers::routesFromJson()
{
    const QByteArray json = R"([
      {"dst":"default","gateway":"198.51.100.1","dev":"vb","metric":50,"flags":[]},
      {"dst":"default","gateway":"192.0.2.1","dev":"va","flags":[]},
      {"type":"unreachable","dst":"default","metric":4278198272,"flags":[]},
      {"dst":"default","metric":10,"nexthops":[{"gateway":"192.0.2.2","dev":"va"}]},
      {"dst":"192.0.2.0/24","dev":"va","protocol":"kernel","scope":"link","prefsrc":"192.0.2.20","flags":[]},
      {"dst":"203.0.113.9","gateway":"192.0.2.1","dev":"va","flags":[]}
    ])";
    QVector<RouteEntry> routes;
    QVERIFY(IpRoute::parseRoutes(json, &routes));
    QCOMPARE(routes.size(), 4);
    QVERIFY(routes[0].isDefault());
    QVERIFY(routes[0].hasGateway);
    QCOMPARE(Ipv4::text(routes[0].gateway), QStringLiteral("198.51.100.1"));
    QCOMPARE(routes[0].device, QStringLiteral("vb"));
    QCOMPARE(routes[0].metric, 50u);
    QCOMPARE(routes[1].metric, 0u);  // no metric printed: 0
    QCOMPARE(routes[2].prefixLength, 24);
    QVERIFY(!routes[2].hasGateway);
    QVERIFY(routes[2].hasPreferredSource);
    QCOMPARE(Ipv4::text(routes[2].preferredSource), QStringLiteral("192.0.2.20"));
    QCOMPARE(routes[3].prefixLength, 32);  // a host route is printed without /32
    QCOMPARE(Ipv4::text(routes[3].destination), QStringLiteral("203.0.113.9"));
}

void TestPlatformParsers::routesRejectGarbage_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::newRow("not json") << QByteArray("default via 192.0.2.1 dev va");
    QTest::newRow("object") << QByteArray(R"({"dst":"default"})");
    QTest::newRow("truncated") << QByteArray(R"([{"dst":"default","gateway":"192.0.2.1")");
}

void TestPlatformParsers::routesRejectGarbage()
{
    QFETCH(QByteArray, json);
    QVector<RouteEntry> routes;
    QVERIFY(!IpRoute::parseRoutes(json, &routes));
    // Null outputs are passed here, so these calls must return false without writing through them
    // for the test to run at all.
    QVERIFY(!IpRoute::parseAddresses(json, nullptr));
    QVERIFY(!IpRoute::parsePrefixLengthsTo(json, 0, nullptr));
    bool up = false;
    QVERIFY(!IpRoute::parseLinkUp(json, &up));
}

// Only UP counts: LOWER_UP alone is down, NO-CARRIER with UP is up. Input is understood only when
// it holds exactly one link carrying a flags list.
void TestPlatformParsers::linkState_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("understood");
    QTest::addColumn<bool>("up");
    QTest::newRow("up") << QByteArray(R"([{"ifname":"t","flags":["POINTOPOINT","NOARP","UP","LOWER_UP"]}])") << true
                        << true;
    QTest::newRow("up without carrier")
        << QByteArray(R"([{"ifname":"t","flags":["NO-CARRIER","POINTOPOINT","UP"]}])") << true << true;
    QTest::newRow("down") << QByteArray(R"([{"ifname":"t","flags":["POINTOPOINT","NOARP"]}])") << true << false;
    QTest::newRow("carrier is not up") << QByteArray(R"([{"ifname":"t","flags":["LOWER_UP"]}])") << true << false;
    QTest::newRow("no flags") << QByteArray(R"([{"ifname":"t"}])") << false << false;
    QTest::newRow("no link") << QByteArray("[]") << false << false;
    QTest::newRow("two links") << QByteArray(R"([{"flags":["UP"]},{"flags":["UP"]}])") << false << false;
}

void TestPlatformParsers::linkState()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, understood);
    QFETCH(bool, up);
    // Started at the opposite of the expected value, so a parser that reports success without
    // writing fails the comparison.
    bool isUp = !up;
    QCOMPARE(IpRoute::parseLinkUp(json, &isUp), understood);
    if (understood)
        QCOMPARE(isUp, up);
}

// Only inet entries are taken, each one per interface: va gives two addresses and the inet6
// address of vb is skipped.
void TestPlatformParsers::addressesFromJson()
{
    const QByteArray json = R"([
      {"ifindex":3,"ifname":"va","addr_info":[
        {"family":"inet","local":"192.0.2.20","prefixlen":24,"scope":"global"},
        {"family":"inet","local":"192.0.2.77","prefixlen":32,"scope":"global"}]},
      {"ifindex":4,"ifname":"vb","addr_info":[
        {"family":"inet6","local":"2001:db8::1","prefixlen":64}]}
    ])";
    QVector<InterfaceAddress> list;
    QVERIFY(IpRoute::parseAddresses(json, &list));
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].device, QStringLiteral("va"));
    QCOMPARE(Ipv4::text(list[0].address), QStringLiteral("192.0.2.20"));
    QCOMPARE(list[0].prefixLength, 24);
    QCOMPARE(list[1].prefixLength, 32);
}

// The port follows the colon in hex: 0438 is 1080, D431 is 54321 and 1F90 is 8080. Local ports are
// taken from every row whatever its state.
void TestPlatformParsers::tcpTable()
{
    const QByteArray v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0438 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
        "   1: 0100007F:D431 0100007F:0438 01 00000000:00000000 00:00000000 00000000     0        0 2 1 0 20 4 30 10 -1\n";
    const QByteArray v6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue\n"
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000\n";
    QList<quint16> ports;
    QVERIFY(TcpPortTable::parse(v4, &ports));
    QVERIFY(TcpPortTable::parse(v6, &ports));
    // The second parse appended to the first one's result in the same list.
    QCOMPARE(ports, (QList<quint16>{1080, 54321, 8080}));
    QList<quint16> bad;
    // A local address without a port, or with a port that is not hex, makes the whole table fail.
    QVERIFY(!TcpPortTable::parse("header\n   0: 0100007F 00000000:0000 0A\n", &bad));
    QVERIFY(!TcpPortTable::parse("header\n   0: 0100007F:XYZW 00000000:0000 0A\n", &bad));
}

void TestPlatformParsers::tcpTableFromFixture()
{
    const QString root = m_dir.filePath(QStringLiteral("proc-tcp"));
    const QByteArray header = "  sl  local_address rem_address   st\n";
    // Both rows have local port 1080, yet it appears only once in the result.
    writeFile(root + QStringLiteral("/net/tcp"),
              header + "   0: 0100007F:0438 00000000:0000 0A\n   1: 0100007F:0438 0100007F:9C40 01\n");
    QList<quint16> ports;
    // no tcp6 (IPv6 switched off): still fine
    QVERIFY(TcpPortTable(root).localPorts(&ports));
    QCOMPARE(ports, QList<quint16>{1080});
    // The short remote field 0:0 does not make the row fail.
    writeFile(root + QStringLiteral("/net/tcp6"), header + "   0: 00000000000000000000000000000000:0050 0:0 0A\n");
    QVERIFY(TcpPortTable(root).localPorts(&ports));
    QCOMPARE(ports, (QList<quint16>{1080, 80}));
    // A root without net/tcp is a failure, unlike a missing tcp6.
    QVERIFY(!TcpPortTable(m_dir.filePath(QStringLiteral("no-such-proc"))).localPorts(&ports));
}

// withServers wraps the given servers in begin and end comment lines naming the adapter, placed
// before the original text; serversIn reads them back from that adapter's block only.
void TestPlatformParsers::resolvConfBlocks()
{
    const QByteArray original = "# written by the network manager\nsearch example.test\nnameserver 192.0.2.53\n"
                                "options edns0\n";
    const QByteArray set = DnsSettings::withServers(original, QStringLiteral("ZRTAP"),
                                                    {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")});
    // Ours come first (resolvers use at most three, in order) and the rest
    // is untouched.
    QCOMPARE(set, QByteArray("# vexalo ZRTAP begin\nnameserver 198.51.100.1\nnameserver 198.51.100.2\n"
                             "# vexalo ZRTAP end\n")
                      + original);
    QCOMPARE(DnsSettings::serversIn(set, QStringLiteral("ZRTAP")),
             (QStringList{QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")}));
    QVERIFY(DnsSettings::serversIn(set, QStringLiteral("other")).isEmpty());
    // Setting again replaces the block instead of stacking a second one.
    const QByteArray again = DnsSettings::withServers(set, QStringLiteral("ZRTAP"), {QStringLiteral("203.0.113.5")});
    QCOMPARE(again.count("# vexalo ZRTAP begin"), 1);
    QCOMPARE(DnsSettings::serversIn(again, QStringLiteral("ZRTAP")), QStringList{QStringLiteral("203.0.113.5")});
    // Clearing gives back the file byte for byte.
    QCOMPARE(DnsSettings::withServers(again, QStringLiteral("ZRTAP"), {}), original);
    // Another adapter's block survives ours.
    const QByteArray two = DnsSettings::withServers(set, QStringLiteral("tun9"), {QStringLiteral("203.0.113.7")});
    // Removing ZRTAP's block from a file holding both must equal adding tun9's block to the
    // original, so the other block and its place survive.
    QCOMPARE(DnsSettings::withServers(two, QStringLiteral("ZRTAP"), {}),
             DnsSettings::withServers(original, QStringLiteral("tun9"), {QStringLiteral("203.0.113.7")}));
    // A begin line without its end is someone else's text, kept as it is.
    const QByteArray stray = "# vexalo ZRTAP begin\nnameserver 192.0.2.53\n";
    QCOMPARE(DnsSettings::withServers(stray, QStringLiteral("ZRTAP"), {}), stray);
    // A file without a final newline keeps its last line.
    QCOMPARE(DnsSettings::withServers("nameserver 192.0.2.53", QStringLiteral("ZRTAP"), {}),
             QByteArray("nameserver 192.0.2.53\n"));
}

void TestPlatformParsers::resolvConfFileBackend()
{
    const QString path = m_dir.filePath(QStringLiteral("resolv.conf"));
    const QByteArray original = "nameserver 192.0.2.53\n";
    writeFile(path, original);
    // A link to the file, as /etc/resolv.conf often is: written through.
    const QString link = m_dir.filePath(QStringLiteral("resolv-link.conf"));
    QVERIFY(QFile::link(path, link));
    RecordingRunner runner;
    DnsSettings dns(runner, DnsSettings::Backend::ResolvConf, link, 1000);
    QVERIFY(dns.setServers(QStringLiteral("ZRTAP"), {0xC6336401u}));
    QVERIFY(dns.addServer(QStringLiteral("ZRTAP"), 0xC6336402u));
    QVERIFY(dns.addServer(QStringLiteral("ZRTAP"), 0xC6336402u));  // no duplicate
    QVERIFY(dns.flushCache());
    QVERIFY(QFileInfo(link).isSymLink());
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    f.close();
    QCOMPARE(text.count("nameserver 198.51.100.2"), 1);
    // The adapter's servers are placed ahead of the existing nameserver line.
    QVERIFY(text.indexOf("nameserver 198.51.100.1") < text.indexOf("nameserver 192.0.2.53"));
    QVERIFY(dns.clearServers(QStringLiteral("ZRTAP")));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Clearing gives back the original bytes, with the link still in place.
    QCOMPARE(f.readAll(), original);
    QVERIFY(runner.commands().isEmpty());
    QVERIFY(!dns.setServers(QStringLiteral("bad/name"), {1}));
}

// Names starting with a dash are refused before any command is built, so the runner records
// nothing.
void TestPlatformParsers::resolvectlRefusesOptionNames()
{
    RecordingRunner runner;
    DnsSettings dns(runner, DnsSettings::Backend::Resolvectl, QStringLiteral("/nonexistent"), 1000);
    // `resolvectl --help ...` exits with 0: it must never be run
    QVERIFY(!dns.setServers(QStringLiteral("--help"), {0xC6336401u}));
    QVERIFY(!dns.addServer(QStringLiteral("--help"), 0xC6336401u));
    QVERIFY(!dns.clearServers(QStringLiteral("-h")));
    QCOMPARE(runner.lines(), QStringList());
}

// addServer first asks resolvectl for the link's current servers and parses them from the Link
// line, then sets the old ones followed by the new one; clearServers reverts the link and
// flushCache flushes every cache.
void TestPlatformParsers::resolvectlBackend()
{
    RecordingRunner runner;
    runner.respond(QStringLiteral("resolvectl dns ZRTAP"),
                   RecordingRunner::success("Link 7 (ZRTAP): 198.51.100.1\n"));
    DnsSettings dns(runner, DnsSettings::Backend::Resolvectl, QStringLiteral("/nonexistent"), 1000);
    QVERIFY(dns.addServer(QStringLiteral("ZRTAP"), 0xC6336402u));
    QVERIFY(dns.clearServers(QStringLiteral("ZRTAP")));
    QVERIFY(dns.flushCache());
    QCOMPARE(runner.lines(), (QStringList{
                                 "resolvectl dns ZRTAP",
                                 "resolvectl dns ZRTAP 198.51.100.1 198.51.100.2",
                                 "resolvectl revert ZRTAP",
                                 "resolvectl flush-caches",
                             }));
    // A Link line without servers and text without any Link line both give no servers.
    QCOMPARE(DnsSettings::parseResolvectlServers("Link 3 (eth0):\n"), QStringList());
    QCOMPARE(DnsSettings::parseResolvectlServers("garbage"), QStringList());
}

void TestPlatformParsers::gvariantQuoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("url") << "http://127.0.0.1:1234/pac" << "'http://127.0.0.1:1234/pac'";
    QTest::newRow("empty") << "" << "''";
    QTest::newRow("quote") << "a'b" << "'a\\'b'";
    QTest::newRow("backslash") << "a\\b" << "'a\\\\b'";
    QTest::newRow("newline") << "a\nb" << "'a\\u000ab'";
    QTest::newRow("non-latin") << QString::fromUtf8("加速器") << QString::fromUtf8("'加速器'");
}

void TestPlatformParsers::gvariantQuoting()
{
    QFETCH(QString, text);
    QFETCH(QString, quoted);
    QCOMPARE(DesktopProxy::quote(text), quoted);
    QString back;
    QVERIFY(DesktopProxy::unquote(quoted.toUtf8(), &back));
    QCOMPARE(back, text);
    // gsettings prints a text holding ' in double quotes
    if (text == QLatin1String("a'b")) {
        QVERIFY(DesktopProxy::unquote("\"a'b\"", &back));
        QCOMPARE(back, text);
    }
    QVERIFY(!DesktopProxy::unquote("'unterminated", &back));
    QVERIFY(!DesktopProxy::unquote("'a'b'", &back));
    QVERIFY(!DesktopProxy::unquote("'\\u12'", &back));
}

// setMode writes the mode and then reads it back, succeeding only when gsettings returns the value
// just set.
void TestPlatformParsers::desktopProxyReadsBack()
{
    RecordingRunner runner;
    runner.respond(QStringLiteral("gsettings get org.gnome.system.proxy mode"), RecordingRunner::success("'auto'\n"));
    DesktopProxy proxy(runner, 1000);
    QVERIFY(proxy.setMode(QStringLiteral("auto")));
    QCOMPARE(runner.lines(), (QStringList{"gsettings set org.gnome.system.proxy mode 'auto'",
                                          "gsettings get org.gnome.system.proxy mode"}));
    // gsettings said yes but the value did not change (back end could not
    // store it): a failure.
    QVERIFY(!proxy.setMode(QStringLiteral("none")));
    runner.respond(QStringLiteral("gsettings set"), RecordingRunner::failure(1, "No such schema"));
    runner.clear();
    QVERIFY(!proxy.setMode(QStringLiteral("auto")));
    // After a failed set no read-back is run, so only the set command is recorded.
    QCOMPARE(runner.lines().size(), 1);
}

// Each adapter folder gives its name and ifindex; tun_flags, where present, gives the kind, and lo
// without it has an empty kind. A folder whose ifindex is not a number is left out.
void TestPlatformParsers::adaptersFromSysfs()
{
    const QString root = m_dir.filePath(QStringLiteral("sys-class-net"));
    writeFile(root + QStringLiteral("/lo/ifindex"), "1\n");
    writeFile(root + QStringLiteral("/ZRTAP/ifindex"), "12\n");
    writeFile(root + QStringLiteral("/ZRTAP/tun_flags"), "0x1001\n");
    writeFile(root + QStringLiteral("/OtherVPN/ifindex"), "7\n");
    writeFile(root + QStringLiteral("/OtherVPN/tun_flags"), "0x1801\n");
    writeFile(root + QStringLiteral("/tap0/ifindex"), "9\n");
    writeFile(root + QStringLiteral("/tap0/tun_flags"), "0x1002\n");
    writeFile(root + QStringLiteral("/broken/ifindex"), "x\n");
    const NetAdapters adapters(root);
    const QVector<NetAdapter> list = adapters.list();
    QStringList names, kinds;
    for (const NetAdapter &a : list) {
        names << a.name;
        kinds << a.kind;
    }
    // Indexes 1, 7, 9 and 12 give this order, not the alphabetical one.
    QCOMPARE(names, (QStringList{"lo", "OtherVPN", "tap0", "ZRTAP"}));  // by index
    QCOMPARE(kinds, (QStringList{"", "tun", "tap", "tun"}));
    QCOMPARE(adapters.nameOf(12), QStringLiteral("ZRTAP"));
    QCOMPARE(adapters.indexOf(QStringLiteral("OtherVPN")), 7);
    // An unknown index gives an empty name and an unlisted name gives -1.
    QCOMPARE(adapters.nameOf(99), QString());
    QCOMPARE(adapters.indexOf(QStringLiteral("broken")), -1);
}

// Names may hold at most 15 bytes of UTF-8, not 15 characters, and no slash, blank, colon, control
// character, lone dot or leading dash.
void TestPlatformParsers::interfaceNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << "ZRTAP" << true;
    QTest::newRow("fifteen") << "abcdefghijklmno" << true;
    QTest::newRow("sixteen") << "abcdefghijklmnop" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("slash") << "../etc" << false;
    QTest::newRow("space") << "Local Area 3" << false;
    QTest::newRow("colon") << "eth0:1" << false;
    QTest::newRow("dot") << "." << false;
    QTest::newRow("dotdot") << ".." << false;
    QTest::newRow("newline") << "a\nb" << false;
    QTest::newRow("tab") << "a\tb" << false;
    QTest::newRow("dash inside") << "tun-1" << true;
    QTest::newRow("dot inside") << "eth0.5" << true;
    // 2 + 9 + 4 = 15 bytes, each escaped character taking three; one more letter in front makes
    // 16.
    QTest::newRow("fifteen UTF-8 bytes") << QString::fromUtf8("ab\xe5\x8a\xa0\xe9\x80\x9f\xe5\x99\xa8" "defg") << true;
    QTest::newRow("sixteen UTF-8 bytes") << QString::fromUtf8("abc\xe5\x8a\xa0\xe9\x80\x9f\xe5\x99\xa8" "defg") << false;
    // a program would read these as options
    QTest::newRow("dash") << "-" << false;
    QTest::newRow("leading dash") << "-x" << false;
    QTest::newRow("option") << "--help" << false;
}

void TestPlatformParsers::interfaceNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(NetAdapters::isValidName(name), valid);
}

// Each fake process gets a folder under root with an exe link and a status file; QFile::link makes
// the link even when its target does not exist, so the image name comes from the link text alone.
void TestPlatformParsers::processSnapshot()
{
    const QString root = m_dir.filePath(QStringLiteral("proc"));
    auto process = [&](const QString &pid, const QString &exe, const QByteArray &uidLine) {
        QDir().mkpath(root + QLatin1Char('/') + pid);
        if (!exe.isEmpty())
            QVERIFY(QFile::link(exe, root + QLatin1Char('/') + pid + QStringLiteral("/exe")));
        writeFile(root + QLatin1Char('/') + pid + QStringLiteral("/status"),
                  "Name:\tx\nState:\tS (sleeping)\n" + uidLine + "Gid:\t0\t0\t0\t0\n");
    };
    process(QStringLiteral("200"), QStringLiteral("/opt/v/tunweave.exe"), "Uid:\t1000\t1000\t1000\t1000\n");
    process(QStringLiteral("31"), QStringLiteral("/opt/v/vexaloserver.exe (deleted)"), "Uid:\t1000\t0\t0\t0\n");
    process(QStringLiteral("5"), QString(), "Uid:\t0\t0\t0\t0\n");  // kernel thread: no exe
    process(QStringLiteral("self"), QStringLiteral("/bin/true"), "Uid:\t0\t0\t0\t0\n");
    process(QStringLiteral("40"), QStringLiteral("/opt/a-very-long-helper-name.exe"), "Uid:\t7\t7\t7\t7\n");
    QVector<ProcessEntry> list;
    // Of five folders three are kept: 5 has no exe link and self is not a number. The rest come in
    // numeric order, 31, 40, 200, not in folder-name order.
    QVERIFY(ProcessTable(root).snapshot(&list));
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].pid, 31);
    QCOMPARE(list[0].imageName, QStringLiteral("vexaloserver.exe"));
    QCOMPARE(list[0].uid, 1000u);  // the real user id, the first field
    QCOMPARE(list[1].pid, 40);
    QCOMPARE(list[1].imageName, QStringLiteral("a-very-long-helper-name.exe"));  // not cut at 15
    QCOMPARE(list[2].pid, 200);
    // A root that does not exist makes snapshot fail.
    QVERIFY(!ProcessTable(m_dir.filePath(QStringLiteral("no-proc"))).snapshot(&list));
}

// The image name is the last part of the link target without a trailing " (deleted)"; blanks
// inside the name stay, and an empty target gives an empty name.
void TestPlatformParsers::imageNames_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("image");
    QTest::newRow("path") << QByteArray("/usr/bin/sleep") << "sleep";
    QTest::newRow("deleted") << QByteArray("/tmp/x/tunweave.exe (deleted)") << "tunweave.exe";
    QTest::newRow("blank in name") << QByteArray("/tmp/my prog") << "my prog";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestPlatformParsers::imageNames()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, image);
    QCOMPARE(ProcessTable::imageNameOf(target), image);
}

QTEST_GUILESS_MAIN(TestPlatformParsers)
#include "tst_platformparsers.moc"
