/*
 * Encodes and decodes the length-prefixed frames of the UDP relay's node stream, and builds and
 * reads back the echo key that names a SOCKS client inside each frame. encode() and decode()
 * follow the layout given with the struct; decode() asks SocksAddress::read for an address part
 * after the FRAG byte and checks nothing past it. makeKey() and parseKey() carry a port and an
 * address through QDataStream in big-endian order.
 */
#include "socks/udprelayframe.h"

#include "socks/socksaddress.h"

#include <QDataStream>
#include <QIODevice>

QByteArray UdpRelayFrame::encode() const
{
    // L counts the K byte as well: a 7-byte IPv4 key and a 10-byte payload give L = 18, and 20
    // bytes on the wire.
    const int length = 1 + key.size() + payload.size();
    if (key.size() > 255 || length > kMaxLength)
        return {};
    QByteArray out;
    out.reserve(2 + length);
    // The K > 255 check above keeps K within one byte; L goes out high byte first.
    out.append(char(length >> 8)).append(char(length & 0xFF)).append(char(key.size()));
    out.append(key).append(payload);
    return out;
}

UdpRelayFrame::DecodeResult UdpRelayFrame::decode(const QByteArray &buffer, UdpRelayFrame *frame,
                                                  int *frameSize, int offset)
{
    const int available = buffer.size() - offset;
    // A negative offset, or fewer than the three header bytes, reports NeedMore so the caller
    // keeps buffering.
    if (offset < 0 || available < kHeaderSize)
        return NeedMore;
    const auto *p = reinterpret_cast<const uchar *>(buffer.constData()) + offset;
    const int length = p[0] << 8 | p[1];
    const int keyLength = p[2];
    // The key must leave room for the payload's FRAG and ATYP at least; the
    // header check below does the rest.
    if (length < 1 || keyLength > length - 1)
        return Invalid;
    // With L = 300 the frame needs 302 bytes from offset, the two L bytes included.
    if (available < 2 + length)
        return NeedMore;
    // The payload starts after the three header bytes and the key, and runs L - 1 - K bytes.
    const QByteArray payload = buffer.mid(offset + kHeaderSize + keyLength, length - 1 - keyLength);
    // FRAG, then the address part.
    SocksAddress destination;
    if (!SocksAddress::read(payload, 1, &destination))
        return Invalid;
    // The frame and frameSize are written only on Complete; on NeedMore or Invalid they keep their
    // old values.
    frame->key = buffer.mid(offset + kHeaderSize, keyLength);
    frame->payload = payload;
    *frameSize = 2 + length;
    return Complete;
}

QByteArray UdpRelayFrame::makeKey(const QHostAddress &address, quint16 port)
{
    QByteArray key;
    QDataStream out(&key, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::BigEndian);
    out << port << address;
    return key;
}

bool UdpRelayFrame::parseKey(const QByteArray &key, QHostAddress *address, quint16 *port)
{
    QDataStream in(key);
    in.setByteOrder(QDataStream::BigEndian);
    quint16 p = 0;
    QHostAddress a;
    in >> p >> a;
    // A short read or any byte left over rejects the key.
    if (in.status() != QDataStream::Ok || !in.atEnd())
        return false;
    const auto protocol = a.protocol();
    if (protocol != QAbstractSocket::IPv4Protocol && protocol != QAbstractSocket::IPv6Protocol)
        return false;
    *address = a;
    *port = p;
    return true;
}
