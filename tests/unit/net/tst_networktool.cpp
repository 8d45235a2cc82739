/*
 * Drives NetworkTool with a RecordingRunner and with a fixture sysfs tree of ifindex and tun_flags
 * files kept under a temporary directory. The runner answers command lines with canned results and
 * records each line it is asked to run. initTestCase must run first: it writes a settings file,
 * points AppSettings at it through the environment and builds the shared tree, in which the
 * adapter ZRTAP has index 12. Each test builds a fresh runner and tool, seeds responses, calls one
 * operation and compares runner.lines() with the exact expected commands; an empty list means the
 * input was refused before anything ran. Tests that need a gateway first load one through
 * loadGateway.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "net/networktool.h"
#include "support/platform/recordingrunner.h"

// NetworkTool against a recording command runner and a fixture sysfs: the
// exact commands each operation runs, and what it refuses to run.
class TestNetworkTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void loadDefaultGateway_data();
    void loadDefaultGateway();
    void gatewayUnchangedWhenRoutesUnreadable();
    void restoreDefaultRoute();
    void addRoute_data();
    void addRoute();
    void deleteRoute_data();
    void deleteRoute();
    void deleteRouteTableUnreadable();
    void configureAdapter_data();
    void configureAdapter();
    void configureAdapterRefuses_data();
    void configureAdapterRefuses();
    void adapterDnsServerSettings_data();
    void adapterDnsServerSettings();
    void adapterNamedLikeAnOption();
    void clearAdapterConfig();
    void findTapAdapterByName();
    void findTapAdapterRenamesNewOne();
    void findTapAdapterRenames_data();
    void findTapAdapterRenames();
    void findTapAdapterKinds_data();
    void findTapAdapterKinds();
    void is64BitSystem();

private:
    // Builds a sysfs-like tree under the temporary directory and returns its root. Calling it
    // again with the same name adds devices to the existing tree, and findTapAdapterRenamesNewOne
    // relies on this to make a device appear.
    QString makeSysfs(const QString &name, const QList<QPair<QString, QByteArray>> &devices);
    // Gives the tool a known default gateway without leaving its commands in the record, so a
    // test's later expectations list only the commands of the operation under test.
    void loadGateway(NetworkTool &tool, RecordingRunner &runner, const QByteArray &routes);
    // Lives for the whole test case and holds the settings file and every fixture tree, so paths
    // taken from it stay valid across tests.
    QTemporaryDir m_dir;
    // Root of the shared tree built in initTestCase: lo 1, va 3, OtherVPN 7, tap0 9 and ZRTAP 12.
    QString m_sysfs;
};

namespace {
// Creates missing parent directories first, so a nested path like root/dev/ifindex can be written
// in one call. A file that cannot be opened stops the whole run through qFatal, not just the
// current test.
void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
}

// This one string is both the key for canned route-table responses and the line expected in
// runner.lines(), so the two cannot drift apart.
const QString kRoutesCmd = QStringLiteral("ip -j -4 route show table main");

// `ip -j link show dev NAME` of one TUN device
QByteArray linkJson(const char *name, bool up)
{
    // The ifindex is fixed at 15, which matches the tun3:15 entries the rename tests put in sysfs.
    // Only the flags list (UP and LOWER_UP added) and operstate (UNKNOWN or DOWN) change with up.
    return QByteArray(R"([{"ifindex":15,"ifname":")") + name + R"(","flags":["POINTOPOINT","NOARP")"
           + (up ? R"(,"UP","LOWER_UP")" : "") + R"(],"mtu":1500,"operstate":")" + (up ? "UNKNOWN" : "DOWN")
           + R"(","link_type":"none"}])";
}
} // namespace

void TestNetworkTool::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    // The values written here reappear as expectations in other tests: the 1500 ms timeout in
    // restoreDefaultRoute, and the two servers in the last resolvectl line of configureAdapter.
    writeFile(settings, "[systemTools]\n"
                        "dnsBackend=resolvectl\n"
                        "adapterDnsServers=198.51.100.53, 198.51.100.54\n"
                        "commandTimeoutMs=1500\n");
    // The variable must be set before initialize, because the settings are read from the file it
    // names.
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    // index order: lo 1, va 3, OtherVPN 7, tap0 9, ZRTAP 12
    m_sysfs = makeSysfs(QStringLiteral("sys"), {{"lo:1", ""}, {"va:3", ""}, {"OtherVPN:7", "0x1001"},
                                                {"tap0:9", "0x1002"}, {"ZRTAP:12", "0x1001"}});
}

// devices: "name:index" and tun_flags (empty: not a TUN/TAP device)
QString TestNetworkTool::makeSysfs(const QString &name, const QList<QPair<QString, QByteArray>> &devices)
{
    const QString root = m_dir.filePath(name);
    for (const auto &d : devices) {
        // "tap0:9" splits at the first colon into the directory name tap0 and an ifindex file
        // holding 9; everything after that colon goes into the file.
        const QString dev = d.first.section(QLatin1Char(':'), 0, 0);
        writeFile(root + QLatin1Char('/') + dev + QStringLiteral("/ifindex"), d.first.section(QLatin1Char(':'), 1).toLatin1());
        // Only devices given flags get a tun_flags file. Its absence is what keeps lo and va out
        // of every adapter search.
        if (!d.second.isEmpty())
            writeFile(root + QLatin1Char('/') + dev + QStringLiteral("/tun_flags"), d.second);
    }
    return root;
}

void TestNetworkTool::loadGateway(NetworkTool &tool, RecordingRunner &runner, const QByteArray &routes)
{
    // The route table is answered with the given JSON; the address listing gets no canned answer
    // here.
    runner.respond(kRoutesCmd, RecordingRunner::success(routes));
    tool.loadDefaultGateway();
    // Clears what the runner recorded, so restoreDefaultRoute can expect exactly one line
    // afterwards.
    runner.clear();
}

// Each row gives a route table, the address listing of va, and the gateway and interface address
// expected to result; empty strings mean no usable default route.
void TestNetworkTool::loadDefaultGateway_data()
{
    QTest::addColumn<QByteArray>("routes");
    QTest::addColumn<QByteArray>("addresses");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("interfaceAddress");
    const QByteArray vaAddresses = R"([{"ifname":"va","addr_info":[
        {"family":"inet","local":"198.51.100.7","prefixlen":24},
        {"family":"inet","local":"192.0.2.20","prefixlen":24}]}])";
    QTest::newRow("address in the gateway's network")
        << QByteArray(R"([{"dst":"192.0.2.0/24","dev":"va","prefsrc":"192.0.2.20"},
                          {"dst":"default","gateway":"192.0.2.1","dev":"va"}])")
        << vaAddresses << "192.0.2.1" << "192.0.2.20";
    // Metric 100 beats metric 600 even though it comes second in the table.
    QTest::newRow("lowest metric, wherever it stands")
        << QByteArray(R"([{"dst":"default","gateway":"198.51.100.1","dev":"va","metric":600},
                          {"dst":"default","gateway":"192.0.2.1","dev":"va","metric":100}])")
        << vaAddresses << "192.0.2.1" << "192.0.2.20";
    QTest::newRow("first address when none is in the gateway's network")
        << QByteArray(R"([{"dst":"default","gateway":"203.0.113.1","dev":"va"}])") << vaAddresses
        << "203.0.113.1" << "198.51.100.7";
    // A prefsrc on the default route is taken as it stands, even though va does not list
    // 192.0.2.99.
    QTest::newRow("preferred source of the route")
        << QByteArray(R"([{"dst":"default","gateway":"192.0.2.1","dev":"va","prefsrc":"192.0.2.99"}])")
        << vaAddresses << "192.0.2.1" << "192.0.2.99";
    QTest::newRow("no default route")
        << QByteArray(R"([{"dst":"192.0.2.0/24","dev":"va","prefsrc":"192.0.2.20"}])") << vaAddresses << ""
        << "";
    QTest::newRow("only through the bridge")
        << QByteArray(R"([{"dst":"default","gateway":"10.10.0.1","dev":"va"}])") << vaAddresses << "" << "";
    // Both ZRTAP routes are skipped, even the one with metric 2, and the metric-100 route through
    // va is chosen.
    QTest::newRow("through the bridge first, the physical one later")
        << QByteArray(R"([{"dst":"default","gateway":"10.10.0.1","dev":"ZRTAP","metric":2},
                          {"dst":"default","gateway":"10.10.0.1","dev":"ZRTAP"},
                          {"dst":"default","gateway":"192.0.2.1","dev":"va","metric":100}])")
        << vaAddresses << "192.0.2.1" << "192.0.2.20";
    // A default route through another TUN device (OtherVPN has tun_flags) is not taken either.
    QTest::newRow("through a TUN device with another gateway")
        << QByteArray(R"([{"dst":"default","gateway":"10.10.0.5","dev":"OtherVPN"}])") << vaAddresses << ""
        << "";
    // An unreachable route has dst default but no gateway or device, and yields nothing.
    QTest::newRow("unreachable default")
        << QByteArray(R"([{"type":"unreachable","dst":"default","metric":1}])") << vaAddresses << "" << "";
}

void TestNetworkTool::loadDefaultGateway()
{
    QFETCH(QByteArray, routes);
    QFETCH(QByteArray, addresses);
    QFETCH(QString, gateway);
    QFETCH(QString, interfaceAddress);
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    // a previous value must not survive a table without a default route
    loadGateway(tool, runner, R"([{"dst":"default","gateway":"203.0.113.77","dev":"va","prefsrc":"203.0.113.78"}])");
    QCOMPARE(tool.gateway(), QStringLiteral("203.0.113.77"));
    // The route table loaded just before had a default route, so an empty result here shows that
    // the old gateway was reset and not kept.
    runner.respond(kRoutesCmd, RecordingRunner::success(routes));
    runner.respond(QStringLiteral("ip -j -4 addr show dev va"), RecordingRunner::success(addresses));
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), gateway);
    QCOMPARE(tool.interfaceAddress(), interfaceAddress);
}

void TestNetworkTool::gatewayUnchangedWhenRoutesUnreadable()
{
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    loadGateway(tool, runner, R"([{"dst":"default","gateway":"192.0.2.1","dev":"va","prefsrc":"192.0.2.20"}])");
    // A failed route listing leaves both loaded values in place.
    runner.respond(kRoutesCmd, RecordingRunner::failure(1, "Cannot talk to rtnetlink"));
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("192.0.2.1"));
    // Output that is not JSON is treated like a failure: the interface address loaded earlier
    // survives.
    runner.respond(kRoutesCmd, RecordingRunner::success("not json"));
    tool.loadDefaultGateway();
    QCOMPARE(tool.interfaceAddress(), QStringLiteral("192.0.2.20"));
}

void TestNetworkTool::restoreDefaultRoute()
{
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    tool.restoreDefaultRoute();  // nothing loaded yet: refused
    QVERIFY(runner.commands().isEmpty());
    loadGateway(tool, runner, R"([{"dst":"default","gateway":"192.0.2.1","dev":"va","prefsrc":"192.0.2.20"}])");
    tool.restoreDefaultRoute();
    // The gateway comes from the earlier load; no device is named in the command.
    QCOMPARE(runner.lines(), QStringList{"ip -4 route add 0.0.0.0/0 via 192.0.2.1"});
    // The timeout comes from commandTimeoutMs in the settings written by initTestCase.
    QCOMPARE(runner.commands().first().timeoutMs, 1500);
}

void TestNetworkTool::addRoute_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("gateway");
    QTest::addColumn<QString>("command");  // empty: refused
    QTest::newRow("host route, loaded gateway") << "203.0.113.4" << "255.255.255.255" << ""
                                                << "ip -4 route add 203.0.113.4/32 via 192.0.2.1";
    QTest::newRow("default through the bridge") << "0.0.0.0" << "0.0.0.0" << "10.10.0.1"
                                                << "ip -4 route add 0.0.0.0/0 via 10.10.0.1";
    QTest::newRow("network") << "198.51.100.0" << "255.255.255.0" << "192.0.2.254"
                             << "ip -4 route add 198.51.100.0/24 via 192.0.2.254";
    QTest::newRow("mask with holes") << "203.0.113.4" << "255.0.255.255" << "" << "";
    QTest::newRow("host bits outside the mask") << "203.0.113.4" << "255.255.255.0" << "" << "";
    // The rows from here to the end must each produce no command at all. Only dotted quads of four
    // plain decimal octets pass: no extra text, no leading dash, no shortened or zero-padded form,
    // no IPv6, no host name, and no bare prefix number in place of a mask.
    QTest::newRow("command in the address") << "203.0.113.4 & reboot" << "255.255.255.255" << "" << "";
    QTest::newRow("option as address") << "-batch" << "255.255.255.255" << "" << "";
    QTest::newRow("short form") << "127.1" << "255.255.255.255" << "" << "";
    QTest::newRow("leading zero") << "203.0.113.04" << "255.255.255.255" << "" << "";
    QTest::newRow("IPv6 destination") << "2001:db8::1" << "255.255.255.255" << "" << "";
    QTest::newRow("IPv6 gateway") << "203.0.113.4" << "255.255.255.255" << "2001:db8::1" << "";
    QTest::newRow("name as gateway") << "203.0.113.4" << "255.255.255.255" << "gw.example" << "";
    QTest::newRow("empty destination") << "" << "255.255.255.255" << "" << "";
    QTest::newRow("prefix instead of mask") << "203.0.113.4" << "32" << "" << "";
}

void TestNetworkTool::addRoute()
{
    QFETCH(QString, destination);
    QFETCH(QString, mask);
    QFETCH(QString, gateway);
    QFETCH(QString, command);
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    loadGateway(tool, runner, R"([{"dst":"default","gateway":"192.0.2.1","dev":"va","prefsrc":"192.0.2.20"}])");
    tool.addRoute(destination, mask, gateway);
    // A refused call must not run even a partial command.
    QCOMPARE(runner.lines(), command.isEmpty() ? QStringList() : QStringList{command});
}

void TestNetworkTool::deleteRoute_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<QStringList>("commands");
    // Every accepted destination starts with this listing of the main table.
    const QString list = kRoutesCmd;
    QTest::newRow("every default route")
        << "0.0.0.0" << QStringList{list, "ip -4 route flush exact 0.0.0.0/0"};
    QTest::newRow("host route") << "203.0.113.9" << QStringList{list, "ip -4 route flush exact 203.0.113.9/32"};
    // every prefix length of the destination, as the route table holds them;
    // 198.51.100.128/25 is another destination
    QTest::newRow("network route, any prefix length")
        << "198.51.100.0"
        << QStringList{list, "ip -4 route flush exact 198.51.100.0/24", "ip -4 route flush exact 198.51.100.0/25",
                       "ip -4 route flush exact 198.51.100.0/32"};
    // The table is read but holds nothing for this address, so nothing is flushed.
    QTest::newRow("no route to it") << "203.0.113.50" << QStringList{list};
    // Invalid destinations are refused before the table is even listed.
    QTest::newRow("empty") << "" << QStringList();
    QTest::newRow("not an address") << "all" << QStringList();
    QTest::newRow("with prefix") << "203.0.113.0/24" << QStringList();
}

void TestNetworkTool::deleteRoute()
{
    QFETCH(QString, destination);
    QFETCH(QStringList, commands);
    RecordingRunner runner;
    runner.respond(kRoutesCmd, RecordingRunner::success(R"([
        {"dst":"default","gateway":"192.0.2.1","dev":"va","metric":100},
        {"dst":"default","gateway":"192.0.2.2","dev":"va","metric":200},
        {"dst":"198.51.100.0/25","gateway":"192.0.2.3","dev":"va"},
        {"dst":"198.51.100.0/24","gateway":"192.0.2.3","dev":"va"},
        {"dst":"198.51.100.0/24","gateway":"192.0.2.4","dev":"va","metric":5},
        {"type":"unreachable","dst":"198.51.100.0","metric":7},
        {"dst":"198.51.100.128/25","gateway":"192.0.2.3","dev":"va"},
        {"dst":"203.0.113.9","gateway":"192.0.2.1","dev":"va"},
        {"dst":"192.0.2.0/24","dev":"va","prefsrc":"192.0.2.20"}])"));
    NetworkTool tool(&runner, m_sysfs);
    tool.deleteRoute(destination);
    QCOMPARE(runner.lines(), commands);
}

void TestNetworkTool::deleteRouteTableUnreadable()
{
    RecordingRunner runner;
    runner.respond(kRoutesCmd, RecordingRunner::failure(1, "Cannot talk to rtnetlink"));
    NetworkTool tool(&runner, m_sysfs);
    tool.deleteRoute(QStringLiteral("198.51.100.0"));
    // An unreadable table stops the call after the listing, so no route is flushed blindly.
    QCOMPARE(runner.lines(), QStringList{kRoutesCmd});
}

void TestNetworkTool::configureAdapter_data()
{
    QTest::addColumn<QString>("failing");  // prefix of the command that fails ("=": the whole line)
    QTest::addColumn<bool>("notStarted");
    QTest::addColumn<int>("commandsRun");
    // commandsRun counts the commands run up to and including the failing one; all six must
    // succeed for configureAdapter to return true.
    QTest::newRow("all succeed") << "" << false << 6;
    QTest::newRow("address fails") << "ip -4 addr replace" << false << 1;
    // The prefix "ip " matches the very first command, so a missing program stops the sequence at
    // once.
    QTest::newRow("ip missing") << "ip " << true << 1;
    QTest::newRow("link up fails") << "ip link set" << false << 2;
    QTest::newRow("gateway route fails") << "ip -4 route add" << false << 3;
    QTest::newRow("first DNS server fails") << "resolvectl dns ZRTAP 198" << false << 4;
    // resolvectl first runs as the fourth command, so its absence stops the sequence after three
    // ip commands succeeded.
    QTest::newRow("resolvectl missing") << "resolvectl" << true << 4;
    // The leading "=" means the whole line must match. The fifth command, which reads the DNS list
    // back, fails, while the fourth, which has a server after the name, still matches the canned
    // successes.
    QTest::newRow("reading the DNS list fails") << "=resolvectl dns ZRTAP" << false << 5;
}

void TestNetworkTool::configureAdapter()
{
    QFETCH(QString, failing);
    QFETCH(bool, notStarted);
    QFETCH(int, commandsRun);
    RecordingRunner runner;
    // The read-back shows the first server in effect; the set commands, which have a trailing
    // space and server, match the response seeded next.
    runner.respond(QStringLiteral("resolvectl dns ZRTAP"), RecordingRunner::success("Link 12 (ZRTAP): 198.51.100.53\n"));
    runner.respond(QStringLiteral("resolvectl dns ZRTAP "), RecordingRunner::success());
    // notStarted models a program that could not be launched, as opposed to one that ran and
    // returned an error.
    const CommandResult failure =
        notStarted ? RecordingRunner::notStarted() : RecordingRunner::failure(2, "RTNETLINK answers: File exists");
    // A failing response seeded after the general successes is the one that counts for the
    // matching line.
    if (failing.startsWith(QLatin1Char('=')))
        runner.respondExactly(failing.mid(1), failure);
    else if (!failing.isEmpty())
        runner.respond(failing, failure);
    NetworkTool tool(&runner, m_sysfs);
    const bool configured = tool.configureAdapter(12, QStringLiteral("10.10.0.23"), QStringLiteral("255.255.255.0"),
                                                  QStringLiteral("10.10.0.1"));
    const QStringList all{
        "ip -4 addr replace 10.10.0.23/24 dev ZRTAP",
        "ip link set dev ZRTAP up",
        "ip -4 route add 0.0.0.0/0 via 10.10.0.1 dev ZRTAP metric 2",
        "resolvectl dns ZRTAP 198.51.100.53",
        "resolvectl dns ZRTAP",
        "resolvectl dns ZRTAP 198.51.100.53 198.51.100.54",
    };
    // A failure cuts the list short at that command: nothing after it runs.
    QCOMPARE(runner.lines(), all.mid(0, commandsRun));
    QCOMPARE(configured, failing.isEmpty());
    // commands ran to completion: no fixed waits
    QVERIFY(runner.sleeps().isEmpty());
}

void TestNetworkTool::configureAdapterRefuses_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("mask");
    QTest::addColumn<QString>("gateway");
    // Index 42 has no directory in sysfs, and -1 is not an index, so there is no device name to
    // put into a command.
    QTest::newRow("no such index") << 42 << "10.10.0.23" << "255.255.255.0" << "10.10.0.1";
    QTest::newRow("index -1") << -1 << "10.10.0.23" << "255.255.255.0" << "10.10.0.1";
    // An octet of 256 is out of range; a mask with a hole and a gateway with appended text are
    // refused like the addRoute cases.
    QTest::newRow("bad address") << 12 << "10.10.0.256" << "255.255.255.0" << "10.10.0.1";
    QTest::newRow("bad mask") << 12 << "10.10.0.23" << "255.255.0.255" << "10.10.0.1";
    QTest::newRow("bad gateway") << 12 << "10.10.0.23" << "255.255.255.0" << "10.10.0.1;id";
}

void TestNetworkTool::configureAdapterRefuses()
{
    QFETCH(int, index);
    QFETCH(QString, address);
    QFETCH(QString, mask);
    QFETCH(QString, gateway);
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    // Refusal happens before any command runs, and the call returns false.
    QVERIFY(!tool.configureAdapter(index, address, mask, gateway));
    QCOMPARE(runner.lines(), QStringList());
    // clearAdapterConfig takes no mask, so the bad-mask row still has an index, address and
    // gateway it can act on.
    tool.clearAdapterConfig(index, address, gateway);
    if (index == 12 && address == QLatin1String("10.10.0.23") && !gateway.contains(QLatin1Char(';')))
        QVERIFY(!runner.lines().isEmpty());  // only the mask was bad: clearing needs none
    else
        QCOMPARE(runner.lines(), QStringList());
}

void TestNetworkTool::adapterDnsServerSettings_data()
{
    QTest::addColumn<QStringList>("servers");
    QTest::addColumn<QString>("warning");  // empty: configured
    QTest::addColumn<QStringList>("dnsCommands");
    // Each rejected entry is quoted in the warning, in settings order.
    QTest::newRow("all invalid")
        << QStringList{"198.51.100", "dns.example", "2001:db8::53"}
        << "no usable DNS server for the adapter in systemTools/adapterDnsServers: \"198.51.100\", "
           "\"dns.example\", \"2001:db8::53\""
        << QStringList();
    // An empty list is shown as (empty) in the warning.
    QTest::newRow("none given") << QStringList()
                                << "no usable DNS server for the adapter in systemTools/adapterDnsServers: (empty)"
                                << QStringList();
    QTest::newRow("one of two valid")
        << QStringList{"198.51.100.999", " 198.51.100.54 "} << ""
        << QStringList{"resolvectl dns ZRTAP 198.51.100.54"};
}

// Bad DNS server settings: the invalid ones are named in the log; with none
// left the adapter is not configured at all, and the caller learns of it.
void TestNetworkTool::adapterDnsServerSettings()
{
    QFETCH(QStringList, servers);
    QFETCH(QString, warning);
    QFETCH(QStringList, dnsCommands);
    const QString key = QStringLiteral("systemTools/adapterDnsServers");
    AppSettings &settings = AppSettings::instance();
    // Kept so the shared setting can be restored for the tests that follow.
    const QVariant saved = settings.value(key);
    settings.set(key, servers);
    RecordingRunner runner;
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("network: ") + warning));
    NetworkTool tool(&runner, m_sysfs);
    // The setting is restored before configureAdapter, so the server list must already be taken
    // when the tool is constructed.
    settings.set(key, saved);
    const bool configured = tool.configureAdapter(12, QStringLiteral("10.10.0.23"), QStringLiteral("255.255.255.0"),
                                                  QStringLiteral("10.10.0.1"));
    QCOMPARE(configured, warning.isEmpty());
    // Only the resolvectl lines are compared; the ip commands of a successful run are covered by
    // configureAdapter.
    QStringList dns = runner.lines().filter(QRegularExpression(QStringLiteral("^resolvectl")));
    QCOMPARE(dns, dnsCommands);
    // With no usable server, even the address and link commands are not run.
    if (!configured)
        QCOMPARE(runner.lines(), QStringList());  // nothing half done
}

void TestNetworkTool::adapterNamedLikeAnOption()
{
    // an interface the kernel allows, whose name a program would read as an
    // option: it is not among the adapters at all
    const QString sysfs = makeSysfs(QStringLiteral("sys-option"), {{"lo:1", ""}, {"--help:20", "0x1001"}});
    RecordingRunner runner;
    NetworkTool tool(&runner, sysfs);
    QVERIFY(!tool.configureAdapter(20, QStringLiteral("10.10.0.23"), QStringLiteral("255.255.255.0"),
                                   QStringLiteral("10.10.0.1")));
    // Index 20 has no usable name, so clearing runs nothing either.
    tool.clearAdapterConfig(20, QStringLiteral("10.10.0.23"), QStringLiteral("10.10.0.1"));
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("--help"), false), -1);
    // Nor is the device offered as a rename candidate for ZRTAP.
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), true), -1);
    QCOMPARE(runner.lines(), QStringList());
}

void TestNetworkTool::clearAdapterConfig()
{
    RecordingRunner runner;
    // the DNS step fails: the address still goes
    runner.respond(QStringLiteral("resolvectl revert"), RecordingRunner::failure(1));
    runner.respond(QStringLiteral("ip -j -4 addr show dev ZRTAP"), RecordingRunner::success(R"([{"ifname":"ZRTAP","addr_info":[
        {"family":"inet","local":"10.10.0.99","prefixlen":24},
        {"family":"inet","local":"10.10.0.23","prefixlen":24}]}])"));
    // one route through the gateway is still there (the other address keeps
    // its network): it is removed, the others stay
    runner.respond(kRoutesCmd, RecordingRunner::success(R"([
        {"dst":"default","gateway":"10.10.0.1","dev":"ZRTAP","metric":2},
        {"dst":"default","gateway":"192.0.2.1","dev":"va","metric":100},
        {"dst":"203.0.113.0/24","gateway":"10.10.0.1","dev":"ZRTAP"}])"));
    NetworkTool tool(&runner, m_sysfs);
    tool.clearAdapterConfig(12, QStringLiteral("10.10.0.23"), QStringLiteral("10.10.0.1"));
    QCOMPARE(runner.lines(), (QStringList{
                                 "resolvectl revert ZRTAP",
                                 "ip -j -4 addr show dev ZRTAP",
                                 "ip -4 addr del 10.10.0.23/24 dev ZRTAP",
                                 "ip -j -4 route show table main",
                                 "ip -4 route del 0.0.0.0/0 via 10.10.0.1 dev ZRTAP metric 2",
                             }));
}

void TestNetworkTool::findTapAdapterByName()
{
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    // A device already named ZRTAP is found from sysfs alone, without running any command.
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), false), 12);
    // A hit by name leaves the list of seen adapters empty.
    QCOMPARE(tool.seenAdapterNames(), QStringList());
    QVERIFY(runner.commands().isEmpty());
}

void TestNetworkTool::findTapAdapterRenamesNewOne()
{
    const QString sysfs = makeSysfs(QStringLiteral("sys-rename"), {{"lo:1", ""}, {"OtherVPN:7", "0x1001"}});
    RecordingRunner runner;
    runner.respond(QStringLiteral("ip -j link show dev tun3"), RecordingRunner::success(linkJson("tun3", false)));
    NetworkTool tool(&runner, sysfs);
    // Without rename, a missing ZRTAP yields -1; matching adapters found along the way are
    // remembered in seenAdapterNames.
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), false), -1);
    QCOMPARE(tool.seenAdapterNames(), QStringList{"OtherVPN"});
    // renaming with nothing new: OtherVPN is never taken
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), true), -1);
    QVERIFY(runner.commands().isEmpty());
    // the driver set-up adds a device
    makeSysfs(QStringLiteral("sys-rename"), {{"tun3:15", "0x1001"}});
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), true), 15);
    // The state is read first; tun3 reports down, so it is renamed without being taken down.
    QCOMPARE(runner.lines(), (QStringList{"ip -j link show dev tun3", "ip link set dev tun3 name ZRTAP"}));
    // A successful rename empties the list of seen names.
    QCOMPARE(tool.seenAdapterNames(), QStringList());
}

void TestNetworkTool::findTapAdapterRenames_data()
{
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("failing");  // the command that fails, if any
    QTest::addColumn<int>("index");
    QTest::addColumn<QStringList>("commands");
    const QString show = QStringLiteral("ip -j link show dev tun3");
    const QString down = QStringLiteral("ip link set dev tun3 down");
    const QString rename = QStringLiteral("ip link set dev tun3 name ZRTAP");
    // Each row uses a fresh runner on a tree holding only tun3; failing commands match whole
    // lines, so for example a failing "ip link set dev ZRTAP up" leaves the rename itself
    // untouched.
    QTest::newRow("down: renamed as it is") << false << "" << 15 << QStringList{show, rename};
    QTest::newRow("up: down, renamed, up again")
        << true << "" << 15 << QStringList{show, down, rename, "ip link set dev ZRTAP up"};
    // When the rename fails, the device is brought back up under its old name and the search
    // fails.
    QTest::newRow("up, name taken: up again under its old name")
        << true << rename << -1 << QStringList{show, down, rename, "ip link set dev tun3 up"};
    QTest::newRow("up, cannot be taken down: left alone") << true << down << -1 << QStringList{show, down};
    // Once the rename succeeded, the index is returned even if the device cannot be brought up
    // again.
    QTest::newRow("up, not up again after renaming: found all the same")
        << true << "ip link set dev ZRTAP up" << 15 << QStringList{show, down, rename, "ip link set dev ZRTAP up"};
    // Without a readable state the device is not touched at all.
    QTest::newRow("state unknown: left alone") << false << show << -1 << QStringList{show};
    QTest::newRow("down, name taken") << false << rename << -1 << QStringList{show, rename};
}

void TestNetworkTool::findTapAdapterRenames()
{
    QFETCH(bool, up);
    QFETCH(QString, failing);
    QFETCH(int, index);
    QFETCH(QStringList, commands);
    const QString sysfs = makeSysfs(QStringLiteral("sys-rename-up"), {{"tun3:15", "0x1001"}});
    RecordingRunner runner;
    runner.respond(QStringLiteral("ip -j link show dev tun3"), RecordingRunner::success(linkJson("tun3", up)));
    if (!failing.isEmpty())
        runner.respondExactly(failing, RecordingRunner::failure(2, "RTNETLINK answers: Device or resource busy"));
    NetworkTool tool(&runner, sysfs);
    // the bridge could never find an adapter that kept its old name
    QCOMPARE(tool.findTapAdapter(QStringLiteral("tap0901"), QStringLiteral("ZRTAP"), true), index);
    QCOMPARE(runner.lines(), commands);
}

void TestNetworkTool::findTapAdapterKinds_data()
{
    QTest::addColumn<QString>("componentId");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");
    // OtherVPN's flags are 0x1001, the same as ZRTAP's, and id tap0901 finds it by name.
    QTest::newRow("TUN device by id") << "tap0901" << "OtherVPN" << 7;
    // tap0 has flags 0x1002, which id tap0901 does not accept but id tap does.
    QTest::newRow("TAP-mode device is not the adapter") << "tap0901" << "tap0" << -1;
    QTest::newRow("TAP-mode device by its own kind") << "tap" << "tap0" << 9;
    QTest::newRow("plain interface") << "tap0901" << "va" << -1;
    QTest::newRow("other component id") << "tap0801" << "ZRTAP" << -1;
    // Names are compared with case; zrtap does not find ZRTAP.
    QTest::newRow("name differs in case") << "tap0901" << "zrtap" << -1;
}

void TestNetworkTool::findTapAdapterKinds()
{
    QFETCH(QString, componentId);
    QFETCH(QString, name);
    QFETCH(int, index);
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    QCOMPARE(tool.findTapAdapter(componentId, name, false), index);
}

void TestNetworkTool::is64BitSystem()
{
    RecordingRunner runner;
    NetworkTool tool(&runner, m_sysfs);
    // Expected true exactly when Qt reports x86_64 or arm64 as the CPU architecture.
    QCOMPARE(tool.is64BitSystem(), QSysInfo::currentCpuArchitecture() == QLatin1String("x86_64")
                                       || QSysInfo::currentCpuArchitecture() == QLatin1String("arm64"));
}

// No GUI application is created; QTEST_GUILESS_MAIN runs the slots on a QCoreApplication.
QTEST_GUILESS_MAIN(TestNetworkTool)
#include "tst_networktool.moc"
