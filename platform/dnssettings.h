#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

class CommandRunner;

// The DNS servers of one interface. With systemd-resolved they are that
// link's servers (resolvectl); without it they go to the top of a
// resolv.conf file, inside a marked block per interface, so that removing
// them gives back the file exactly as it was and never touches lines that
// others wrote.
class DnsSettings
{
public:
    enum class Backend {
        Automatic,  // resolvectl when systemd-resolved runs, else resolv.conf
        Resolvectl,
        ResolvConf,
    };

    DnsSettings(CommandRunner &runner, Backend backend, const QString &resolvConfPath, int timeoutMs);

    // "auto", "resolvectl" or "resolvconf"; false for anything else.
    static bool parseBackend(const QString &text, Backend *backend);

    // Replaces the interface's servers by these.
    bool setServers(const QString &interfaceName, const QVector<quint32> &servers);
    // Appends one server to the interface's list.
    bool addServer(const QString &interfaceName, quint32 server);
    // Removes every server of the interface.
    bool clearServers(const QString &interfaceName);
    // Flushes the resolver's cache; nothing to do without systemd-resolved.
    bool flushCache();

    Backend effectiveBackend() const;

    // The resolv.conf text with the interface's block holding `servers`
    // (no block when the list is empty) and everything else unchanged.
    static QByteArray withServers(const QByteArray &conf, const QString &interfaceName, const QStringList &servers);
    // The servers of the interface's block.
    static QStringList serversIn(const QByteArray &conf, const QString &interfaceName);
    // The servers of `resolvectl dns <link>` output.
    static QStringList parseResolvectlServers(const QByteArray &output);

private:
    bool writeServers(const QString &interfaceName, const QStringList &servers);
    bool currentServers(const QString &interfaceName, QStringList *servers);

    CommandRunner &m_runner;
    Backend m_backend;
    QString m_resolvConf;
    int m_timeoutMs;
};
