#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>

class CommandRunner;
class DnsSettings;
class IpRoute;
class NetAdapters;

// The network set-up of the global mode: the default gateway, the virtual
// adapter (a TUN-mode device found by its kind and named by its interface
// name), its address and DNS servers, and routes. Every command runs to
// completion and its failure is logged; addresses and masks are checked
// before any command is built. One lock serializes the operations, so the
// set-up task and the window may share one instance.
class NetworkTool
{
public:
    // The machine's own tools, configured from the settings.
    NetworkTool();
    // Tests: another command runner and another sysfs root.
    NetworkTool(CommandRunner *runner, const QString &sysfsRoot);
    ~NetworkTool();

    NetworkTool(const NetworkTool &) = delete;
    NetworkTool &operator=(const NetworkTool &) = delete;

    // Reads the default route (0.0.0.0/0 with the lowest metric, leaving out
    // routes through the bridge or a TUN/TAP device) into gateway() and
    // interfaceAddress(); both empty when there is none.
    void loadDefaultGateway();
    // Adds the default route back through the loaded gateway.
    void restoreDefaultRoute();
    // An empty gateway stands for the loaded one.
    void addRoute(const QString &destination, const QString &mask, const QString &gateway);
    // Removes every route to the destination address, whatever its mask
    // (for 0.0.0.0 every default route).
    void deleteRoute(const QString &destination);
    // Address and mask, the gateway as a default route of metric 2, then the
    // DNS servers of the settings; stops at the first step that fails. True
    // when every step succeeded. Without a single valid DNS server in the
    // settings nothing is changed and the result is false.
    bool configureAdapter(int index, const QString &address, const QString &mask, const QString &gateway);
    // Removes the adapter's DNS servers, then its address (with the address
    // the kernel drops the routes through the gateway).
    void clearAdapterConfig(int index, const QString &address, const QString &gateway);
    // The index of the TUN/TAP adapter of this component id with this
    // connection (interface) name, or -1. Without renaming, the names of the
    // other adapters met are remembered; with renaming, the first adapter not
    // met before is given the name.
    int findTapAdapter(const QString &componentId, const QString &connectionName, bool rename);
    // Empties the resolver's cache (systemd-resolved); nothing to do without
    // one. False when the flush failed.
    bool flushDnsCache();
    bool is64BitSystem() const;

    QString gateway() const;
    QString interfaceAddress() const;
    QStringList seenAdapterNames() const;

    // The metric of the default route that configureAdapter adds.
    static constexpr int kAdapterMetric = 2;
    // The packet bridge's own address: a default route through it is the
    // client's, never the machine's gateway.
    static const QString bridgeAddress;

private:
    QString adapterName(int index) const;

    mutable QMutex m_lock;
    std::unique_ptr<CommandRunner> m_ownRunner;
    CommandRunner *m_runner;
    std::unique_ptr<NetAdapters> m_adapters;
    std::unique_ptr<IpRoute> m_ip;
    std::unique_ptr<DnsSettings> m_dns;
    QStringList m_dnsServers;
    QString m_dnsServerProblem;
    QString m_tunComponentId;

    QString m_gateway;
    QString m_interfaceAddress;
    QStringList m_seenAdapterNames;
};
