/*
 * Builds stream preambles with a big-endian QDataStream: the identity bytes, followed by a kind
 * byte, a request tail, or a kind byte and probe filler.
 */
#include "socks/streampreamble.h"

#include <QDataStream>

QByteArray StreamPreamble::identity(const NodeIdentity &id)
{
    QByteArray out;
    out.reserve(kIdentitySize + 1);
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::BigEndian);
    // The two qint32 values give 8 bytes and the token loop gives 16, which makes the 24 of
    // kIdentitySize. A 3-byte token is followed by 13 zero bytes.
    s << id.userId << id.accountValue;
    for (int i = 0; i < kTokenSize; ++i)
        s << quint8(i < id.token.size() ? quint8(id.token.at(i)) : 0);
    return out;
}

QByteArray StreamPreamble::withKind(const NodeIdentity &id, quint8 kind)
{
    QByteArray out = identity(id);
    out.append(char(kind));
    return out;
}

QByteArray StreamPreamble::withRequestTail(const NodeIdentity &id, const QByteArray &tail)
{
    return identity(id) + tail;
}

QByteArray StreamPreamble::probe(const NodeIdentity &id, int fillerLength)
{
    QByteArray out = withKind(id, Probe);
    out.reserve(out.size() + fillerLength);
    for (int i = 0; i < fillerLength; ++i)
        out.append(char(i & 0xff));
    return out;
}

QByteArray StreamPreamble::directChannel()
{
    NodeIdentity id;
    id.userId = 0;
    id.accountValue = 1;
    id.token.resize(kTokenSize);
    for (int i = 0; i < kTokenSize; ++i)
        id.token[i] = char(i);
    return withKind(id, DirectChannel);
}
