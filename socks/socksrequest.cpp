#include "socks/socksrequest.h"

#include "socks/socksaddress.h"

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
    if (cmd == 1 && !SocksAddress::isKnownType(byteAt(buffer, 3))) {
        r.status = Refused; // nothing to connect to
        return r;
    }
    SocksAddress destination;
    if (!SocksAddress::read(buffer, 3, &destination))
        return r;
    r.consumed = destination.end;
    r.addressType = destination.type;
    r.port = destination.port;
    if (cmd == 3) {
        // The client's DST fields do not matter to the answer.
        r.status = UdpAssociate;
        return r;
    }
    if (destination.type == SocksAddress::DomainName)
        r.domain = destination.address;
    else
        r.address = destination.hostAddress();
    if (r.port == 0 || (destination.type == SocksAddress::DomainName && r.domain.isEmpty())
        || (!r.address.isNull() && r.address.isEqual(node, QHostAddress::TolerantConversion))) {
        r.status = Refused;
        return r;
    }
    r.status = Connect;
    r.tail = buffer.mid(3, destination.end - 3);
    return r;
}
