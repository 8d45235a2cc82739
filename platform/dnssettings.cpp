/*
 * Sets the DNS servers of one interface through either resolvectl or a marked block in a
 * resolv.conf file. The back end comes from configuration, or, for Automatic, from whether
 * systemd-resolved's socket exists, checked again on every call. setServers, addServer and
 * clearServers all end in writeServers or resolvectl revert, and each first refuses an interface
 * name that NetAdapters rejects. withServers, serversIn and parseResolvectlServers are pure text
 * functions. The first two locate the block by its begin and end marker lines, so it can be
 * replaced or read without touching the rest of the file.
 */
#include "platform/dnssettings.h"

#include "platform/commandrunner.h"
#include "platform/ipv4.h"
#include "platform/netadapters.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

namespace {

const QString kResolvectl = QStringLiteral("resolvectl");
// systemd-resolved's varlink socket: present while the service runs.
const QString kResolvedSocket = QStringLiteral("/run/systemd/resolve/io.systemd.Resolve");

// For interface eth0 this gives "# vexalo eth0 begin". Names are validated before any file edit.
QByteArray beginMarker(const QString &interfaceName)
{
    return "# vexalo " + interfaceName.toUtf8() + " begin";
}

QByteArray endMarker(const QString &interfaceName)
{
    return "# vexalo " + interfaceName.toUtf8() + " end";
}

} // namespace

DnsSettings::DnsSettings(CommandRunner &runner, Backend backend, const QString &resolvConfPath, int timeoutMs)
    : m_runner(runner), m_backend(backend), m_resolvConf(resolvConfPath), m_timeoutMs(timeoutMs)
{
}

// Text other than the three words returns false and leaves *backend unchanged.
bool DnsSettings::parseBackend(const QString &text, Backend *backend)
{
    const QString t = text.trimmed();
    if (t == QLatin1String("auto"))
        *backend = Backend::Automatic;
    else if (t == QLatin1String("resolvectl"))
        *backend = Backend::Resolvectl;
    else if (t == QLatin1String("resolvconf"))
        *backend = Backend::ResolvConf;
    else
        return false;
    return true;
}

// Because the check is made on each call, resolved starting or stopping between two calls changes
// the back end that is used.
DnsSettings::Backend DnsSettings::effectiveBackend() const
{
    if (m_backend != Backend::Automatic)
        return m_backend;
    return QFileInfo::exists(kResolvedSocket) ? Backend::Resolvectl : Backend::ResolvConf;
}

// Replaces the interface's whole list. An empty vector clears it.
bool DnsSettings::setServers(const QString &interfaceName, const QVector<quint32> &servers)
{
    QStringList texts;
    for (quint32 s : servers)
        texts << Ipv4::text(s);
    return writeServers(interfaceName, texts);
}

bool DnsSettings::addServer(const QString &interfaceName, quint32 server)
{
    QStringList current;
    if (!currentServers(interfaceName, &current))
        return false;
    const QString text = Ipv4::text(server);
    if (!current.contains(text))
        current << text;
    return writeServers(interfaceName, current);
}

// With resolvectl, revert resets the link's DNS settings. With the file, the interface's block is
// removed.
bool DnsSettings::clearServers(const QString &interfaceName)
{
    if (!NetAdapters::isValidName(interfaceName)) {
        qWarning() << "dns: interface name" << interfaceName << "refused";
        return false;
    }
    if (effectiveBackend() == Backend::Resolvectl)
        return m_runner.runLogged(kResolvectl, {QStringLiteral("revert"), interfaceName}, m_timeoutMs);
    return writeServers(interfaceName, QStringList());
}

// The file back end has no cache of its own, so there is nothing to flush and the call succeeds.
bool DnsSettings::flushCache()
{
    if (effectiveBackend() != Backend::Resolvectl)
        return true;
    return m_runner.runLogged(kResolvectl, {QStringLiteral("flush-caches")}, m_timeoutMs);
}

bool DnsSettings::currentServers(const QString &interfaceName, QStringList *servers)
{
    if (!NetAdapters::isValidName(interfaceName)) {
        qWarning() << "dns: interface name" << interfaceName << "refused";
        return false;
    }
    // "resolvectl dns IF" with no servers given prints the link's current list, which is then
    // parsed.
    if (effectiveBackend() == Backend::Resolvectl) {
        CommandResult r;
        if (!m_runner.runLogged(kResolvectl, {QStringLiteral("dns"), interfaceName}, m_timeoutMs, &r))
            return false;
        *servers = parseResolvectlServers(r.standardOutput);
        return true;
    }
    QFile f(m_resolvConf);
    if (!f.open(QIODevice::ReadOnly)) {
        // A missing file has no servers yet; it is created on write.
        if (!f.exists()) {
            // A missing file counts as an empty list, so addServer can create the first block.
            servers->clear();
            return true;
        }
        qWarning().noquote() << "dns: cannot read" << m_resolvConf << f.errorString();
        return false;
    }
    *servers = serversIn(f.readAll(), interfaceName);
    return true;
}

bool DnsSettings::writeServers(const QString &interfaceName, const QStringList &servers)
{
    if (!NetAdapters::isValidName(interfaceName)) {
        qWarning() << "dns: interface name" << interfaceName << "refused";
        return false;
    }
    if (effectiveBackend() == Backend::Resolvectl) {
        QStringList args{QStringLiteral("dns"), interfaceName};
        // An empty list is passed as one empty argument, not as no argument, because the form
        // without servers only prints the list.
        args += servers.isEmpty() ? QStringList{QString()} : servers;
        return m_runner.runLogged(kResolvectl, args, m_timeoutMs);
    }
    // Rewritten in place: resolv.conf is often a symbolic link or a bind
    // mount, which a rename over it would break.
    QFile f(m_resolvConf);
    if (!f.open(QIODevice::ReadWrite)) {
        qWarning().noquote() << "dns: cannot open" << m_resolvConf << f.errorString();
        return false;
    }
    const QByteArray before = f.readAll();
    const QByteArray after = withServers(before, interfaceName, servers);
    // When the content would not change, the file is left untouched.
    if (after == before)
        return true;
    // The order of steps is seek to the start, overwrite, then truncate to the new length so no
    // tail of a longer old file remains, then flush.
    if (!f.seek(0) || f.write(after) != after.size() || !f.resize(after.size()) || !f.flush()) {
        qWarning().noquote() << "dns: cannot write" << m_resolvConf << f.errorString();
        return false;
    }
    return true;
}

QByteArray DnsSettings::withServers(const QByteArray &conf, const QString &interfaceName,
                                    const QStringList &servers)
{
    const QByteArray begin = beginMarker(interfaceName);
    const QByteArray end = endMarker(interfaceName);
    QList<QByteArray> kept;
    bool inBlock = false;
    const QList<QByteArray> lines = conf.split('\n');
    // A begin line without its end line is not ours to remove.
    int lastEnd = -1;
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).trimmed() == end)
            lastEnd = i;
    }
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // split() gives one empty piece after a final newline
        if (i == lines.size() - 1 && line.isEmpty())
            break;
        const QByteArray t = line.trimmed();
        // A begin line opens a block only when some end line comes later. Otherwise it is copied
        // like any other line.
        if (!inBlock && t == begin && i < lastEnd) {
            inBlock = true;
            continue;
        }
        if (inBlock) {
            if (t == end)
                inBlock = false;
            continue;
        }
        kept << line;
    }
    QByteArray out;
    // Resolvers read at most three servers, first come first: the block goes
    // to the top.
    if (!servers.isEmpty()) {
        out += begin + '\n';
        for (const QString &s : servers)
            out += "nameserver " + s.toLatin1() + '\n';
        out += end + '\n';
    }
    for (const QByteArray &line : kept)
        out += line + '\n';
    return out;
}

// Each begin line clears pending, so only servers of blocks that reach their end line are
// returned. Several closed blocks add up in file order.
QStringList DnsSettings::serversIn(const QByteArray &conf, const QString &interfaceName)
{
    const QByteArray begin = beginMarker(interfaceName);
    const QByteArray end = endMarker(interfaceName);
    QStringList servers;
    QStringList pending;  // a block counts once its end line is seen
    bool inBlock = false;
    for (const QByteArray &line : conf.split('\n')) {
        const QByteArray t = line.trimmed();
        if (!inBlock && t == begin) {
            inBlock = true;
            pending.clear();
        } else if (inBlock && t == end) {
            inBlock = false;
            servers += pending;
        } else if (inBlock && t.startsWith("nameserver")) {
            // simplified() turns tabs and runs of spaces into single spaces, so the address is the
            // second field.
            const QList<QByteArray> fields = t.simplified().split(' ');
            if (fields.size() >= 2)
                pending << QString::fromLatin1(fields.at(1));
        }
    }
    return servers;
}

QStringList DnsSettings::parseResolvectlServers(const QByteArray &output)
{
    // "Link 7 (ZRTAP): 192.0.2.53 192.0.2.54"
    const int colon = output.indexOf("):");
    if (colon < 0)
        return QStringList();
    QStringList servers;
    // Everything after the first "):" is split on whitespace. simplified() also removes newlines,
    // so servers on later lines join the same list. Output without "):" gives an empty list.
    for (const QByteArray &field : output.mid(colon + 2).simplified().split(' ')) {
        if (!field.isEmpty())
            servers << QString::fromLatin1(field);
    }
    return servers;
}
