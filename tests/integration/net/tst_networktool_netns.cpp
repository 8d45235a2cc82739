/*
 * Tests NetworkTool against the real `ip` command. Each test builds veth pairs, TUN devices and
 * routes with `ip`, lets the tool act, then reads the kernel's state back as JSON from `ip -j` and
 * compares it. initTestCase first proves that the process sits in the namespace that netns-run
 * named. It then points AppSettings at a settings file in a temporary directory, and the DNS test
 * depends on that file. cleanup runs after every test function and deletes every link but lo, then
 * flushes the main table, so each test starts from loopback only.
 */
#include <QtTest>
#include <QTcpServer>

#include "core/appsettings.h"
#include "net/networktool.h"
#include "core/processfunctions.h"

#include <sys/stat.h>

// NetworkTool with the real `ip` inside a private network namespace made by
// netns-run: veth pairs and TUN devices with TEST-NET addresses, no uplink.
// The test refuses to run anywhere else.
class TestNetworkToolNetns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void gatewayBesideDecoy();
    void noDefaultRoute();
    void bridgeRouteIgnored();
    void routesAddedAndRemoved();
    void deleteEveryDefaultRoute();
    void findAndRenameTunAdapters();
    void adapterAddressAndDns();
    void usedTcpPortsSeesListener();

private:
    // The real `ip`, for set-up and for looking: a command that fails makes
    // these false (with its error in the log), and the test fails with it.
    bool ip(const QStringList &args, QByteArray *output = nullptr);
    // Runs the commands in order and stops at the first failure, so later set-up steps never run
    // on top of a half-built state.
    bool ip(const QList<QStringList> &commands);
    bool routes(QJsonArray *out);
    bool addresses(const QString &dev, QJsonArray *out);
    bool links(QJsonArray *out);
    // -1 when there is no such device; -2 when the devices cannot be listed
    // (which no check accepts)
    int ifindex(const QString &dev);
    bool isUp(const QString &dev);
    // Path of the resolv.conf in m_dir that the settings file names. adapterAddressAndDns writes
    // it and reads it back.
    QString m_resolvConf;
    // Holds the settings file and resolv.conf for the whole run, since AppSettings is pointed at a
    // path inside it.
    QTemporaryDir m_dir;
};

namespace {

// Written before configureAdapter and expected back byte for byte after clearAdapterConfig.
const QByteArray kResolvConf = "# test resolver\nnameserver 192.0.2.53\noptions timeout:1\n";

// True only when VEXALO_NETNS names an entry under /run/netns, and that entry and this process's
// /proc/self/ns/net are the same namespace.
bool insideOwnNamespace()
{
    const QByteArray name = qgetenv("VEXALO_NETNS");
    // An empty name means the variable is unset. A name with a slash is refused, so the path stays
    // a single entry under /run/netns.
    if (name.isEmpty() || name.contains('/'))
        return false;
    struct stat mine, named;
    if (::stat("/proc/self/ns/net", &mine) != 0
        || ::stat(("/run/netns/" + name).constData(), &named) != 0)
        return false;
    // Two namespace handles refer to one namespace exactly when their device and inode numbers
    // match.
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

// Returns the first route whose dst matches, and also its gateway when one is given. Otherwise it
// returns an empty object, which callers test with isEmpty(). The tests compare dst as `ip -j`
// writes it: "default", a bare address for a host route, or address/prefix.
QJsonObject findRoute(const QJsonArray &routes, const QString &dst, const QString &gateway = QString())
{
    for (const QJsonValue &v : routes) {
        const QJsonObject o = v.toObject();
        if (o.value("dst").toString() == dst && (gateway.isEmpty() || o.value("gateway").toString() == gateway))
            return o;
    }
    return QJsonObject();
}

// Exact string match on dst, so "default" counts default routes whatever their gateway or metric.
int countRoutes(const QJsonArray &routes, const QString &dst)
{
    int n = 0;
    for (const QJsonValue &v : routes)
        n += v.toObject().value("dst").toString() == dst;
    return n;
}

} // namespace

bool TestNetworkToolNetns::ip(const QStringList &args, QByteArray *output)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    // A program that cannot start, hangs past 60 s, crashes or exits nonzero counts as failed, and
    // stderr is logged with the command.
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok)
        qWarning().noquote() << "test: ip" << args.join(' ') << "failed:" << p.errorString() << p.readAllStandardError();
    // Output is handed back even when the command failed.
    if (output)
        *output = p.readAllStandardOutput();
    return ok;
}

bool TestNetworkToolNetns::ip(const QList<QStringList> &commands)
{
    for (const QStringList &args : commands) {
        if (!ip(args))
            return false;
    }
    return true;
}

namespace {
// False on a parse error or on any top-level value that is not an array, with the raw text logged.
bool jsonArray(const QByteArray &json, QJsonArray *out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) {
        qWarning().noquote() << "test: not a JSON list:" << json;
        return false;
    }
    *out = doc.array();
    return true;
}
} // namespace

bool TestNetworkToolNetns::routes(QJsonArray *out)
{
    QByteArray json;
    // `-4` keeps IPv6 routes out, so the counts in the tests cover IPv4 only.
    return ip({"-j", "-4", "route", "show"}, &json) && jsonArray(json, out);
}

bool TestNetworkToolNetns::addresses(const QString &dev, QJsonArray *out)
{
    QByteArray json;
    QJsonArray list;
    // a device without IPv4 addresses is left out of the list
    if (!ip({"-j", "-4", "addr", "show", "dev", dev}, &json) || !jsonArray(json, &list) || list.size() > 1)
        return false;
    *out = list.isEmpty() ? QJsonArray() : list.first().toObject().value("addr_info").toArray();
    return true;
}

bool TestNetworkToolNetns::links(QJsonArray *out)
{
    QByteArray json;
    return ip({"-j", "link", "show"}, &json) && jsonArray(json, out);
}

int TestNetworkToolNetns::ifindex(const QString &dev)
{
    QJsonArray all;
    if (!links(&all))
        return -2;
    for (const QJsonValue &v : all) {
        if (v.toObject().value("ifname").toString() == dev)
            return v.toObject().value("ifindex").toInt(-2);
    }
    return -1;
}

bool TestNetworkToolNetns::isUp(const QString &dev)
{
    QJsonArray all;
    if (!links(&all))
        return false;
    for (const QJsonValue &v : all) {
        if (v.toObject().value("ifname").toString() == dev)
            return v.toObject().value("flags").toArray().contains(QJsonValue("UP"));
    }
    return false;
}

void TestNetworkToolNetns::initTestCase()
{
    // qFatal ends the process before any `ip` command runs, so outside the namespace no route or
    // link is touched.
    if (!insideOwnNamespace())
        qFatal("refusing to touch routes: not inside the namespace that netns-run made");
    QVERIFY(m_dir.isValid());
    m_resolvConf = m_dir.filePath(QStringLiteral("resolv.conf"));
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile s(settings);
    QVERIFY(s.open(QIODevice::WriteOnly));
    // Selects the resolvconf backend on the temporary file and sets two adapter DNS servers.
    // adapterAddressAndDns expects those two ahead of the file's own nameserver.
    s.write("[systemTools]\ndnsBackend=resolvconf\nresolvConf=" + m_resolvConf.toUtf8()
            + "\nadapterDnsServers=198.51.100.53, 198.51.100.54\n");
    s.close();
    // The variable must be set before initialize(), which reads the settings path from it.
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestNetworkToolNetns::cleanup()
{
    // back to loopback only
    QJsonArray all;
    QVERIFY(links(&all));
    for (const QJsonValue &v : all) {
        const QString name = v.toObject().value("ifname").toString();
        // a veth peer goes with its twin: it may be gone by its turn
        if (name != QLatin1String("lo") && ifindex(name) > 0)
            QVERIFY(ip({"link", "del", "dev", name}));
    }
    QVERIFY(links(&all));
    // Only lo may be left.
    QCOMPARE(all.size(), 1);
    // routes through no device (unreachable, ...) outlive the links
    QVERIFY(ip({"-4", "route", "flush", "table", "main"}));
    QJsonArray r;
    QVERIFY(routes(&r));
    QCOMPARE(r.size(), 0);
}

void TestNetworkToolNetns::gatewayBesideDecoy()
{
    QVERIFY(ip(QList<QStringList>{
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"link", "set", "va", "up"},
        {"addr", "add", "192.0.2.20/24", "dev", "va"},
        {"route", "add", "default", "via", "192.0.2.1", "dev", "va"},
        // a later adapter holding an address that merely looks alike
        {"link", "add", "vc", "type", "veth", "peer", "name", "vd"},
        {"link", "set", "vd", "up"},
        {"addr", "add", "192.0.2.200/32", "dev", "vd"},
    }));
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("192.0.2.1"));
    QCOMPARE(tool.interfaceAddress(), QStringLiteral("192.0.2.20"));
}

void TestNetworkToolNetns::noDefaultRoute()
{
    QVERIFY(ip(QList<QStringList>{
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"link", "set", "va", "up"},
        {"addr", "add", "192.0.2.20/24", "dev", "va"},
    }));
    NetworkTool tool;
    tool.loadDefaultGateway();
    // With only va's connected route and no default, both results stay empty.
    QCOMPARE(tool.gateway(), QString());
    QCOMPARE(tool.interfaceAddress(), QString());
    // nothing to restore through
    tool.restoreDefaultRoute();
    QJsonArray r;
    QVERIFY(routes(&r));
    QCOMPARE(countRoutes(r, "default"), 0);
    QVERIFY(!findRoute(r, "192.0.2.0/24").isEmpty());
}

void TestNetworkToolNetns::bridgeRouteIgnored()
{
    // The ZRTAP default route has no metric and so sorts ahead of any other, yet
    // loadDefaultGateway must not take it.
    QVERIFY(ip(QList<QStringList>{
        {"tuntap", "add", "dev", "ZRTAP", "mode", "tun"},
        {"link", "set", "ZRTAP", "up"},
        {"addr", "add", "10.10.0.23/24", "dev", "ZRTAP"},
        {"route", "add", "default", "via", "10.10.0.1", "dev", "ZRTAP"},
    }));
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QString());
    QVERIFY(ip(QList<QStringList>{
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"link", "set", "va", "up"},
        {"addr", "add", "198.51.100.20/24", "dev", "va"},
        {"route", "add", "default", "via", "198.51.100.1", "dev", "va", "metric", "100"},
    }));
    // The same tool is reloaded and its result must switch to the route via va, which has metric
    // 100.
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("198.51.100.1"));
    QCOMPARE(tool.interfaceAddress(), QStringLiteral("198.51.100.20"));
}

void TestNetworkToolNetns::routesAddedAndRemoved()
{
    QVERIFY(ip(QList<QStringList>{
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"link", "set", "va", "up"},
        {"addr", "add", "192.0.2.20/24", "dev", "va"},
        {"route", "add", "default", "via", "192.0.2.1", "dev", "va"},
    }));
    NetworkTool tool;
    tool.loadDefaultGateway();
    tool.addRoute(QStringLiteral("203.0.113.9"), QStringLiteral("255.255.255.255"), QString());
    tool.addRoute(QStringLiteral("198.51.100.0"), QStringLiteral("255.255.255.0"), QStringLiteral("192.0.2.254"));
    tool.addRoute(QStringLiteral("203.0.113.10"), QStringLiteral("255.255.0.255"), QString());  // refused
    QJsonArray r;
    QVERIFY(routes(&r));
    QCOMPARE(findRoute(r, "203.0.113.9").value("gateway").toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(findRoute(r, "203.0.113.9").value("dev").toString(), QStringLiteral("va"));
    QCOMPARE(findRoute(r, "198.51.100.0/24").value("gateway").toString(), QStringLiteral("192.0.2.254"));
    QVERIFY(findRoute(r, "203.0.113.10").isEmpty());
    // deleteRoute takes only the address and leaves the other two routes and the default in place.
    tool.deleteRoute(QStringLiteral("203.0.113.9"));
    QVERIFY(routes(&r));
    QVERIFY(findRoute(r, "203.0.113.9").isEmpty());
    QVERIFY(!findRoute(r, "198.51.100.0/24").isEmpty());
    QCOMPARE(countRoutes(r, "default"), 1);

    // A network route goes with every other route to the same address,
    // whatever its mask, metric or type; the next network stays.
    QVERIFY(ip(QList<QStringList>{
        {"route", "add", "198.51.100.0/24", "via", "192.0.2.253", "metric", "5"},
        {"route", "add", "198.51.100.0/25", "via", "192.0.2.254"},
        {"route", "add", "unreachable", "198.51.100.0/26"},
        {"route", "add", "198.51.100.128/25", "via", "192.0.2.254"},
    }));
    tool.deleteRoute(QStringLiteral("198.51.100.0"));
    QVERIFY(routes(&r));
    for (const char *gone : {"198.51.100.0/24", "198.51.100.0/25", "198.51.100.0/26"})
        QVERIFY2(findRoute(r, gone).isEmpty(), gone);
    QVERIFY(!findRoute(r, "198.51.100.128/25").isEmpty());
    QCOMPARE(countRoutes(r, "default"), 1);
}

void TestNetworkToolNetns::deleteEveryDefaultRoute()
{
    QVERIFY(ip(QList<QStringList>{
        {"link", "add", "va", "type", "veth", "peer", "name", "vb"},
        {"link", "set", "va", "up"},
        {"addr", "add", "192.0.2.20/24", "dev", "va"},
        {"route", "add", "default", "via", "192.0.2.1", "dev", "va", "metric", "100"},
        {"route", "add", "default", "via", "192.0.2.2", "dev", "va", "metric", "200"},
        {"route", "add", "203.0.113.0/24", "via", "192.0.2.3"},
    }));
    NetworkTool tool;
    tool.loadDefaultGateway();
    // Of the two default routes, the one with metric 100 is loaded, not the one with metric 200.
    QCOMPARE(tool.gateway(), QStringLiteral("192.0.2.1"));
    QJsonArray r;
    QVERIFY(routes(&r));
    QCOMPARE(countRoutes(r, "default"), 2);
    tool.deleteRoute(QStringLiteral("0.0.0.0"));
    QVERIFY(routes(&r));
    QCOMPARE(countRoutes(r, "default"), 0);
    QVERIFY(!findRoute(r, "203.0.113.0/24").isEmpty());
    QVERIFY(!findRoute(r, "192.0.2.0/24").isEmpty());
    tool.restoreDefaultRoute();
    QVERIFY(routes(&r));
    QCOMPARE(countRoutes(r, "default"), 1);
    QCOMPARE(findRoute(r, "default").value("gateway").toString(), QStringLiteral("192.0.2.1"));
}

void TestNetworkToolNetns::findAndRenameTunAdapters()
{
    QVERIFY(ip(QList<QStringList>{
        {"tuntap", "add", "dev", "OtherVPN", "mode", "tun"},
        {"tuntap", "add", "dev", "ZRTAP", "mode", "tun"},
        {"tuntap", "add", "dev", "tapdev", "mode", "tap"},
    }));
    const int zrtap = ifindex("ZRTAP");
    QVERIFY(zrtap > 0);
    {
        NetworkTool tool;
        // An existing ZRTAP is found by name and its ifindex returned, with no other adapter
        // reported as seen.
        QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", false), zrtap);
        QCOMPARE(tool.seenAdapterNames(), QStringList());
    }
    QVERIFY(ip({"link", "del", "dev", "ZRTAP"}));
    NetworkTool tool;
    // Without ZRTAP the result is -1 and only the other tun device is reported; tapdev, made in
    // tap mode, is not.
    QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", false), -1);
    QCOMPARE(tool.seenAdapterNames(), QStringList{"OtherVPN"});
    // the driver set-up makes a new device, and it is up already
    QVERIFY(ip(QList<QStringList>{{"tuntap", "add", "dev", "tunnew", "mode", "tun"}, {"link", "set", "tunnew", "up"}}));
    const int fresh = ifindex("tunnew");
    QVERIFY(fresh > 0);
    // With the last argument true the new up device is taken and renamed ZRTAP, keeping its
    // ifindex. OtherVPN is neither renamed nor brought up, and tapdev stays.
    QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", true), fresh);
    QCOMPARE(ifindex("ZRTAP"), fresh);
    QCOMPARE(ifindex("tunnew"), -1);
    QVERIFY(isUp("ZRTAP"));
    QVERIFY(ifindex("OtherVPN") > 0);
    QVERIFY(!isUp("OtherVPN"));
    QVERIFY(ifindex("tapdev") > 0);
    QCOMPARE(tool.seenAdapterNames(), QStringList());
    // found by name from now on
    QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", false), fresh);
}

void TestNetworkToolNetns::adapterAddressAndDns()
{
    {
        QFile f(m_resolvConf);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(kResolvConf);
    }
    QVERIFY(ip({"tuntap", "add", "dev", "ZRTAP", "mode", "tun"}));
    const int index = ifindex("ZRTAP");
    QVERIFY(index > 0);
    NetworkTool tool;
    QVERIFY(tool.configureAdapter(index, "10.10.0.23", "255.255.255.0", "10.10.0.1"));
    QJsonArray a;
    QVERIFY(addresses("ZRTAP", &a));
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().toObject().value("local").toString(), QStringLiteral("10.10.0.23"));
    QCOMPARE(a.first().toObject().value("prefixlen").toInt(), 24);
    QVERIFY(isUp("ZRTAP"));
    QJsonArray r;
    QVERIFY(routes(&r));
    const QJsonObject def = findRoute(r, "default", "10.10.0.1");
    QCOMPARE(def.value("dev").toString(), QStringLiteral("ZRTAP"));
    QCOMPARE(def.value("metric").toInt(), 2);
    QFile f(m_resolvConf);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    f.close();
    QStringList servers;
    for (const QByteArray &line : lines) {
        if (line.startsWith("nameserver "))
            servers << QString::fromLatin1(line.mid(11));
    }
    // The two servers from adapterDnsServers come first in their given order, then the server
    // already in the file.
    QCOMPARE(servers, (QStringList{"198.51.100.53", "198.51.100.54", "192.0.2.53"}));

    // Clearing must remove the address and the default route and leave resolv.conf as it was
    // before configureAdapter.
    tool.clearAdapterConfig(index, "10.10.0.23", "10.10.0.1");
    QVERIFY(addresses("ZRTAP", &a));
    QCOMPARE(a.size(), 0);
    QVERIFY(routes(&r));
    QVERIFY(findRoute(r, "default").isEmpty());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), kResolvConf);
}

void TestNetworkToolNetns::usedTcpPortsSeesListener()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpServer server6;
    const bool v6 = server6.listen(QHostAddress::LocalHostIPv6);
    // The list starts with 1 and the listener's port, to show that usedTcpPorts appends to the
    // list and does not reorder existing entries.
    QList<quint16> ports{1, server.serverPort()};
    usedTcpPorts(ports);
    QCOMPARE(ports.mid(0, 2), (QList<quint16>{1, server.serverPort()}));
    // A port already in the list is not added a second time.
    QCOMPARE(ports.count(server.serverPort()), 1);
    // The IPv6 listener is only checked when listening on ::1 worked in this namespace.
    if (v6)
        QVERIFY(ports.contains(server6.serverPort()));
    server.close();
    QList<quint16> after;
    usedTcpPorts(after);
    // A fresh list taken after close() must no longer hold the closed port.
    QVERIFY(!after.contains(server.serverPort()));
}

QTEST_GUILESS_MAIN(TestNetworkToolNetns)
#include "tst_networktool_netns.moc"
