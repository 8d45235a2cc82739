#pragma once

#include <QString>
#include <QVector>

class CommandRunner;

// One IPv4 route of the main table.
struct RouteEntry
{
    quint32 destination = 0;
    int prefixLength = 0;
    bool hasGateway = false;
    quint32 gateway = 0;
    QString device;
    quint32 metric = 0;
    bool hasPreferredSource = false;
    quint32 preferredSource = 0;

    bool isDefault() const { return prefixLength == 0; }
};

// One IPv4 address of an interface.
struct InterfaceAddress
{
    QString device;
    quint32 address = 0;
    int prefixLength = 32;
};

// Routes, addresses and links through iproute2's `ip` program. Every value
// reaches the command line as a number or a checked interface name; every
// command runs to completion within the time limit, and a failure is logged
// and returned.
class IpRoute
{
public:
    IpRoute(CommandRunner &runner, int timeoutMs, const QString &program = QStringLiteral("ip"));

    bool routes(QVector<RouteEntry> *out);
    // Addresses of one interface, or of all when `device` is empty.
    bool addresses(const QString &device, QVector<InterfaceAddress> *out);

    // `device` may be empty (the kernel picks the one that reaches the
    // gateway); a negative metric leaves the kernel's default.
    bool addRoute(quint32 destination, int prefixLength, quint32 gateway,
                  const QString &device = QString(), int metric = -1);
    // Removes the one route with exactly these values.
    bool deleteRoute(quint32 destination, int prefixLength, quint32 gateway, const QString &device,
                     quint32 metric);
    // Removes exactly this route of the table: its gateway (when it has one),
    // device and metric.
    bool deleteRoute(const RouteEntry &route);
    // Removes every main-table route whose prefix is exactly this one, of any
    // gateway, device or metric.
    bool flushRoutes(quint32 destination, int prefixLength);
    // Removes every main-table route to this destination address, of any
    // prefix length, type, gateway, device or metric. No such route is no
    // failure.
    bool flushRoutesTo(quint32 destination);

    bool replaceAddress(const QString &device, quint32 address, int prefixLength);
    bool deleteAddress(const QString &device, quint32 address, int prefixLength);
    bool setLinkUp(const QString &device);
    bool setLinkDown(const QString &device);
    // A persistent TUN-mode device (`ip tuntap add dev NAME mode tun`),
    // left down and without addresses.
    bool addTunDevice(const QString &device);
    // Whether the interface is administratively up.
    bool isLinkUp(const QString &device, bool *up);
    // An interface that is up is taken down for the rename and brought up
    // again afterwards, under its new name or, when the rename failed, its
    // old one. True when the interface has the new name.
    bool renameLink(const QString &device, const QString &newName);

    // Parsers of `ip -j` output, exposed for tests.
    static bool parseRoutes(const QByteArray &json, QVector<RouteEntry> *out);
    static bool parseAddresses(const QByteArray &json, QVector<InterfaceAddress> *out);
    // The prefix lengths, in ascending order, of every route in the list
    // (of any type) whose destination address is `destination`.
    static bool parsePrefixLengthsTo(const QByteArray &json, quint32 destination, QVector<int> *out);
    // Whether the one interface of `ip -j link show dev NAME` is up.
    static bool parseLinkUp(const QByteArray &json, bool *up);

private:
    bool runIp(const QStringList &arguments, QByteArray *output = nullptr);
    bool routeTable(QByteArray *json);

    CommandRunner &m_runner;
    int m_timeoutMs;
    QString m_program;
};
