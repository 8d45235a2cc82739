#pragma once

#include <QByteArray>
#include <QHostAddress>

// The address part of a SOCKS5 UDP datagram (RFC 1928, section 7) from FRAG
// on: FRAG, ATYP, DST.ADDR, DST.PORT. Client datagrams carry two RSV bytes in
// front of it; relay frames carry it at the start of their payload.
struct SocksUdpHeader
{
    enum AddressType : quint8 { IPv4 = 1, DomainName = 3, IPv6 = 4 };

    quint8 frag = 0;
    quint8 atyp = 0;
    QByteArray address; // 4 or 16 address bytes, the name bytes, or empty
    quint16 port = 0;
    int end = 0;        // offset just past DST.PORT

    // Reads the address part that starts at offset. An unknown ATYP carries
    // no address. False when the data ends before DST.PORT does.
    static bool read(const QByteArray &data, int offset, SocksUdpHeader *header);
};
