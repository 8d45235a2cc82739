#pragma once

#include <QByteArray>
#include <QHostAddress>

// One unit of the UDP relay's node stream, in both directions:
//   L (2 bytes, big-endian) = 1 + K + payload length
//   K (1 byte)              = key length
//   key (K bytes)           = the SOCKS client's port and address, echoed
//                             unchanged by the node
//   payload                 = a SOCKS5 UDP datagram without its two RSV bytes
//                             (FRAG, ATYP, DST.ADDR, DST.PORT, DATA)
struct UdpRelayFrame
{
    enum DecodeResult {
        NeedMore, // the buffer holds only the start of a frame
        Complete, // one frame decoded; frameSize bytes of the buffer belong to it
        Invalid,  // the stream cannot be framed any further
    };

    static constexpr int kMaxLength = 65535; // largest L
    static constexpr int kHeaderSize = 3;    // L and K

    QByteArray key;
    QByteArray payload;

    // The whole frame on the wire, or an empty array when key and payload do
    // not fit (K > 255 or L > 65535).
    QByteArray encode() const;

    // Decodes the frame that starts at offset in a buffer that grows as
    // stream data arrives. A frame is invalid when its key does not fit in L,
    // or when its payload does not hold a complete SOCKS5 UDP address part.
    static DecodeResult decode(const QByteArray &buffer, UdpRelayFrame *frame, int *frameSize,
                               int offset = 0);

    // The echo key of a client: port, then the address in QDataStream form
    // (7 bytes for IPv4, 23 for IPv6 without scope id).
    static QByteArray makeKey(const QHostAddress &address, quint16 port);
    // Reads a key back; false when it is not a complete IPv4 or IPv6 key.
    static bool parseKey(const QByteArray &key, QHostAddress *address, quint16 *port);
};
