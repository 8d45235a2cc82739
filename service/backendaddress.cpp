/*
 * Checks and formats the texts that name backend addresses: host names from the store, addresses
 * found on the network, and the URL built from one of them.
 */
#include "service/backendaddress.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>

namespace BackendAddress {

bool isValidHost(const QString &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    if (!QHostAddress(host).isNull())
        return true;
    // Each dot-separated label has 1 to 63 characters and neither starts nor ends with a hyphen;
    // an empty label, as in "a..b" or after a trailing dot, fails.
    static const QRegularExpression label(QStringLiteral("^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?$"));
    const QStringList labels = host.split(QLatin1Char('.'));
    for (const QString &l : labels) {
        if (!label.match(l).hasMatch())
            return false;
    }
    return true;
}

bool isUsableAddress(const QString &address)
{
    const QHostAddress parsed(address);
    if (parsed.isNull())
        return false;
    // Only the dotted form of four numbers: "1" or "10.1" would be read as
    // other addresses than the text says.
    if (parsed.protocol() == QAbstractSocket::IPv4Protocol && parsed.toString() != address)
        return false;
    return !(parsed.isEqual(QHostAddress::AnyIPv4) || parsed.isEqual(QHostAddress::AnyIPv6)
             || parsed.isEqual(QHostAddress::Broadcast) || parsed.isMulticast() || parsed.isLoopback());
}

QString candidateUrl(const QString &address, int port)
{
    const bool v6 = QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol;
    const QString host = v6 ? QLatin1Char('[') + address + QLatin1Char(']') : address;
    return QStringLiteral("http://%1:%2").arg(host).arg(port);
}

} // namespace BackendAddress
