/*
 * Converts pairs of hexadecimal characters to bytes and checks whether a text is a hex string of a
 * given byte length.
 */
#include "socks/hextobytes.h"

namespace {

// Returns -1 for a non-hex character: hexToBytes turns such a pair into 0, and isHexOfLength
// rejects the whole text.
int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

} // namespace

QByteArray hexToBytes(const QString &text)
{
    const int n = text.size() / 2;
    QByteArray out(n, '\0');
    for (int i = 0; i < n; ++i) {
        const int hi = hexValue(text.at(2 * i));
        const int lo = hexValue(text.at(2 * i + 1));
        out[i] = (hi < 0 || lo < 0) ? char(0) : char(hi << 4 | lo);
    }
    return out;
}

bool isHexOfLength(const QString &text, int bytes)
{
    if (text.size() != 2 * bytes)
        return false;
    for (QChar c : text) {
        if (hexValue(c) < 0)
            return false;
    }
    return true;
}
