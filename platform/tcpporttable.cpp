/*
 * Collects local TCP ports from the tcp and tcp6 tables under a proc-style root: each table's text
 * is parsed row by row, and the combined list is reduced to one entry per port in order of first
 * appearance.
 */
#include "platform/tcpporttable.h"

#include <QFile>

namespace {

bool readTable(const QString &path, QByteArray *text)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    *text = f.readAll();
    return true;
}

} // namespace

TcpPortTable::TcpPortTable(const QString &procRoot) : m_root(procRoot) {}

bool TcpPortTable::localPorts(QList<quint16> *ports) const
{
    QByteArray v4, v6;
    if (!readTable(m_root + QLatin1String("/net/tcp"), &v4))
        return false;
    QList<quint16> found;
    if (!parse(v4, &found))
        return false;
    // A tcp6 table that cannot be opened is skipped, but one that opens and then fails to parse
    // fails the whole call.
    if (readTable(m_root + QLatin1String("/net/tcp6"), &v6) && !parse(v6, &found))
        return false;
    QList<quint16> unique;
    for (quint16 p : found) {
        // Keeps each port at its first appearance, so IPv4 ports come before ports seen only in
        // IPv6.
        if (!unique.contains(p))
            unique << p;
    }
    if (ports)
        *ports = unique;
    return true;
}

bool TcpPortTable::parse(const QByteArray &table, QList<quint16> *ports)
{
    const QList<QByteArray> lines = table.split('\n');
    // The first line names the columns.
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).simplified();
        if (line.isEmpty())
            continue;
        // "sl: local rem st ..."; local is HEXADDR:HEXPORT
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 3 || !fields.at(0).endsWith(':'))
            return false;
        const QByteArray &local = fields.at(1);
        // The last colon splits the port off: "0100007F:1F90" gives "1F90", which is port 8080.
        const int colon = local.lastIndexOf(':');
        if (colon <= 0)
            return false;
        const QByteArray portText = local.mid(colon + 1);
        bool ok = false;
        const uint port = portText.toUInt(&ok, 16);
        // The port must be exactly four hexadecimal digits. ports must not be null, since it is
        // appended to without a check.
        if (!ok || portText.size() != 4 || port > 0xffff)
            return false;
        // Rows appended before a failing row stay in ports when parse returns false.
        ports->append(quint16(port));
    }
    return true;
}
