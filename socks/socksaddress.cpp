/*
 * Parses the ATYP, address and port of a SOCKS5 address part from received bytes, and turns an
 * IPv4 or IPv6 address into a QHostAddress.
 */
#include "socks/socksaddress.h"

#include <QtEndian>

bool SocksAddress::read(const QByteArray &data, int offset, SocksAddress *out)
{
    const int size = data.size();
    if (offset < 0 || offset >= size)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    const quint8 type = p[offset];
    int addressStart = offset + 1;
    int addressLength = 0;
    switch (type) {
    case IPv4:
        addressLength = 4;
        break;
    case IPv6:
        addressLength = 16;
        break;
    case DomainName:
        // A name needs its length byte before the port can be located.
        if (addressStart >= size)
            return false;
        addressLength = p[addressStart];
        ++addressStart;
        break;
    default:
        break;
    }
    const int portAt = addressStart + addressLength;
    // Example: IPv4 with ATYP at offset 3 gives addressStart 4 and portAt 8, so data needs at
    // least 10 bytes, and end becomes 10.
    if (size - portAt < 2)
        return false;
    out->type = type;
    out->address = data.mid(addressStart, addressLength);
    out->port = qFromBigEndian<quint16>(p + portAt);
    out->end = portAt + 2;
    return true;
}

QHostAddress SocksAddress::hostAddress() const
{
    const auto *bytes = reinterpret_cast<const quint8 *>(address.constData());
    // A type paired with the wrong byte count yields a null address.
    if (type == IPv4 && address.size() == 4)
        return QHostAddress(qFromBigEndian<quint32>(bytes));
    if (type == IPv6 && address.size() == 16)
        return QHostAddress(bytes);
    return QHostAddress();
}
