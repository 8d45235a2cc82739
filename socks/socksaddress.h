#pragma once

#include <QByteArray>
#include <QHostAddress>

// ATYP, DST.ADDR and DST.PORT: the address part that a SOCKS5 request
// (RFC 1928, section 4) and a SOCKS5 UDP datagram (section 7) share.
struct SocksAddress
{
    enum Type : quint8 { IPv4 = 1, DomainName = 3, IPv6 = 4 };

    quint8 type = 0;
    QByteArray address; // 4 or 16 address bytes, the name bytes as sent, or empty
    quint16 port = 0;
    int end = 0;        // offset just past DST.PORT

    static bool isKnownType(quint8 type) { return type == IPv4 || type == DomainName || type == IPv6; }

    // Reads the address part whose ATYP is at offset. A type other than the
    // three known ones carries no address: DST.PORT follows ATYP. False when
    // the data ends before DST.PORT does (out is left alone then).
    static bool read(const QByteArray &data, int offset, SocksAddress *out);

    // The address of an IPv4 or IPv6 type; null for a name or another type.
    QHostAddress hostAddress() const;
};
