/*
 * Converts IPv4 addresses between host-order numbers and dotted decimal text, and turns prefix
 * lengths into netmasks and back; the functions keep no shared state.
 */
#include "platform/ipv4.h"

#include <QStringList>
#include <QVector>

namespace Ipv4 {

QString text(quint32 a)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a >> 24).arg((a >> 16) & 0xff).arg((a >> 8) & 0xff).arg(a & 0xff);
}

bool parse(const QString &text, quint32 *address)
{
    const QVector<QStringRef> fields = text.splitRef(QLatin1Char('.'));
    if (fields.size() != 4)
        return false;
    quint32 value = 0;
    for (const QStringRef &f : fields) {
        if (f.isEmpty() || f.size() > 3)
            return false;
        uint n = 0;
        for (QChar c : f) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
            // A field has at most three digits, so n stays below 1000 and cannot overflow before
            // the 255 check.
            n = n * 10 + uint(c.unicode() - '0');
        }
        if (n > 255)
            return false;
        value = (value << 8) | n;
    }
    if (address)
        *address = value;
    return true;
}

int prefixLength(quint32 m)
{
    // Contiguous: the inverted mask plus one is a power of two.
    const quint32 inverted = ~m;
    // For 0xffffff00 the inverted mask is 0xff and 0xff & 0x100 is zero; for 0xff00ff00 it is
    // 0x00ff00ff, and 0x00ff00ff & 0x00ff0100 is not zero, so the result is -1.
    if ((inverted & (inverted + 1)) != 0)
        return -1;
    int n = 0;
    while (n < 32 && (m & (0x80000000u >> n)))
        ++n;
    return n;
}

quint32 mask(int prefixLength)
{
    if (prefixLength <= 0)
        return 0;
    if (prefixLength >= 32)
        return 0xffffffffu;
    // Prefix 24 gives ~0xff, which is 0xffffff00; the guards above keep the shift below 32, where
    // a shift would be undefined.
    return ~(0xffffffffu >> prefixLength);
}

bool contains(quint32 network, int prefixLength, quint32 address)
{
    const quint32 m = mask(prefixLength);
    return (network & m) == (address & m);
}

} // namespace Ipv4
