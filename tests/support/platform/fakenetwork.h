#pragma once

#include "platform/commandrunner.h"

#include <QMap>
#include <QMutex>
#include <QStringList>
#include <QVector>
#include <QWaitCondition>

// A CommandRunner that plays a kernel's network tables for iproute2's `ip`:
// links (with TUN devices, which it also lays out in a sysfs folder),
// IPv4 addresses and the routes of the main table. It reads the command
// lines and writes `ip -j` output on its own, without the product's
// parsers. A link taken down loses its routes, as with the kernel. Commands
// it does not know fail.
//
// Faults are scripted: the n-th command (counted from when the fault is
// set) whose line starts with a prefix fails once, without effect, or runs
// out of time after taking effect; or every such command fails until the
// faults are cleared. A command can also be held: it waits,
// before it takes effect, until the test releases it.
//
// Commands may come from another thread than the test's (the client's
// global mode runs on a thread of its own): every member is safe to call
// from any thread.
class FakeNetwork : public CommandRunner
{
public:
    enum class Fault {
        Fails,     // exit status 2, nothing changed
        TimesOut,  // the change is made, but the command is killed unfinished
    };

    explicit FakeNetwork(const QString &sysfsRoot);

    void addLink(const QString &name, bool tun, bool up);
    // "192.0.2.1/24"
    void addAddress(const QString &device, const QString &addressAndPrefix);
    // destination as "a.b.c.d/n"; an empty gateway: a route on the link.
    void addRoute(const QString &destination, const QString &gateway, const QString &device, int metric = 0);

    // Faults count the commands from when they are set, each on its own.
    void failOnce(const QString &prefix, int nth = 1, Fault fault = Fault::Fails);
    // Every command whose line starts with `prefix` fails, without effect,
    // until clearFaults().
    void failAlways(const QString &prefix);
    // Forgets every fault, met or not.
    void clearFaults();
    // Faults of one command set but not met yet (lasting ones not counted).
    int pendingFaults() const;

    // The n-th command (counted from now) whose line starts with `prefix`
    // waits before it takes effect until release().
    void holdOnce(const QString &prefix, int nth = 1);
    // The line of the command that waits now, or empty.
    QString holding() const;
    // Lets the waiting command (and any hold not met yet) go.
    void release();
    // Lets the waiting command go; a hold set while it waited stays.
    void releaseHeld();

    // The tables as sorted lines, for comparisons:
    //   "link ZRTAP tun up", "address 10.10.0.23/24 dev ZRTAP",
    //   "route 0.0.0.0/1 via 10.10.0.1 dev ZRTAP metric 0"
    QStringList state() const;
    QStringList lines() const;
    void clearLines();

    CommandResult run(const QString &program, const QStringList &arguments, int timeoutMs) override;
    void sleep(int) override {}

private:
    struct Link
    {
        int index = 0;
        bool tun = false;
        bool up = false;
    };
    struct Route
    {
        QString destination; // a.b.c.d/n
        QString gateway;     // empty: on the link
        QString device;
        int metric = 0;
        bool operator==(const Route &o) const
        {
            return destination == o.destination && gateway == o.gateway && device == o.device && metric == o.metric;
        }
    };
    struct Address
    {
        QString device;
        QString address; // a.b.c.d/n
    };
    struct PendingFault
    {
        QString prefix;
        int left = 1;
        Fault fault = Fault::Fails;
    };

    // false: the command is refused (its error text in *error)
    bool execute(const QStringList &args, QByteArray *output, QByteArray *error);
    bool routeCommand(const QStringList &args, QByteArray *output, QByteArray *error);
    bool addressCommand(const QStringList &args, QByteArray *output, QByteArray *error);
    bool linkCommand(const QStringList &args, QByteArray *output, QByteArray *error);
    void insertLink(const QString &name, bool tun, bool up);
    void writeSysfs(const QString &name, const Link &link);
    QByteArray routesJson() const;
    QByteArray addressesJson(const QString &device) const;

    QString m_sysfs;
    QMap<QString, Link> m_links;
    QVector<Route> m_routes;
    QVector<Address> m_addresses;
    QVector<PendingFault> m_faults;
    QStringList m_lastingFaults;
    QStringList m_lines;
    mutable QMutex m_lock;
    QWaitCondition m_released;
    QString m_holdPrefix;
    int m_holdLeft = 0;
    QString m_holding;
    int m_nextIndex = 1;
};
