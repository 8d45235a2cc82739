#pragma once

#include <QByteArray>
#include <QHostAddress>

// The server side of a SOCKS5 handshake (RFC 1928, no authentication) as pure
// parsers over the bytes received so far: each says whether the message is
// complete, how many bytes it took and what to answer. Bytes after a message
// belong to the next stage.

struct SocksGreeting
{
    enum Status {
        NeedMore,       // wait for more bytes
        Socks5,         // answered 05 00; go on to the request
        Socks4,         // answered 00 5A / 00 5B; the session ends after it
        UnknownVersion, // answered 05 FF; the request stage follows
    };
    Status status = NeedMore;
    int consumed = 0;
    QByteArray reply;

    static SocksGreeting parse(const QByteArray &buffer);
};

struct SocksRequest
{
    enum Status {
        NeedMore,
        Refused,      // close without an answer
        Connect,
        UdpAssociate,
    };
    Status status = NeedMore;
    int consumed = 0;   // length of the request itself
    QByteArray tail;    // ATYP, DST.ADDR and DST.PORT exactly as received
    quint8 addressType = 0; // SocksAddress::Type
    QHostAddress address; // ATYP 1 and 4
    QByteArray domain;    // ATYP 3, as sent
    quint16 port = 0;

    // node: the relay's own node; a CONNECT to it is refused.
    static SocksRequest parse(const QByteArray &buffer, const QHostAddress &node);

    static constexpr int kMaxLength = 4 + 1 + 255 + 2;
};
