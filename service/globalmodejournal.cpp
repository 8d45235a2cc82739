/*
 * Keeps the global mode's journal. Each NetworkChange is one compact JSON line after an owner
 * line, and GlobalModeJournal holds the entries in memory beside m_written, its copy of what the
 * file last listed. append, remove and begin save the whole list through a temporary file
 * committed in one step. load merges what the file lists with what is held, and flush or discard
 * bring the file in line at the end. After a failed read, m_unreadable blocks every write and
 * removal until a later load succeeds, so an unread file is never written over.
 */
#include "service/globalmodejournal.h"

#include "platform/ipv4.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QtDebug>

namespace {

// Indexed by NetworkChange::Kind, so the order must follow the enum's; renaming or reordering an
// entry makes journals already on disk unreadable as changes.
const char *const kKindNames[] = {"route", "address", "link-up", "dns", "process"};

QString kindName(NetworkChange::Kind kind)
{
    return QString::fromLatin1(kKindNames[kind]);
}

bool kindFromName(const QString &name, NetworkChange::Kind *kind)
{
    // A linear search over the five names; an unknown or empty name returns false, and fromJson
    // then rejects the whole object.
    for (int i = 0; i < int(sizeof kKindNames / sizeof kKindNames[0]); ++i) {
        if (name == QLatin1String(kKindNames[i])) {
            *kind = NetworkChange::Kind(i);
            return true;
        }
    }
    return false;
}

bool readAddress(const QJsonObject &object, const char *key, quint32 *address)
{
    // A missing key reads as an empty string, which is handed to Ipv4::parse like any other text.
    return Ipv4::parse(object.value(QLatin1String(key)).toString(), address);
}

} // namespace

NetworkChange NetworkChange::route(quint32 destination, int prefixLength, quint32 gateway, const QString &device)
{
    NetworkChange c;
    c.kind = Route;
    c.address = destination;
    c.prefixLength = prefixLength;
    c.gateway = gateway;
    c.device = device;
    return c;
}

NetworkChange NetworkChange::interfaceAddress(const QString &device, quint32 address, int prefixLength)
{
    NetworkChange c;
    c.kind = Address;
    c.device = device;
    c.address = address;
    c.prefixLength = prefixLength;
    return c;
}

NetworkChange NetworkChange::linkUp(const QString &device)
{
    NetworkChange c;
    c.kind = LinkUp;
    c.device = device;
    return c;
}

NetworkChange NetworkChange::dnsServers(const QString &device)
{
    NetworkChange c;
    c.kind = DnsServers;
    c.device = device;
    return c;
}

NetworkChange NetworkChange::process(qint64 pid, const QString &image)
{
    NetworkChange c;
    c.kind = Process;
    c.pid = pid;
    c.image = image;
    return c;
}

QJsonObject NetworkChange::toJson() const
{
    QJsonObject o{{QStringLiteral("kind"), kindName(kind)}};
    switch (kind) {
    case Route:
        o.insert(QStringLiteral("destination"), Ipv4::text(address));
        o.insert(QStringLiteral("prefix"), prefixLength);
        o.insert(QStringLiteral("gateway"), Ipv4::text(gateway));
        o.insert(QStringLiteral("device"), device);
        break;
    case Address:
        o.insert(QStringLiteral("address"), Ipv4::text(address));
        o.insert(QStringLiteral("prefix"), prefixLength);
        o.insert(QStringLiteral("device"), device);
        break;
    case LinkUp:
    case DnsServers:
        o.insert(QStringLiteral("device"), device);
        break;
    case Process:
        // JSON numbers are doubles, so the pid is stored as one; fromJson converts it back with a
        // plain cast.
        o.insert(QStringLiteral("pid"), double(pid));
        o.insert(QStringLiteral("image"), image);
        break;
    }
    return o;
}

bool NetworkChange::fromJson(const QJsonObject &o, NetworkChange *change)
{
    NetworkChange c;
    if (!kindFromName(o.value(QLatin1String("kind")).toString(), &c.kind))
        return false;
    c.device = o.value(QLatin1String("device")).toString();
    // A process entry is the only kind without a device; toJson never writes one for it, so it
    // reads back empty.
    const bool needsDevice = c.kind != Process;
    if (needsDevice && c.device.isEmpty())
        return false;
    switch (c.kind) {
    case Route:
        // toInt(-1) gives -1 for a missing or non-integer prefix, so the range check below rejects
        // it as it does 33.
        c.prefixLength = o.value(QLatin1String("prefix")).toInt(-1);
        if (!readAddress(o, "destination", &c.address) || !readAddress(o, "gateway", &c.gateway)
            || c.prefixLength < 0 || c.prefixLength > 32)
            return false;
        break;
    case Address:
        c.prefixLength = o.value(QLatin1String("prefix")).toInt(-1);
        if (!readAddress(o, "address", &c.address) || c.prefixLength < 0 || c.prefixLength > 32)
            return false;
        break;
    case LinkUp:
    case DnsServers:
        break;
    case Process:
        c.pid = qint64(o.value(QLatin1String("pid")).toDouble());
        c.image = o.value(QLatin1String("image")).toString();
        if (c.pid <= 0 || c.image.isEmpty())
            return false;
        break;
    }
    *change = c;
    return true;
}

QString NetworkChange::describe() const
{
    switch (kind) {
    case Route:
        return QStringLiteral("route %1/%2 via %3 dev %4")
            .arg(Ipv4::text(address))
            .arg(prefixLength)
            .arg(Ipv4::text(gateway), device);
    case Address:
        return QStringLiteral("address %1/%2 on %3").arg(Ipv4::text(address)).arg(prefixLength).arg(device);
    case LinkUp:
        return QStringLiteral("%1 up").arg(device);
    case DnsServers:
        return QStringLiteral("DNS servers of %1").arg(device);
    case Process:
        return QStringLiteral("%1 (process %2)").arg(image).arg(pid);
    }
    return QString();
}

bool NetworkChange::operator==(const NetworkChange &o) const
{
    // Compares every field, including those a kind does not use; the factories and fromJson leave
    // these at their defaults, so the same change built either way compares equal, which remove
    // and load depend on.
    return kind == o.kind && device == o.device && address == o.address && prefixLength == o.prefixLength
        && gateway == o.gateway && pid == o.pid && image == o.image;
}

GlobalModeJournal::GlobalModeJournal(const QString &path) : m_path(path) {}

QByteArray GlobalModeJournal::serialize(qint64 owner, const QVector<NetworkChange> &changes)
{
    QByteArray text = QJsonDocument(QJsonObject{{QStringLiteral("owner"), double(owner)}}).toJson(QJsonDocument::Compact);
    // Compact JSON holds no newline, so splitting on '\n' in parse gives back exactly one object
    // per line.
    text += '\n';
    for (const NetworkChange &c : changes) {
        text += QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact);
        text += '\n';
    }
    return text;
}

void GlobalModeJournal::parse(const QByteArray &text, qint64 *owner, QVector<NetworkChange> *changes)
{
    *owner = 0;
    changes->clear();
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        // A line that is not a JSON object gives an empty object: it has no owner and no kind, so
        // it is logged and skipped rather than stopping the parse.
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        if (object.contains(QLatin1String("owner"))) {
            *owner = qint64(object.value(QLatin1String("owner")).toDouble());
            continue;
        }
        NetworkChange change;
        if (NetworkChange::fromJson(object, &change))
            changes->append(change);
        else
            qWarning().noquote() << "global mode: journal line not understood:" << line.left(200);
    }
}

bool GlobalModeJournal::load()
{
    QFile file(m_path);
    if (!file.exists()) {
        m_unreadable = false;
        m_written.clear();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "global mode:" << m_path << "cannot be read";
        m_unreadable = true;
        return false;
    }
    qint64 owner = 0;
    QVector<NetworkChange> listed;
    // Reads at most 1 MiB; a longer file is cut off there, and its last, partial line is then
    // skipped as not understood.
    parse(file.read(1 << 20), &owner, &listed);
    m_unreadable = false;
    m_written = listed;
    QVector<NetworkChange> older;
    // A file entry equal to one held in memory is taken as that same change and not added twice;
    // the rest count as older and go in front, so undoing newest first reaches them last.
    for (const NetworkChange &c : qAsConst(listed)) {
        if (!m_changes.contains(c))
            older.append(c);
    }
    if (!older.isEmpty() && !m_changes.isEmpty())
        qWarning().noquote() << "global mode:" << m_path << "holds" << older.size() << "further changes";
    m_changes = older + m_changes;
    // The owner a run set with begin() wins over the one the file names.
    if (m_owner == 0)
        m_owner = owner;
    return true;
}

bool GlobalModeJournal::isWritten() const
{
    if (m_unreadable)
        return false;
    if (m_changes.isEmpty())
        return m_written.isEmpty();
    for (const NetworkChange &c : m_changes) {
        // Checks membership only, not order or count: a file that lists every held entry in
        // another order still counts as written.
        if (!m_written.contains(c))
            return false;
    }
    return true;
}

bool GlobalModeJournal::begin(qint64 owner)
{
    m_owner = owner;
    return save();
}

bool GlobalModeJournal::append(const NetworkChange &change)
{
    m_changes.append(change);
    return save();
}

bool GlobalModeJournal::remove(const NetworkChange &change)
{
    // Searches from the end, so of two equal entries the later one goes; with no match nothing is
    // saved and the result is false.
    for (int i = m_changes.size() - 1; i >= 0; --i) {
        if (m_changes.at(i) == change) {
            m_changes.remove(i);
            return save();
        }
    }
    return false;
}

bool GlobalModeJournal::discard()
{
    m_changes.clear();
    m_owner = 0;
    // The entries are forgotten even here, but a file that could not be read is neither removed
    // nor marked as failed to write.
    if (m_unreadable)
        return false;
    QFile file(m_path);
    m_writeFailed = file.exists() && !file.remove();
    if (m_writeFailed) {
        qWarning().noquote() << "global mode:" << m_path << "cannot be removed:" << file.errorString();
        return false;
    }
    m_written.clear();
    return true;
}

bool GlobalModeJournal::flush()
{
    if (m_changes.isEmpty())
        return discard();
    // Skips the write when the file already lists exactly the held entries; a failed save leaves
    // isWritten() false, which is returned.
    if (!m_unreadable && m_written != m_changes)
        save();
    return isWritten();
}

bool GlobalModeJournal::save()
{
    if (m_unreadable) {
        qWarning().noquote() << "global mode:" << m_path << "cannot be read: it is not written over";
        return false;
    }
    // Set before any step that can fail, so every early return below leaves it true.
    m_writeFailed = true;
    // A folder removed while the global mode runs is made again: what it
    // changed must stay listed for the start-up repair.
    const QString folder = QFileInfo(m_path).absolutePath();
    if (!QFileInfo(folder).isDir()) {
        if (!QDir().mkpath(folder)) {
            qWarning().noquote() << "global mode: the journal's folder" << folder << "cannot be made";
            return false;
        }
        qWarning().noquote() << "global mode: the journal's folder" << folder << "was gone; made again";
    }
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(serialize(m_owner, m_changes)) < 0 || !file.commit()) {
        qWarning().noquote() << "global mode:" << m_path << "cannot be written:" << file.errorString();
        return false;
    }
    // Restricts the committed file to its owner; only a successful commit updates m_written.
    QFile::setPermissions(m_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_written = m_changes;
    m_writeFailed = false;
    return true;
}
