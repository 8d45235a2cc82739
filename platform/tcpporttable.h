#pragma once

#include <QList>
#include <QString>

// Local TCP ports in use, from /proc/net/tcp and /proc/net/tcp6 (sockets of
// this network namespace, in any state).
class TcpPortTable
{
public:
    explicit TcpPortTable(const QString &procRoot = QStringLiteral("/proc"));

    // The local ports, each once, in table order. False when the IPv4 table
    // cannot be read or understood; a missing IPv6 table counts as empty
    // (IPv6 may be switched off).
    bool localPorts(QList<quint16> *ports) const;

    // Appends the local ports of one table's text; false when a row is not
    // understood.
    static bool parse(const QByteArray &table, QList<quint16> *ports);

private:
    QString m_root;
};
