/*
 * Parses the SOCKS5 UDP address part byte by byte, and only checks that every byte up to DST.PORT
 * is present before it fills the header.
 */
#include "socks/socksudpheader.h"

bool SocksUdpHeader::read(const QByteArray &data, int offset, SocksUdpHeader *header)
{
    const int size = data.size();
    if (offset < 0 || size - offset < 2)
        return false;
    const auto *p = reinterpret_cast<const uchar *>(data.constData());
    int pos = offset;
    const quint8 frag = p[pos++];
    const quint8 atyp = p[pos++];
    int addressStart = pos;
    int addressLength = 0;
    switch (atyp) {
    case IPv4:
        addressLength = 4;
        break;
    case IPv6:
        addressLength = 16;
        break;
    case DomainName:
        // A name first needs its length byte. For example, ATYP 3 at offset 0 with a length of 5
        // puts the name at bytes 3 to 7, the port at 8 and 9, and end at 10.
        if (pos >= size)
            return false;
        addressLength = p[pos];
        addressStart = ++pos;
        break;
    default:
        break;
    }
    pos = addressStart + addressLength;
    if (size - pos < 2)
        return false;
    header->frag = frag;
    header->atyp = atyp;
    header->address = data.mid(addressStart, addressLength);
    header->port = quint16(p[pos] << 8 | p[pos + 1]);
    header->end = pos + 2;
    return true;
}
