/*
 * Configures routing, the virtual adapter's address and DNS, and finds or renames that adapter,
 * all through command wrappers built from the settings in the constructor. loadDefaultGateway
 * records the machine's gateway and interface address, and restoreDefaultRoute and addRoute (with
 * an empty gateway) use that recorded gateway later. findTapAdapter is called first without
 * renaming to remember the adapters already present, then with renaming to claim a new one. Every
 * public operation except is64BitSystem, and adapterName (which is called under the callers'
 * lock), takes m_lock, so state and commands are serialized across threads. Text addresses are
 * checked in their dotted IPv4 form before any command is built.
 */
#include "net/networktool.h"

#include "core/appsettings.h"
#include "platform/commandrunner.h"
#include "platform/dnssettings.h"
#include "platform/iproute.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"

#include <QDebug>
#include <QHostAddress>
#include <QMutexLocker>
#include <QSysInfo>

// Default routes through this address are skipped by loadDefaultGateway.
const QString NetworkTool::bridgeAddress = QStringLiteral("10.10.0.1");

namespace {

const QString kSysfsRoot = QStringLiteral("/sys/class/net");
const QString kDnsServersKey = QStringLiteral("systemTools/adapterDnsServers");

// An IPv4 address in its plain dotted form; anything else (IPv6, short
// forms, names, stray characters) is refused.
bool toIpv4(const QString &text, quint32 *out)
{
    // The round-trip comparison refuses any text that QHostAddress accepts but prints differently,
    // so only the exact dotted form passes.
    QHostAddress address;
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv4Protocol
        || address.toString() != text)
        return false;
    *out = address.toIPv4Address();
    return true;
}

bool checkedAddress(const char *what, const QString &text, quint32 *out)
{
    if (toIpv4(text, out))
        return true;
    qWarning().noquote() << "network: refused" << what << "address" << QStringLiteral("\"%1\"").arg(text);
    return false;
}

// A mask that is a valid address but yields a negative prefix length from Ipv4::prefixLength is
// refused as well.
bool checkedMask(const QString &text, int *prefixLength)
{
    quint32 mask = 0;
    if (toIpv4(text, &mask)) {
        *prefixLength = Ipv4::prefixLength(mask);
        if (*prefixLength >= 0)
            return true;
    }
    qWarning().noquote() << "network: refused netmask" << QStringLiteral("\"%1\"").arg(text);
    return false;
}

} // namespace

// A null runner makes the tool create and own a ProcessRunner.
NetworkTool::NetworkTool() : NetworkTool(nullptr, kSysfsRoot) {}

// A runner passed in is only borrowed and must outlive this object.
NetworkTool::NetworkTool(CommandRunner *runner, const QString &sysfsRoot)
{
    if (!runner) {
        m_ownRunner = std::make_unique<ProcessRunner>();
        runner = m_ownRunner.get();
    }
    m_runner = runner;
    const AppSettings &settings = AppSettings::instance();
    int timeoutMs = settings.integer(QStringLiteral("systemTools/commandTimeoutMs"));
    // A missing or non-positive setting gives the 5000 ms limit to both IpRoute and DnsSettings.
    if (timeoutMs <= 0) {
        qWarning() << "network: command time limit" << timeoutMs << "unusable - using 5000 ms";
        timeoutMs = 5000;
    }
    DnsSettings::Backend backend = DnsSettings::Backend::Automatic;
    const QString backendText = settings.string(QStringLiteral("systemTools/dnsBackend"));
    if (!DnsSettings::parseBackend(backendText, &backend))
        qWarning().noquote() << "network: unknown DNS back end" << backendText << "- using auto";
    m_adapters = std::make_unique<NetAdapters>(sysfsRoot);
    m_ip = std::make_unique<IpRoute>(*m_runner, timeoutMs);
    m_dns = std::make_unique<DnsSettings>(*m_runner, backend, settings.string(QStringLiteral("systemTools/resolvConf")),
                                          timeoutMs);
    // Entries are trimmed, then checked. Invalid ones are warned about and skipped, and the valid
    // ones keep their order; the first later replaces the adapter's list and the rest are
    // appended.
    const QStringList dnsServers = settings.stringList(kDnsServersKey);
    for (const QString &server : dnsServers) {
        quint32 unused = 0;
        if (checkedAddress("DNS server", server.trimmed(), &unused))
            m_dnsServers << server.trimmed();
    }
    if (m_dnsServers.isEmpty()) {
        // An adapter without DNS servers would leave name lookups to
        // whatever the machine had: configureAdapter refuses to start.
        QStringList quoted;
        for (const QString &server : dnsServers)
            quoted << QStringLiteral("\"%1\"").arg(server);
        // The text is kept so that every refused configureAdapter call can repeat the reason.
        m_dnsServerProblem = QStringLiteral("no usable DNS server for the adapter in %1: %2")
                                 .arg(kDnsServersKey, quoted.isEmpty() ? QStringLiteral("(empty)")
                                                                       : quoted.join(QStringLiteral(", ")));
        qWarning().noquote() << "network:" << m_dnsServerProblem;
    }
    m_tunComponentId = settings.string(QStringLiteral("systemTools/tunComponentId"));
}

NetworkTool::~NetworkTool() = default;

QString NetworkTool::gateway() const
{
    QMutexLocker lock(&m_lock);
    return m_gateway;
}

QString NetworkTool::interfaceAddress() const
{
    QMutexLocker lock(&m_lock);
    return m_interfaceAddress;
}

QStringList NetworkTool::seenAdapterNames() const
{
    QMutexLocker lock(&m_lock);
    return m_seenAdapterNames;
}

void NetworkTool::loadDefaultGateway()
{
    QMutexLocker lock(&m_lock);
    QVector<RouteEntry> routes;
    // An unreadable route table keeps the previously loaded gateway and address.
    if (!m_ip->routes(&routes)) {
        qWarning() << "network: route table not readable, gateway unchanged";
        return;
    }
    QStringList virtualAdapters;
    // An adapter with a non-empty kind counts as virtual, and routes through it are never taken as
    // the machine's gateway.
    for (const NetAdapter &a : m_adapters->list()) {
        if (!a.kind.isEmpty())
            virtualAdapters << a.name;
    }
    quint32 bridge = 0;
    Ipv4::parse(bridgeAddress, &bridge);
    const RouteEntry *best = nullptr;
    // Of the remaining default routes with a gateway, the lowest metric wins, and on a tie the
    // first one listed. For example, metric 100 on eth0 beats metric 50 on a "tun" adapter,
    // because the latter is skipped.
    for (const RouteEntry &r : routes) {
        if (!r.isDefault() || !r.hasGateway || r.gateway == bridge || virtualAdapters.contains(r.device))
            continue;
        if (!best || r.metric < best->metric)
            best = &r;
    }
    // Both values are cleared first, so when no route qualifies they stay empty rather than stale.
    m_gateway.clear();
    m_interfaceAddress.clear();
    if (best) {
        m_gateway = Ipv4::text(best->gateway);
        if (best->hasPreferredSource) {
            m_interfaceAddress = Ipv4::text(best->preferredSource);
        } else {
            // The route's interface: its address in the gateway's network,
            // else its first one.
            QVector<InterfaceAddress> addresses;
            // If the device's addresses cannot be listed, the gateway is still set but the
            // interface address stays empty.
            if (!best->device.isEmpty() && m_ip->addresses(best->device, &addresses) && !addresses.isEmpty()) {
                const InterfaceAddress *chosen = &addresses.first();
                for (const InterfaceAddress &a : addresses) {
                    if (Ipv4::contains(a.address, a.prefixLength, best->gateway)) {
                        chosen = &a;
                        break;
                    }
                }
                m_interfaceAddress = Ipv4::text(chosen->address);
            }
        }
    }
    qDebug().noquote() << "gateway:" << m_gateway << "interface address:" << m_interfaceAddress;
}

void NetworkTool::restoreDefaultRoute()
{
    QMutexLocker lock(&m_lock);
    quint32 gateway = 0;
    // With no gateway loaded the empty text fails the check and no route is added.
    if (!checkedAddress("gateway", m_gateway, &gateway))
        return;
    m_ip->addRoute(0, 0, gateway);
}

void NetworkTool::addRoute(const QString &destination, const QString &mask, const QString &gateway)
{
    QMutexLocker lock(&m_lock);
    quint32 dest = 0, via = 0;
    int prefixLength = 0;
    if (!checkedAddress("destination", destination, &dest) || !checkedMask(mask, &prefixLength)
        || !checkedAddress("gateway", gateway.isEmpty() ? m_gateway : gateway, &via))
        return;
    if ((dest & ~Ipv4::mask(prefixLength)) != 0) {
        qWarning().noquote() << "network: refused route" << destination << mask << "(address outside its mask)";
        return;
    }
    m_ip->addRoute(dest, prefixLength, via);
}

void NetworkTool::deleteRoute(const QString &destination)
{
    QMutexLocker lock(&m_lock);
    quint32 dest = 0;
    if (!checkedAddress("destination", destination, &dest))
        return;
    m_ip->flushRoutesTo(dest);
}

QString NetworkTool::adapterName(int index) const
{
    // Indices of zero or below are never looked up. The caller must hold m_lock, since this helper
    // does not take it.
    const QString name = index > 0 ? m_adapters->nameOf(index) : QString();
    if (name.isEmpty())
        qWarning() << "network: no adapter with index" << index;
    return name;
}

bool NetworkTool::configureAdapter(int index, const QString &address, const QString &mask, const QString &gateway)
{
    QMutexLocker lock(&m_lock);
    quint32 addr = 0, via = 0;
    int prefixLength = 0;
    // All text arguments are checked before the DNS precondition and before any command runs. An
    // empty gateway skips only the route step.
    if (!checkedAddress("adapter", address, &addr) || !checkedMask(mask, &prefixLength)
        || (!gateway.isEmpty() && !checkedAddress("gateway", gateway, &via)))
        return false;
    if (m_dnsServers.isEmpty()) {
        qWarning().noquote() << "network: adapter not configured:" << m_dnsServerProblem;
        return false;
    }
    const QString name = adapterName(index);
    if (name.isEmpty())
        return false;
    // The steps are not undone on failure: an address already set stays when a later step fails.
    if (!m_ip->replaceAddress(name, addr, prefixLength) || !m_ip->setLinkUp(name))
        return false;
    // The interface metric of the original platform: the adapter's default
    // route gets a low metric so that it wins over the physical one.
    if (!gateway.isEmpty() && !m_ip->addRoute(0, 0, via, name, kAdapterMetric))
        return false;
    for (int i = 0; i < m_dnsServers.size(); ++i) {
        quint32 server = 0;
        // The parse result is not checked because only addresses that passed checkedAddress were
        // stored in m_dnsServers.
        Ipv4::parse(m_dnsServers.at(i), &server);
        // The first server replaces the adapter's list and each later one is added to it.
        const bool ok = i == 0 ? m_dns->setServers(name, {server}) : m_dns->addServer(name, server);
        if (!ok)
            return false;
    }
    return true;
}

bool NetworkTool::flushDnsCache()
{
    QMutexLocker lock(&m_lock);
    return m_dns->flushCache();
}

void NetworkTool::clearAdapterConfig(int index, const QString &address, const QString &gateway)
{
    QMutexLocker lock(&m_lock);
    quint32 addr = 0, via = 0;
    // Nothing is removed unless the address, and a non-empty gateway, pass the checks.
    if (!checkedAddress("adapter", address, &addr) || (!gateway.isEmpty() && !checkedAddress("gateway", gateway, &via)))
        return;
    const QString name = adapterName(index);
    if (name.isEmpty())
        return;
    // DNS servers are cleared before the address, whatever happens to the steps after.
    m_dns->clearServers(name);
    QVector<InterfaceAddress> addresses;
    if (m_ip->addresses(name, &addresses)) {
        bool found = false;
        // Every entry with this address is deleted with its own prefix length, so the mask does
        // not need to be given. A failed listing skips straight to the route step.
        for (const InterfaceAddress &a : addresses) {
            if (a.address == addr) {
                found = true;
                m_ip->deleteAddress(name, a.address, a.prefixLength);
            }
        }
        if (!found)
            qDebug().noquote() << "network: adapter" << name << "has no address" << address;
    }
    if (gateway.isEmpty())
        return;
    // Removing the address normally takes the routes through the gateway
    // with it; any left (another address in the same network) go now.
    QVector<RouteEntry> routes;
    if (!m_ip->routes(&routes))
        return;
    for (const RouteEntry &r : routes) {
        // Only default routes via this gateway on this adapter are removed.
        if (r.isDefault() && r.hasGateway && r.gateway == via && r.device == name)
            m_ip->deleteRoute(r.destination, r.prefixLength, r.gateway, r.device, r.metric);
    }
}

int NetworkTool::findTapAdapter(const QString &componentId, const QString &connectionName, bool rename)
{
    QMutexLocker lock(&m_lock);
    for (const NetAdapter &a : m_adapters->list()) {
        // A TUN-mode device carries the configured component id; a TAP-mode
        // one is just "tap"; other interfaces have none.
        const QString id = a.kind == QLatin1String("tun") ? m_tunComponentId : a.kind;
        if (id.isEmpty() || id != componentId)
            continue;
        if (!rename) {
            // Names are appended on every non-renaming call and are not de-duplicated. The list is
            // emptied only when an adapter is returned.
            m_seenAdapterNames << a.name;
            if (a.name == connectionName) {
                m_seenAdapterNames.clear();
                return a.index;
            }
            continue;
        }
        // An adapter that existed before the driver set-up is never taken.
        if (m_seenAdapterNames.contains(a.name))
            continue;
        // A failed rename returns -1 but keeps the remembered names, so a later call can try the
        // same adapter again.
        if (a.name != connectionName && !m_ip->renameLink(a.name, connectionName)) {
            qWarning().noquote() << "network: adapter" << a.name << "could not be named" << connectionName;
            return -1;
        }
        m_seenAdapterNames.clear();
        return a.index;
    }
    return -1;
}

bool NetworkTool::is64BitSystem() const
{
    const QString arch = QSysInfo::currentCpuArchitecture();
    // Any architecture name other than these three counts as not 64-bit.
    return arch == QLatin1String("x86_64") || arch == QLatin1String("arm64") || arch == QLatin1String("ia64");
}
