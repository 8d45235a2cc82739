#include "socks/socksrequest.h"

#include <QtEndian>

namespace {

inline quint8 byteAt(const QByteArray &b, int i)
{
    return quint8(b.at(i));
}

} // namespace

SocksGreeting SocksGreeting::parse(const QByteArray &buffer)
{
    SocksGreeting g;
    if (buffer.isEmpty())
        return g;
    const quint8 version = byteAt(buffer, 0);
    if (version == 5) {
        if (buffer.size() < 2)
            return g;
        const int length = 2 + byteAt(buffer, 1);
        if (buffer.size() < length)
            return g;
        // The method list is not examined: the relay only offers "no
        // authentication".
        g.status = Socks5;
        g.consumed = length;
        g.reply = QByteArray("\x05\x00", 2);
        return g;
    }
    // Neither a SOCKS4 request nor an unknown greeting can be framed; both
    // are answered from what has arrived and take all of it.
    g.consumed = buffer.size();
    if (version == 4) {
        g.status = Socks4;
        g.reply = (buffer.size() >= 2 && byteAt(buffer, 1) == 1) ? QByteArray("\x00\x5a", 2)
                                                                 : QByteArray("\x00\x5b", 2);
    } else {
        g.status = UnknownVersion;
        g.reply = QByteArray("\x05\xff", 2);
    }
    return g;
}

SocksRequest SocksRequest::parse(const QByteArray &buffer, const QHostAddress &node)
{
    SocksRequest r;
    const int n = buffer.size();
    if (n >= 1 && byteAt(buffer, 0) != 5) {
        r.status = Refused;
        return r;
    }
    if (n >= 2 && byteAt(buffer, 1) != 1 && byteAt(buffer, 1) != 3) {
        r.status = Refused; // BIND and anything unknown
        return r;
    }
    if (n < 4)
        return r;
    const quint8 cmd = byteAt(buffer, 1);
    r.addressType = byteAt(buffer, 3);
    int addressLength = 0;
    switch (r.addressType) {
    case IPv4:
        addressLength = 4;
        break;
    case IPv6:
        addressLength = 16;
        break;
    case DomainName:
        if (n < 5)
            return r;
        addressLength = 1 + byteAt(buffer, 4);
        break;
    default:
        if (cmd == 1) {
            r.status = Refused; // nothing to connect to
            return r;
        }
        break;
    }
    const int length = 4 + addressLength + 2;
    if (n < length)
        return r;
    r.consumed = length;
    r.port = qFromBigEndian<quint16>(buffer.constData() + 4 + addressLength);
    if (cmd == 3) {
        // The client's DST fields do not matter to the answer.
        r.status = UdpAssociate;
        return r;
    }
    const auto *addr = reinterpret_cast<const quint8 *>(buffer.constData() + 4);
    if (r.addressType == IPv4)
        r.address = QHostAddress(qFromBigEndian<quint32>(addr));
    else if (r.addressType == IPv6)
        r.address = QHostAddress(addr);
    else
        r.domain = buffer.mid(5, addressLength - 1);
    if (r.port == 0 || (r.addressType == DomainName && r.domain.isEmpty())
        || (!r.address.isNull() && r.address.isEqual(node, QHostAddress::TolerantConversion))) {
        r.status = Refused;
        return r;
    }
    r.status = Connect;
    r.tail = buffer.mid(3, length - 3);
    return r;
}
