#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// A node's address as a node hash carries it: a dotted IPv4 address and a
// port from 1 to 65535. Empty when a hash gave none.
struct NodeAddress
{
    QString ip;
    quint16 port = 0;

    bool isValid() const { return !ip.isEmpty() && port != 0; }

    // The address in the plaintext of a node hash, "ip:port". PKCS#7 padding
    // and anything from the first zero byte on are ignored, and the port is
    // the digits at the start of its part. Anything but exactly two parts, an
    // address that is not a dotted IPv4 address and a port that is not 1 to
    // 65535 give an empty address.
    static NodeAddress fromPlaintext(const QByteArray &plain);
};
