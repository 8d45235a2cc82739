#pragma once

#include <QString>
#include <QVector>

// A network interface as the kernel lists it.
struct NetAdapter
{
    QString name;
    int index = -1;
    // "tun" or "tap" for a TUN/TAP device in that mode, empty for any other
    QString kind;
};

// The interfaces of this network namespace, read from sysfs
// (/sys/class/net/<name>/ifindex and tun_flags). The root folder is a
// parameter so that tests can point it at a fixture.
class NetAdapters
{
public:
    explicit NetAdapters(const QString &sysfsRoot = QStringLiteral("/sys/class/net"));

    // Every interface, in the order of their indexes (creation order).
    QVector<NetAdapter> list() const;
    QString nameOf(int index) const;
    int indexOf(const QString &name) const;

    // A name the kernel accepts for an interface (1 to 15 bytes, no '/',
    // no white space or ':', not "." or "..") that does not start with '-'.
    // Interfaces with other names are not listed.
    static bool isValidName(const QString &name);

private:
    QString m_root;
};
