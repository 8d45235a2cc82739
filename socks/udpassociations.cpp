/*
 * Keeps a mutex-guarded count, per client address, of the connections that hold a UDP association,
 * along with the time of that address's last datagram. Sessions on other threads add and remove
 * addresses while the relay checks them.
 */
#include "socks/udpassociations.h"

#include <QMutexLocker>

namespace {

// IPv4 clients may show up as IPv4-mapped IPv6 addresses on one side.
QHostAddress normalized(const QHostAddress &address)
{
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4) : address;
}

} // namespace

UdpAssociations::UdpAssociations()
{
    m_elapsed.start();
    m_clock = [this] { return m_elapsed.elapsed(); };
}

void UdpAssociations::setClock(std::function<qint64()> clock)
{
    QMutexLocker locker(&m_lock);
    m_clock = std::move(clock);
}

void UdpAssociations::add(const QHostAddress &client)
{
    QMutexLocker locker(&m_lock);
    ++m_associations[normalized(client)].connections;
}

void UdpAssociations::remove(const QHostAddress &client)
{
    QMutexLocker locker(&m_lock);
    const auto it = m_associations.find(normalized(client));
    // Two connections from one address count 2, and the entry stays until both have removed it.
    // Removing an unknown address does nothing.
    if (it != m_associations.end() && --it->connections <= 0)
        m_associations.erase(it);
}

bool UdpAssociations::contains(const QHostAddress &client) const
{
    QMutexLocker locker(&m_lock);
    return m_associations.contains(normalized(client));
}

bool UdpAssociations::noteDatagram(const QHostAddress &client)
{
    QMutexLocker locker(&m_lock);
    const auto it = m_associations.find(normalized(client));
    if (it == m_associations.end())
        return false;
    it->lastDatagram = m_clock();
    return true;
}

bool UdpAssociations::sentRecently(const QHostAddress &client, qint64 withinMs) const
{
    QMutexLocker locker(&m_lock);
    const auto it = m_associations.constFind(normalized(client));
    // A negative lastDatagram never counts as recent. With lastDatagram at 1000, the clock at 1500
    // and withinMs at 500, it does count.
    return it != m_associations.constEnd() && it->lastDatagram >= 0 && m_clock() - it->lastDatagram <= withinMs;
}
