/*
 * Drives the `ip` program for IPv4 routes, addresses and links, and parses its JSON output. Every
 * command goes through runIp, which runs the program through the CommandRunner with the configured
 * time limit and hands back standard output. routes, addresses, isLinkUp and flushRoutesTo pass
 * that output to the static parsers. These skip entries they cannot use and fail only when the
 * text is not a JSON array (or, for links, not a single object with flags). Interface names are
 * checked with NetAdapters::isValidName, and prefix lengths against 0..32, before any argument
 * list is built.
 */
#include "platform/iproute.h"

#include "platform/commandrunner.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

QString prefixText(quint32 address, int prefixLength)
{
    // Gives the address text, a slash and the length; length 24, for example, appends "/24".
    return Ipv4::text(address) + QLatin1Char('/') + QString::number(prefixLength);
}

bool checkPrefix(int prefixLength)
{
    // Lengths outside 0..32 are logged and refused before any command runs.
    if (prefixLength < 0 || prefixLength > 32) {
        qWarning() << "ip: prefix length" << prefixLength << "refused";
        return false;
    }
    return true;
}

bool checkDevice(const QString &device)
{
    if (!NetAdapters::isValidName(device)) {
        qWarning() << "ip: interface name" << device << "refused";
        return false;
    }
    return true;
}

// "default", "a.b.c.d" or "a.b.c.d/n"
bool parseDestination(const QString &dst, quint32 *address, int *prefixLength)
{
    // "default" is the zero address with length 0, which is what RouteEntry::isDefault checks.
    if (dst == QLatin1String("default")) {
        *address = 0;
        *prefixLength = 0;
        return true;
    }
    const int slash = dst.indexOf(QLatin1Char('/'));
    // A bare address is a host route with length 32, while "/8" gives 8. A length that is not a
    // number or lies outside 0..32 rejects the whole text.
    int length = 32;
    if (slash >= 0) {
        bool ok = false;
        length = dst.midRef(slash + 1).toInt(&ok);
        if (!ok || length < 0 || length > 32)
            return false;
    }
    if (!Ipv4::parse(slash >= 0 ? dst.left(slash) : dst, address))
        return false;
    *prefixLength = length;
    return true;
}

} // namespace

// The runner is held by reference and must outlive this object.
IpRoute::IpRoute(CommandRunner &runner, int timeoutMs, const QString &program)
    : m_runner(runner), m_timeoutMs(timeoutMs), m_program(program)
{
}

bool IpRoute::runIp(const QStringList &arguments, QByteArray *output)
{
    CommandResult result;
    // Output is copied only when the caller passes a buffer, and only standard output is kept.
    if (!m_runner.runLogged(m_program, arguments, m_timeoutMs, &result))
        return false;
    if (output)
        *output = result.standardOutput;
    return true;
}

bool IpRoute::routeTable(QByteArray *json)
{
    // -j asks for JSON and -4 for IPv4 only. Only the main table is listed, so routes of other
    // tables are never returned or flushed through this path.
    return runIp({QStringLiteral("-j"), QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("show"),
                  QStringLiteral("table"), QStringLiteral("main")},
                 json);
}

bool IpRoute::routes(QVector<RouteEntry> *out)
{
    QByteArray json;
    if (!routeTable(&json))
        return false;
    if (!parseRoutes(json, out)) {
        qWarning() << "ip: route list not understood";
        return false;
    }
    return true;
}

bool IpRoute::addresses(const QString &device, QVector<InterfaceAddress> *out)
{
    // Without a device, the addresses of every interface are listed.
    QStringList args{QStringLiteral("-j"), QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("show")};
    if (!device.isEmpty()) {
        if (!checkDevice(device))
            return false;
        args << QStringLiteral("dev") << device;
    }
    QByteArray json;
    if (!runIp(args, &json))
        return false;
    if (!parseAddresses(json, out)) {
        qWarning() << "ip: address list not understood";
        return false;
    }
    return true;
}

bool IpRoute::addRoute(quint32 destination, int prefixLength, quint32 gateway, const QString &device, int metric)
{
    if (!checkPrefix(prefixLength))
        return false;
    // A gateway is always given. For example, length 24 and metric 100 give `-4 route add <dst>/24
    // via <gw> metric 100`, while metric -1 and an empty device drop those words.
    QStringList args{QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("add"),
                     prefixText(destination, prefixLength), QStringLiteral("via"), Ipv4::text(gateway)};
    if (!device.isEmpty()) {
        if (!checkDevice(device))
            return false;
        args << QStringLiteral("dev") << device;
    }
    if (metric >= 0)
        args << QStringLiteral("metric") << QString::number(metric);
    return runIp(args);
}

bool IpRoute::deleteRoute(quint32 destination, int prefixLength, quint32 gateway, const QString &device,
                          quint32 metric)
{
    if (!checkPrefix(prefixLength) || !checkDevice(device))
        return false;
    // All five values are passed, so the command names one route exactly.
    return runIp({QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("del"),
                  prefixText(destination, prefixLength), QStringLiteral("via"), Ipv4::text(gateway),
                  QStringLiteral("dev"), device, QStringLiteral("metric"), QString::number(metric)});
}

bool IpRoute::deleteRoute(const RouteEntry &route)
{
    // An empty device is allowed here and simply omitted. The metric is always passed, 0 included,
    // so the command names the entry exactly as it was read.
    if (!checkPrefix(route.prefixLength) || (!route.device.isEmpty() && !checkDevice(route.device)))
        return false;
    QStringList args{QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("del"),
                     prefixText(route.destination, route.prefixLength)};
    if (route.hasGateway)
        args << QStringLiteral("via") << Ipv4::text(route.gateway);
    if (!route.device.isEmpty())
        args << QStringLiteral("dev") << route.device;
    args << QStringLiteral("metric") << QString::number(route.metric);
    return runIp(args);
}

bool IpRoute::flushRoutes(quint32 destination, int prefixLength)
{
    if (!checkPrefix(prefixLength))
        return false;
    // `exact` limits the match to this prefix rather than every route that falls inside it.
    return runIp({QStringLiteral("-4"), QStringLiteral("route"), QStringLiteral("flush"), QStringLiteral("exact"),
                  prefixText(destination, prefixLength)});
}

bool IpRoute::flushRoutesTo(quint32 destination)
{
    QByteArray json;
    if (!routeTable(&json))
        return false;
    QVector<int> lengths;
    if (!parsePrefixLengthsTo(json, destination, &lengths)) {
        qWarning() << "ip: route list not understood";
        return false;
    }
    bool ok = true;
    // The flush is written before `&& ok`, so every length is still flushed after an earlier
    // failure; the result is false if any flush failed. With no matching routes the list is empty
    // and the result is true.
    for (int length : lengths)
        ok = flushRoutes(destination, length) && ok;
    return ok;
}

bool IpRoute::replaceAddress(const QString &device, quint32 address, int prefixLength)
{
    if (!checkDevice(device) || !checkPrefix(prefixLength))
        return false;
    // `addr replace` adds the address, or updates it when already present, so repeating the call
    // is not an error.
    return runIp({QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("replace"),
                  prefixText(address, prefixLength), QStringLiteral("dev"), device});
}

bool IpRoute::deleteAddress(const QString &device, quint32 address, int prefixLength)
{
    if (!checkDevice(device) || !checkPrefix(prefixLength))
        return false;
    return runIp({QStringLiteral("-4"), QStringLiteral("addr"), QStringLiteral("del"),
                  prefixText(address, prefixLength), QStringLiteral("dev"), device});
}

bool IpRoute::setLinkUp(const QString &device)
{
    if (!checkDevice(device))
        return false;
    return runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), device, QStringLiteral("up")});
}

bool IpRoute::setLinkDown(const QString &device)
{
    if (!checkDevice(device))
        return false;
    return runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), device, QStringLiteral("down")});
}

bool IpRoute::addTunDevice(const QString &device)
{
    if (!checkDevice(device))
        return false;
    return runIp({QStringLiteral("tuntap"), QStringLiteral("add"), QStringLiteral("dev"), device, QStringLiteral("mode"),
                  QStringLiteral("tun")});
}

bool IpRoute::isLinkUp(const QString &device, bool *up)
{
    if (!checkDevice(device))
        return false;
    QByteArray json;
    if (!runIp({QStringLiteral("-j"), QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), device},
               &json))
        return false;
    if (!parseLinkUp(json, up)) {
        qWarning() << "ip: state of" << device << "not understood";
        return false;
    }
    return true;
}

bool IpRoute::renameLink(const QString &device, const QString &newName)
{
    if (!checkDevice(device) || !checkDevice(newName))
        return false;
    // Older kernels rename only an interface that is down.
    bool up = false;
    // The state is read first, so only an interface that was up is taken down and brought back. If
    // the state cannot be read or the interface cannot be taken down, no rename is attempted.
    if (!isLinkUp(device, &up) || (up && !setLinkDown(device)))
        return false;
    const bool renamed = runIp({QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("dev"), device,
                                QStringLiteral("name"), newName});
    // back up under whichever name it has now; a failure there is logged,
    // the name is what the caller asked for
    if (up)
        setLinkUp(renamed ? newName : device);
    return renamed;
}

bool IpRoute::parseRoutes(const QByteArray &json, QVector<RouteEntry> *out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return false;
    QVector<RouteEntry> routes;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        // Only plain unicast routes carry traffic through a next hop;
        // unreachable, blackhole, local and multipath entries are skipped.
        const QString type = o.value(QLatin1String("type")).toString(QStringLiteral("unicast"));
        if (type != QLatin1String("unicast") || o.contains(QLatin1String("nexthops")))
            continue;
        RouteEntry r;
        // An entry whose dst is neither "default" nor a parsable destination is skipped rather
        // than failing the whole list.
        if (!parseDestination(o.value(QLatin1String("dst")).toString(), &r.destination, &r.prefixLength))
            continue;
        r.device = o.value(QLatin1String("dev")).toString();
        const QJsonValue gw = o.value(QLatin1String("gateway"));
        // hasGateway is true only when the gateway text parses; the same holds for the preferred
        // source below.
        if (gw.isString())
            r.hasGateway = Ipv4::parse(gw.toString(), &r.gateway);
        const double metric = o.value(QLatin1String("metric")).toDouble(0);
        // The metric arrives as a JSON number. A missing, negative or larger-than-32-bit value
        // becomes 0, while 600 stays 600.
        r.metric = metric >= 0 && metric <= 4294967295.0 ? quint32(metric) : 0;
        const QJsonValue src = o.value(QLatin1String("prefsrc"));
        if (src.isString())
            r.hasPreferredSource = Ipv4::parse(src.toString(), &r.preferredSource);
        routes.append(r);
    }
    // A null output pointer just validates the JSON; otherwise the list is assigned only after the
    // whole array was read.
    if (out)
        *out = routes;
    return true;
}

bool IpRoute::parseAddresses(const QByteArray &json, QVector<InterfaceAddress> *out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return false;
    QVector<InterfaceAddress> addresses;
    for (const QJsonValue &link : doc.array()) {
        const QJsonObject l = link.toObject();
        const QString name = l.value(QLatin1String("ifname")).toString();
        // Each link holds its addresses in addr_info. Only inet entries with a parsable local
        // address are kept, each tagged with the link's ifname.
        for (const QJsonValue &info : l.value(QLatin1String("addr_info")).toArray()) {
            const QJsonObject a = info.toObject();
            if (a.value(QLatin1String("family")).toString() != QLatin1String("inet"))
                continue;
            InterfaceAddress entry;
            entry.device = name;
            if (!Ipv4::parse(a.value(QLatin1String("local")).toString(), &entry.address))
                continue;
            // A missing prefixlen reads as -1 and drops the entry.
            const int length = a.value(QLatin1String("prefixlen")).toInt(-1);
            if (length < 0 || length > 32)
                continue;
            entry.prefixLength = length;
            addresses.append(entry);
        }
    }
    if (out)
        *out = addresses;
    return true;
}

bool IpRoute::parsePrefixLengthsTo(const QByteArray &json, quint32 destination, QVector<int> *out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return false;
    QVector<int> lengths;
    for (const QJsonValue &v : doc.array()) {
        quint32 address = 0;
        int length = 0;
        // Routes of every type count here, unlike in parseRoutes, and each length is kept once.
        // For example, a /32, a bare address and a /24 to the same address give [24, 32].
        if (parseDestination(v.toObject().value(QLatin1String("dst")).toString(), &address, &length)
            && address == destination && !lengths.contains(length))
            lengths.append(length);
    }
    std::sort(lengths.begin(), lengths.end());
    if (out)
        *out = lengths;
    return true;
}

bool IpRoute::parseLinkUp(const QByteArray &json, bool *up)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // Exactly one link object is expected, and its flags must be an array; up means that array
    // contains the string "UP".
    if (error.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        return false;
    const QJsonValue flags = doc.array().first().toObject().value(QLatin1String("flags"));
    if (!flags.isArray())
        return false;
    *up = flags.toArray().contains(QJsonValue(QStringLiteral("UP")));
    return true;
}
