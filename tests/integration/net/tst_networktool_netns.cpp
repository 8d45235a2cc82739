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
    QByteArray ip(const QStringList &args, bool mustSucceed = true);
    QJsonArray routes();
    QJsonArray addresses(const QString &dev);
    int ifindex(const QString &dev);
    QString m_resolvConf;
    QTemporaryDir m_dir;
};

namespace {

const QByteArray kResolvConf = "# test resolver\nnameserver 192.0.2.53\noptions timeout:1\n";

bool insideOwnNamespace()
{
    const QByteArray name = qgetenv("VEXALO_NETNS");
    if (name.isEmpty() || name.contains('/'))
        return false;
    struct stat mine, named;
    if (::stat("/proc/self/ns/net", &mine) != 0
        || ::stat(("/run/netns/" + name).constData(), &named) != 0)
        return false;
    return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

QJsonObject findRoute(const QJsonArray &routes, const QString &dst, const QString &gateway = QString())
{
    for (const QJsonValue &v : routes) {
        const QJsonObject o = v.toObject();
        if (o.value("dst").toString() == dst && (gateway.isEmpty() || o.value("gateway").toString() == gateway))
            return o;
    }
    return QJsonObject();
}

int countRoutes(const QJsonArray &routes, const QString &dst)
{
    int n = 0;
    for (const QJsonValue &v : routes)
        n += v.toObject().value("dst").toString() == dst;
    return n;
}

} // namespace

QByteArray TestNetworkToolNetns::ip(const QStringList &args, bool mustSucceed)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    const bool ok = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && mustSucceed)
        qWarning().noquote() << "test: ip" << args.join(' ') << "failed:" << p.readAllStandardError();
    return p.readAllStandardOutput();
}

QJsonArray TestNetworkToolNetns::routes()
{
    return QJsonDocument::fromJson(ip({"-j", "-4", "route", "show"})).array();
}

QJsonArray TestNetworkToolNetns::addresses(const QString &dev)
{
    const QJsonArray links = QJsonDocument::fromJson(ip({"-j", "-4", "addr", "show", "dev", dev})).array();
    return links.isEmpty() ? QJsonArray() : links.first().toObject().value("addr_info").toArray();
}

int TestNetworkToolNetns::ifindex(const QString &dev)
{
    const QJsonArray links = QJsonDocument::fromJson(ip({"-j", "link", "show", "dev", dev}, false)).array();
    return links.isEmpty() ? -1 : links.first().toObject().value("ifindex").toInt(-1);
}

void TestNetworkToolNetns::initTestCase()
{
    if (!insideOwnNamespace())
        qFatal("refusing to touch routes: not inside the namespace that netns-run made");
    QVERIFY(m_dir.isValid());
    m_resolvConf = m_dir.filePath(QStringLiteral("resolv.conf"));
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    QFile s(settings);
    QVERIFY(s.open(QIODevice::WriteOnly));
    s.write("[systemTools]\ndnsBackend=resolvconf\nresolvConf=" + m_resolvConf.toUtf8()
            + "\nadapterDnsServers=198.51.100.53, 198.51.100.54\n");
    s.close();
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestNetworkToolNetns::cleanup()
{
    // back to loopback only
    const QJsonArray links = QJsonDocument::fromJson(ip({"-j", "link", "show"})).array();
    for (const QJsonValue &v : links) {
        const QString name = v.toObject().value("ifname").toString();
        if (name != QLatin1String("lo"))
            ip({"link", "del", "dev", name}, false);  // a veth peer goes with its twin
    }
    QCOMPARE(routes().size(), 0);
}

void TestNetworkToolNetns::gatewayBesideDecoy()
{
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"link", "set", "va", "up"});
    ip({"addr", "add", "192.0.2.20/24", "dev", "va"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "va"});
    // a later adapter holding an address that merely looks alike
    ip({"link", "add", "vc", "type", "veth", "peer", "name", "vd"});
    ip({"link", "set", "vd", "up"});
    ip({"addr", "add", "192.0.2.200/32", "dev", "vd"});
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("192.0.2.1"));
    QCOMPARE(tool.interfaceAddress(), QStringLiteral("192.0.2.20"));
}

void TestNetworkToolNetns::noDefaultRoute()
{
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"link", "set", "va", "up"});
    ip({"addr", "add", "192.0.2.20/24", "dev", "va"});
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QString());
    QCOMPARE(tool.interfaceAddress(), QString());
    // nothing to restore through
    tool.restoreDefaultRoute();
    QCOMPARE(countRoutes(routes(), "default"), 0);
}

void TestNetworkToolNetns::bridgeRouteIgnored()
{
    ip({"tuntap", "add", "dev", "ZRTAP", "mode", "tun"});
    ip({"link", "set", "ZRTAP", "up"});
    ip({"addr", "add", "10.10.0.23/24", "dev", "ZRTAP"});
    ip({"route", "add", "default", "via", "10.10.0.1", "dev", "ZRTAP"});
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QString());
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"link", "set", "va", "up"});
    ip({"addr", "add", "198.51.100.20/24", "dev", "va"});
    ip({"route", "add", "default", "via", "198.51.100.1", "dev", "va", "metric", "100"});
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("198.51.100.1"));
    QCOMPARE(tool.interfaceAddress(), QStringLiteral("198.51.100.20"));
}

void TestNetworkToolNetns::routesAddedAndRemoved()
{
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"link", "set", "va", "up"});
    ip({"addr", "add", "192.0.2.20/24", "dev", "va"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "va"});
    NetworkTool tool;
    tool.loadDefaultGateway();
    tool.addRoute(QStringLiteral("203.0.113.9"), QStringLiteral("255.255.255.255"), QString());
    tool.addRoute(QStringLiteral("198.51.100.0"), QStringLiteral("255.255.255.0"), QStringLiteral("192.0.2.254"));
    tool.addRoute(QStringLiteral("203.0.113.10"), QStringLiteral("255.255.0.255"), QString());  // refused
    QJsonArray r = routes();
    QCOMPARE(findRoute(r, "203.0.113.9").value("gateway").toString(), QStringLiteral("192.0.2.1"));
    QCOMPARE(findRoute(r, "203.0.113.9").value("dev").toString(), QStringLiteral("va"));
    QCOMPARE(findRoute(r, "198.51.100.0/24").value("gateway").toString(), QStringLiteral("192.0.2.254"));
    QVERIFY(findRoute(r, "203.0.113.10").isEmpty());
    tool.deleteRoute(QStringLiteral("203.0.113.9"));
    r = routes();
    QVERIFY(findRoute(r, "203.0.113.9").isEmpty());
    QVERIFY(!findRoute(r, "198.51.100.0/24").isEmpty());
    QCOMPARE(countRoutes(r, "default"), 1);
}

void TestNetworkToolNetns::deleteEveryDefaultRoute()
{
    ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
    ip({"link", "set", "va", "up"});
    ip({"addr", "add", "192.0.2.20/24", "dev", "va"});
    ip({"route", "add", "default", "via", "192.0.2.1", "dev", "va", "metric", "100"});
    ip({"route", "add", "default", "via", "192.0.2.2", "dev", "va", "metric", "200"});
    ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.3"});
    NetworkTool tool;
    tool.loadDefaultGateway();
    QCOMPARE(tool.gateway(), QStringLiteral("192.0.2.1"));
    QCOMPARE(countRoutes(routes(), "default"), 2);
    tool.deleteRoute(QStringLiteral("0.0.0.0"));
    QJsonArray r = routes();
    QCOMPARE(countRoutes(r, "default"), 0);
    QVERIFY(!findRoute(r, "203.0.113.0/24").isEmpty());
    QVERIFY(!findRoute(r, "192.0.2.0/24").isEmpty());
    tool.restoreDefaultRoute();
    r = routes();
    QCOMPARE(countRoutes(r, "default"), 1);
    QCOMPARE(findRoute(r, "default").value("gateway").toString(), QStringLiteral("192.0.2.1"));
}

void TestNetworkToolNetns::findAndRenameTunAdapters()
{
    ip({"tuntap", "add", "dev", "OtherVPN", "mode", "tun"});
    ip({"tuntap", "add", "dev", "ZRTAP", "mode", "tun"});
    ip({"tuntap", "add", "dev", "tapdev", "mode", "tap"});
    const int zrtap = ifindex("ZRTAP");
    {
        NetworkTool tool;
        QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", false), zrtap);
        QCOMPARE(tool.seenAdapterNames(), QStringList());
    }
    ip({"link", "del", "dev", "ZRTAP"});
    NetworkTool tool;
    QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", false), -1);
    QCOMPARE(tool.seenAdapterNames(), QStringList{"OtherVPN"});
    // the driver set-up makes a new device
    ip({"tuntap", "add", "dev", "tunnew", "mode", "tun"});
    const int fresh = ifindex("tunnew");
    QCOMPARE(tool.findTapAdapter("tap0901", "ZRTAP", true), fresh);
    QCOMPARE(ifindex("ZRTAP"), fresh);
    QCOMPARE(ifindex("tunnew"), -1);
    QVERIFY(ifindex("OtherVPN") > 0);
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
    ip({"tuntap", "add", "dev", "ZRTAP", "mode", "tun"});
    const int index = ifindex("ZRTAP");
    NetworkTool tool;
    tool.configureAdapter(index, "10.10.0.23", "255.255.255.0", "10.10.0.1");
    QJsonArray a = addresses("ZRTAP");
    QCOMPARE(a.size(), 1);
    QCOMPARE(a.first().toObject().value("local").toString(), QStringLiteral("10.10.0.23"));
    QCOMPARE(a.first().toObject().value("prefixlen").toInt(), 24);
    const QJsonObject link = QJsonDocument::fromJson(ip({"-j", "link", "show", "dev", "ZRTAP"})).array().first().toObject();
    QVERIFY(link.value("flags").toArray().contains(QJsonValue("UP")));
    const QJsonObject def = findRoute(routes(), "default", "10.10.0.1");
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
    QCOMPARE(servers, (QStringList{"198.51.100.53", "198.51.100.54", "192.0.2.53"}));

    tool.clearAdapterConfig(index, "10.10.0.23", "10.10.0.1");
    QCOMPARE(addresses("ZRTAP").size(), 0);
    QVERIFY(findRoute(routes(), "default").isEmpty());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), kResolvConf);
}

void TestNetworkToolNetns::usedTcpPortsSeesListener()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    QTcpServer server6;
    const bool v6 = server6.listen(QHostAddress::LocalHostIPv6);
    QList<quint16> ports{1, server.serverPort()};
    usedTcpPorts(ports);
    QCOMPARE(ports.mid(0, 2), (QList<quint16>{1, server.serverPort()}));
    QCOMPARE(ports.count(server.serverPort()), 1);
    if (v6)
        QVERIFY(ports.contains(server6.serverPort()));
    server.close();
    QList<quint16> after;
    usedTcpPorts(after);
    QVERIFY(!after.contains(server.serverPort()));
}

QTEST_GUILESS_MAIN(TestNetworkToolNetns)
#include "tst_networktool_netns.moc"
