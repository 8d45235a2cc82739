#pragma once

#include <QByteArray>
#include <QtGlobal>

// Who opens a stream to a node: the values every stream preamble carries.
struct NodeIdentity
{
    qint32 userId = 0;
    qint32 accountValue = 0;
    QByteArray token; // 16 bytes; shorter is padded with zeros, longer cut
};

// The first bytes of every TLS stream toward a node or the backend's direct
// channel: big-endian user id, big-endian account value, 16 token bytes,
// then what the stream is for (a kind byte, or for a relayed TCP connection
// the tail of the client's SOCKS5 CONNECT request).
class StreamPreamble
{
public:
    static constexpr int kTokenSize = 16;
    static constexpr int kIdentitySize = 24;

    enum Kind : quint8 {
        UdpRelay = 0,
        DirectChannel = 13,
        Probe = 25,
    };

    // The 24 identity bytes alone.
    static QByteArray identity(const NodeIdentity &id);
    // Identity followed by one kind byte (UDP relay).
    static QByteArray withKind(const NodeIdentity &id, quint8 kind);
    // Identity followed by the CONNECT request from ATYP on (TCP relay).
    static QByteArray withRequestTail(const NodeIdentity &id, const QByteArray &tail);
    // Identity, kind 25, then fillerLength bytes counting up from 00.
    static QByteArray probe(const NodeIdentity &id, int fillerLength);
    // The direct channel's fixed preamble: user 0, account 1, token bytes
    // 00..0F, kind 13.
    static QByteArray directChannel();
};
