/*
 * Simulates the ip command against in-memory links, addresses and routes, and mirrors each link's
 * ifindex (plus a tun_flags file for tun links) under a sysfs root. run records every command
 * line, may block on a chosen line until the test releases it, and applies scripted faults. It
 * then passes ip arguments to execute, which dispatches to routeCommand, addressCommand or
 * linkCommand; show forms answer in the JSON shape of ip -j. Public methods take m_lock; the
 * private helpers run with it already held by run or addLink.
 */
#include "support/platform/fakenetwork.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

// "a.b.c.d/32" -> "a.b.c.d", "0.0.0.0/0" -> "default", as `ip -j` writes dst.
QString dstText(const QString &destination)
{
    if (destination == QLatin1String("0.0.0.0/0"))
        return QStringLiteral("default");
    if (destination.endsWith(QLatin1String("/32")))
        return destination.left(destination.size() - 3);
    return destination;
}

// The value after `key` in an argument list, or empty.
QString valueAfter(const QStringList &args, const QString &key)
{
    const int i = args.indexOf(key);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : QString();
}

} // namespace

FakeNetwork::FakeNetwork(const QString &sysfsRoot) : m_sysfs(sysfsRoot)
{
    QDir().mkpath(m_sysfs);
}

void FakeNetwork::writeSysfs(const QString &name, const Link &link)
{
    const QString folder = m_sysfs + QLatin1Char('/') + name;
    QDir().mkpath(folder);
    QFile index(folder + QStringLiteral("/ifindex"));
    if (index.open(QIODevice::WriteOnly | QIODevice::Truncate))
        index.write(QByteArray::number(link.index) + '\n');
    if (link.tun) {
        QFile flags(folder + QStringLiteral("/tun_flags"));
        if (flags.open(QIODevice::WriteOnly | QIODevice::Truncate))
            flags.write("0x1001\n");
    }
}

void FakeNetwork::addLink(const QString &name, bool tun, bool up)
{
    QMutexLocker lock(&m_lock);
    insertLink(name, tun, up);
}

void FakeNetwork::insertLink(const QString &name, bool tun, bool up)
{
    Link link;
    // Indexes rise by one per created link and are never handed out again.
    link.index = m_nextIndex++;
    link.tun = tun;
    link.up = up;
    // insert replaces a link of the same name, giving it the new index; only the tuntap command
    // refuses a duplicate name.
    m_links.insert(name, link);
    writeSysfs(name, link);
}

void FakeNetwork::addAddress(const QString &device, const QString &addressAndPrefix)
{
    QMutexLocker lock(&m_lock);
    m_addresses.append({device, addressAndPrefix});
}

void FakeNetwork::addRoute(const QString &destination, const QString &gateway, const QString &device, int metric)
{
    QMutexLocker lock(&m_lock);
    m_routes.append({destination, gateway, device, metric});
}

void FakeNetwork::failOnce(const QString &prefix, int nth, Fault fault)
{
    QMutexLocker lock(&m_lock);
    m_faults.append({prefix, nth, fault});
}

void FakeNetwork::failAlways(const QString &prefix)
{
    QMutexLocker lock(&m_lock);
    m_lastingFaults.append(prefix);
}

void FakeNetwork::clearFaults()
{
    QMutexLocker lock(&m_lock);
    m_faults.clear();
    m_lastingFaults.clear();
}

QStringList FakeNetwork::state() const
{
    QMutexLocker lock(&m_lock);
    QStringList lines;
    for (auto it = m_links.begin(); it != m_links.end(); ++it)
        lines << QStringLiteral("link %1 %2 %3")
                     .arg(it.key(), it->tun ? QStringLiteral("tun") : QStringLiteral("ether"),
                          it->up ? QStringLiteral("up") : QStringLiteral("down"));
    for (const Address &a : m_addresses)
        lines << QStringLiteral("address %1 dev %2").arg(a.address, a.device);
    for (const Route &r : m_routes)
        lines << QStringLiteral("route %1 via %2 dev %3 metric %4")
                     .arg(r.destination, r.gateway.isEmpty() ? QStringLiteral("-") : r.gateway, r.device)
                     .arg(r.metric);
    // Sorted, so a test can compare whole snapshots without depending on insertion order.
    std::sort(lines.begin(), lines.end());
    return lines;
}

int FakeNetwork::pendingFaults() const
{
    QMutexLocker lock(&m_lock);
    return m_faults.size();
}

void FakeNetwork::holdOnce(const QString &prefix, int nth)
{
    QMutexLocker lock(&m_lock);
    // Arms a hold: the nth command line that starts with prefix will block in run until released.
    m_holdPrefix = prefix;
    m_holdLeft = nth;
}

QString FakeNetwork::holding() const
{
    QMutexLocker lock(&m_lock);
    return m_holding;
}

void FakeNetwork::release()
{
    QMutexLocker lock(&m_lock);
    // Also disarms a hold that has not fired yet; releaseHeld only frees the command that is
    // waiting.
    m_holdLeft = 0;
    m_holding.clear();
    m_released.wakeAll();
}

void FakeNetwork::releaseHeld()
{
    QMutexLocker lock(&m_lock);
    m_holding.clear();
    m_released.wakeAll();
}

QStringList FakeNetwork::lines() const
{
    QMutexLocker lock(&m_lock);
    return m_lines;
}

void FakeNetwork::clearLines()
{
    QMutexLocker lock(&m_lock);
    m_lines.clear();
}

CommandResult FakeNetwork::run(const QString &program, const QStringList &arguments, int timeoutMs)
{
    Q_UNUSED(timeoutMs)
    const QString line = (QStringList{program} + arguments).join(QLatin1Char(' '));
    QMutexLocker lock(&m_lock);
    m_lines << line;
    // The count drops only on matching lines; at zero the calling thread waits here, with wait
    // releasing the mutex, until a release call clears m_holding.
    if (m_holdLeft > 0 && line.startsWith(m_holdPrefix) && --m_holdLeft == 0) {
        m_holding = line;
        while (!m_holding.isEmpty())
            m_released.wait(&m_lock);
    }
    CommandResult result;
    result.started = true;
    Fault fault = Fault::Fails;
    bool faulty = false;
    // Each matching once-fault counts down, and those reaching zero fire and are removed. Running
    // from the end keeps earlier indexes valid after a removal, and when several fire together the
    // earliest added sets the kind. Example: failOnce("ip route", 2) passes the first match and
    // fires on the second.
    for (int i = m_faults.size() - 1; i >= 0; --i) {
        if (!line.startsWith(m_faults.at(i).prefix) || --m_faults[i].left > 0)
            continue;
        fault = m_faults.at(i).fault;
        faulty = true;
        m_faults.remove(i);
    }
    // A lasting fault always makes the command fail, whatever kind a once-fault chose.
    for (const QString &prefix : qAsConst(m_lastingFaults)) {
        if (line.startsWith(prefix)) {
            fault = Fault::Fails;
            faulty = true;
        }
    }
    // A failing fault returns before anything is run, so the state stays as it was.
    if (faulty && fault == Fault::Fails) {
        result.finished = true;
        result.exitCode = 2;
        result.standardError = "RTNETLINK answers: Operation not permitted (scripted)\n";
        return result;
    }
    // Only ip is simulated; any other program answers with exit code 127.
    if (program != QLatin1String("ip")) {
        result.finished = true;
        result.exitCode = 127;
        result.standardError = "fake network: unknown program\n";
        return result;
    }
    QByteArray output, error;
    const bool ok = execute(arguments, &output, &error);
    if (faulty) // timed out: whatever it did is done, nothing is reported
        return result;
    result.finished = true;
    result.exitCode = ok ? 0 : 2;
    result.standardOutput = output;
    result.standardError = error;
    return result;
}

bool FakeNetwork::execute(const QStringList &arguments, QByteArray *output, QByteArray *error)
{
    // -4 and -j are dropped wherever they appear, and -j is put back in front of what follows the
    // object, so "ip -j route show" reaches routeCommand as {"-j", "show"}.
    QStringList args = arguments;
    args.removeAll(QStringLiteral("-4"));
    const bool json = args.removeAll(QStringLiteral("-j")) > 0;
    if (args.isEmpty()) {
        *error = "Usage: ip ...\n";
        return false;
    }
    const QString object = args.takeFirst();
    if (json)
        args.prepend(QStringLiteral("-j"));
    if (object == QLatin1String("route"))
        return routeCommand(args, output, error);
    if (object == QLatin1String("addr"))
        return addressCommand(args, output, error);
    // link and tuntap keep the object word first so linkCommand can tell them apart; "ip -j link
    // show dev tun0" arrives as {"link", "-j", "show", "dev", "tun0"}.
    if (object == QLatin1String("link") || object == QLatin1String("tuntap"))
        return linkCommand(QStringList{object} + args, output, error);
    *error = "Object \"" + object.toUtf8() + "\" is unknown\n";
    return false;
}

bool FakeNetwork::routeCommand(const QStringList &args, QByteArray *output, QByteArray *error)
{
    if (args.value(0) == QLatin1String("-j") && args.value(1) == QLatin1String("show")) {
        *output = routesJson();
        return true;
    }
    const QString verb = args.value(0);
    // Removes every route to that destination, whatever its metric, gateway or device, and
    // succeeds even when none matched.
    if (verb == QLatin1String("flush") && args.value(1) == QLatin1String("exact")) {
        const QString destination = args.value(2);
        m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(),
                                      [&](const Route &r) { return r.destination == destination; }),
                       m_routes.end());
        return true;
    }
    Route route;
    route.destination = args.value(1);
    route.gateway = valueAfter(args, QStringLiteral("via"));
    route.device = valueAfter(args, QStringLiteral("dev"));
    route.metric = valueAfter(args, QStringLiteral("metric")).toInt();
    if (!route.destination.contains(QLatin1Char('/'))) {
        *error = "Error: any valid prefix is expected\n";
        return false;
    }
    if (verb == QLatin1String("add")) {
        if (route.device.isEmpty()) {
            // the kernel picks the link that reaches the gateway: here the
            // one of the first route on a link
            for (const Route &r : qAsConst(m_routes)) {
                if (r.gateway.isEmpty())
                    route.device = r.device;
            }
            for (const Address &a : qAsConst(m_addresses)) {
                if (route.device.isEmpty() && a.address.section(QLatin1Char('.'), 0, 2)
                                                  == route.gateway.section(QLatin1Char('.'), 0, 2))
                    route.device = a.device;
            }
        }
        // A device that is still empty fails here as an invalid gateway.
        if (!m_links.contains(route.device)) {
            *error = "Error: Nexthop has invalid gateway.\n";
            return false;
        }
        if (!m_links.value(route.device).up) {
            *error = "Error: Nexthop device is not up.\n";
            return false;
        }
        // Duplicates are judged by destination and metric alone, so the same destination may be
        // added again with another metric.
        for (const Route &r : qAsConst(m_routes)) {
            if (r.destination == route.destination && r.metric == route.metric) {
                *error = "RTNETLINK answers: File exists\n";
                return false;
            }
        }
        m_routes.append(route);
        return true;
    }
    if (verb == QLatin1String("del")) {
        // Deletes only the first match; gateway and device narrow the match only when the command
        // gives them.
        for (int i = 0; i < m_routes.size(); ++i) {
            const Route &r = m_routes.at(i);
            if (r.destination == route.destination && r.metric == route.metric
                && (route.gateway.isEmpty() || r.gateway == route.gateway)
                && (route.device.isEmpty() || r.device == route.device)) {
                m_routes.remove(i);
                return true;
            }
        }
        *error = "RTNETLINK answers: No such process\n";
        return false;
    }
    *error = "Command \"" + verb.toUtf8() + "\" is unknown\n";
    return false;
}

bool FakeNetwork::addressCommand(const QStringList &args, QByteArray *output, QByteArray *error)
{
    if (args.value(0) == QLatin1String("-j") && args.value(1) == QLatin1String("show")) {
        const QString device = valueAfter(args, QStringLiteral("dev"));
        if (!device.isEmpty() && !m_links.contains(device)) {
            *error = "Device \"" + device.toUtf8() + "\" does not exist.\n";
            return false;
        }
        *output = addressesJson(device);
        return true;
    }
    const QString verb = args.value(0);
    const Address address{valueAfter(args, QStringLiteral("dev")), args.value(1)};
    if (!m_links.contains(address.device)) {
        *error = "Cannot find device\n";
        return false;
    }
    const QString host = address.address.section(QLatin1Char('/'), 0, 0);
    for (int i = 0; i < m_addresses.size(); ++i) {
        const Address &a = m_addresses.at(i);
        if (a.device != address.device || a.address.section(QLatin1Char('/'), 0, 0) != host)
            continue;
        if (verb == QLatin1String("replace")) {
            m_addresses[i] = address;
            return true;
        }
        if (verb == QLatin1String("del") && a.address == address.address) {
            m_addresses.remove(i);
            return true;
        }
    }
    // replace adds the address when nothing matched; other verbs, and a del without an exact
    // match, end in the error below.
    if (verb == QLatin1String("replace")) {
        m_addresses.append(address);
        return true;
    }
    *error = "RTNETLINK answers: Cannot assign requested address\n";
    return false;
}

bool FakeNetwork::linkCommand(const QStringList &args, QByteArray *output, QByteArray *error)
{
    if (args.value(0) == QLatin1String("tuntap")) {
        // Only "tuntap add mode tun dev NAME" with a new name is accepted, and the new link starts
        // down.
        const QString name = valueAfter(args, QStringLiteral("dev"));
        if (args.value(1) != QLatin1String("add") || valueAfter(args, QStringLiteral("mode")) != QLatin1String("tun")
            || name.isEmpty() || m_links.contains(name)) {
            *error = "ioctl(TUNSETIFF): Device or resource busy\n";
            return false;
        }
        insertLink(name, true, false);
        return true;
    }
    const QString device = valueAfter(args, QStringLiteral("dev"));
    if (!m_links.contains(device)) {
        *error = "Cannot find device \"" + device.toUtf8() + "\"\n";
        return false;
    }
    Link &link = m_links[device];
    // Answers one object whose flags always hold POINTOPOINT, and UP only for a link that is up.
    if (args.value(1) == QLatin1String("-j") && args.value(2) == QLatin1String("show")) {
        QJsonArray flags;
        flags.append(QStringLiteral("POINTOPOINT"));
        if (link.up)
            flags.append(QStringLiteral("UP"));
        const QJsonObject o{{QStringLiteral("ifindex"), link.index},
                            {QStringLiteral("ifname"), device},
                            {QStringLiteral("flags"), flags}};
        *output = QJsonDocument(QJsonArray{o}).toJson(QJsonDocument::Compact);
        return true;
    }
    if (args.value(1) == QLatin1String("set")) {
        // The words may appear anywhere; up is checked first, so a line holding both brings the
        // link up.
        if (args.contains(QStringLiteral("up"))) {
            link.up = true;
            return true;
        }
        if (args.contains(QStringLiteral("down"))) {
            link.up = false;
            // the kernel takes the link's routes away with it
            m_routes.erase(std::remove_if(m_routes.begin(), m_routes.end(),
                                          [&](const Route &r) { return r.device == device; }),
                           m_routes.end());
            return true;
        }
    }
    *error = "Command line is not complete.\n";
    return false;
}

QByteArray FakeNetwork::routesJson() const
{
    QJsonArray list;
    // One object per route, in insertion order. Gateway-less routes get scope link instead of a
    // gateway, metric appears only when non-zero, and flags is always an empty array.
    for (const Route &r : m_routes) {
        QJsonObject o{{QStringLiteral("dst"), dstText(r.destination)}, {QStringLiteral("dev"), r.device}};
        if (!r.gateway.isEmpty())
            o.insert(QStringLiteral("gateway"), r.gateway);
        else
            o.insert(QStringLiteral("scope"), QStringLiteral("link"));
        if (r.metric != 0)
            o.insert(QStringLiteral("metric"), r.metric);
        o.insert(QStringLiteral("flags"), QJsonArray());
        list.append(o);
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}

QByteArray FakeNetwork::addressesJson(const QString &device) const
{
    QJsonArray list;
    // Every link is listed in name order, with an empty addr_info when it has no address; an
    // address without a prefix gives prefixlen 0.
    for (auto it = m_links.begin(); it != m_links.end(); ++it) {
        if (!device.isEmpty() && it.key() != device)
            continue;
        QJsonArray infos;
        for (const Address &a : m_addresses) {
            if (a.device != it.key())
                continue;
            infos.append(QJsonObject{{QStringLiteral("family"), QStringLiteral("inet")},
                                     {QStringLiteral("local"), a.address.section(QLatin1Char('/'), 0, 0)},
                                     {QStringLiteral("prefixlen"), a.address.section(QLatin1Char('/'), 1).toInt()}});
        }
        list.append(QJsonObject{{QStringLiteral("ifindex"), it->index},
                                {QStringLiteral("ifname"), it.key()},
                                {QStringLiteral("addr_info"), infos}});
    }
    return QJsonDocument(list).toJson(QJsonDocument::Compact);
}
