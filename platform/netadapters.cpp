/*
 * Lists network interfaces by reading a sysfs-style folder: each subfolder with an acceptable name
 * and a positive ifindex becomes an entry, marked tun or tap from its tun_flags file. nameOf and
 * indexOf build the whole list again on every call, so each costs a full scan of the folder.
 */
#include "platform/netadapters.h"

#include <QDir>
#include <QFile>

#include <algorithm>

namespace {

QByteArray readSmallFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    // Only the first 64 bytes are read, which is enough for a number; trimming drops the trailing
    // newline.
    return f.read(64).trimmed();
}

// TUN/TAP mode flags as the kernel reports them in tun_flags.
constexpr uint kIffTun = 0x0001;
constexpr uint kIffTap = 0x0002;

} // namespace

NetAdapters::NetAdapters(const QString &sysfsRoot) : m_root(sysfsRoot) {}

QVector<NetAdapter> NetAdapters::list() const
{
    QVector<NetAdapter> out;
    const QDir dir(m_root);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString &name : names) {
        if (!isValidName(name))
            continue;
        bool ok = false;
        const int index = readSmallFile(dir.filePath(name + QLatin1String("/ifindex"))).toInt(&ok);
        // An entry whose ifindex is missing, not a number, or zero is left out.
        if (!ok || index <= 0)
            continue;
        NetAdapter a;
        a.name = name;
        a.index = index;
        const QByteArray flags = readSmallFile(dir.filePath(name + QLatin1String("/tun_flags")));
        if (!flags.isEmpty()) {
            const uint f = flags.toUInt(&ok, 16);
            // TUN wins when both bits are set; a value that does not parse, or that has neither
            // bit, leaves kind empty.
            if (ok && (f & kIffTun))
                a.kind = QStringLiteral("tun");
            else if (ok && (f & kIffTap))
                a.kind = QStringLiteral("tap");
        }
        out.append(a);
    }
    // Sorting by index keeps the order stable, since the directory listing has no meaningful
    // order.
    std::sort(out.begin(), out.end(), [](const NetAdapter &a, const NetAdapter &b) { return a.index < b.index; });
    return out;
}

QString NetAdapters::nameOf(int index) const
{
    for (const NetAdapter &a : list()) {
        if (a.index == index)
            return a.name;
    }
    // Empty when no interface has that index; indexOf gives -1 in the same case.
    return QString();
}

int NetAdapters::indexOf(const QString &name) const
{
    for (const NetAdapter &a : list()) {
        if (a.name == name)
            return a.index;
    }
    return -1;
}

bool NetAdapters::isValidName(const QString &name)
{
    const QByteArray bytes = name.toUtf8();
    // The 15-byte limit counts UTF-8 bytes, not characters: eight two-byte characters make 16
    // bytes and are rejected.
    if (bytes.isEmpty() || bytes.size() > 15 || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // The kernel allows a leading '-', but the programs that take the name
    // (resolvectl, ...) would read it as an option.
    if (bytes.startsWith('-'))
        return false;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // u <= 0x20 rejects space and every control character, and 0x7f rejects DEL; bytes above
        // 0x7f, from non-ASCII UTF-8, pass.
        if (c == '/' || c == ':' || u <= 0x20 || u == 0x7f)
            return false;
    }
    return true;
}
