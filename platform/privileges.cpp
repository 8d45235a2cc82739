/*
 * Answers whether this process holds CAP_NET_ADMIN by reading the CapEff line of its /proc status,
 * and lets child processes keep it. As root nothing more is needed; otherwise the capability is
 * added to the inheritable set and raised as ambient. shareNetworkAdminWithChildren asks
 * hasNetworkAdmin first, so it never tries to raise a capability the process lacks.
 */
#include "platform/privileges.h"

#include <QFile>
#include <QList>
#include <QtDebug>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kNetAdmin = CAP_NET_ADMIN; // 12

bool capabilityBitSet(const QByteArray &hex, int bit)
{
    bool ok = false;
    // CapEff is a hexadecimal mask of up to 64 bits; a value that does not parse counts as not
    // held. For example, 0x1000 has bit 12 set.
    const quint64 mask = hex.trimmed().toULongLong(&ok, 16);
    return ok && (mask >> bit) & 1U;
}

} // namespace

bool Privileges::statusHasNetworkAdmin(const QByteArray &status)
{
    const QList<QByteArray> lines = status.split('\n');
    for (const QByteArray &line : lines) {
        // Only the first CapEff line counts; with no such line the answer is false.
        if (line.startsWith("CapEff:"))
            return capabilityBitSet(line.mid(7), kNetAdmin);
    }
    return false;
}

bool Privileges::hasNetworkAdmin()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        qWarning() << "privileges: /proc/self/status cannot be read";
        return false;
    }
    return statusHasNetworkAdmin(status.readAll());
}

bool Privileges::shareNetworkAdminWithChildren()
{
    if (!hasNetworkAdmin())
        return false;
    // root's children get every capability of the bounding set
    if (::geteuid() == 0)
        return true;
    // PR_CAP_AMBIENT_IS_SET returns 1 when the capability is already ambient, whether inherited or
    // raised earlier.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, kNetAdmin, 0, 0) == 1)
        return true;
    // An ambient capability must be inheritable first.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    // Version 3 uses two 32-bit data words, so capability 12 falls in word 0 at bit 12.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    // Read, modify, write: the permitted and effective sets go back to capset as capget returned
    // them, and only the inheritable bit is added.
    data[kNetAdmin / 32].inheritable |= 1U << (kNetAdmin % 32);
    if (::syscall(SYS_capset, &header, data) != 0
        || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, kNetAdmin, 0, 0) != 0) {
        qWarning() << "privileges: CAP_NET_ADMIN cannot be handed to child programs";
        return false;
    }
    return true;
}
