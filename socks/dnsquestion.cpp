/*
 * Serialises a question's name, type and class to uncompressed wire form. The name is built in a
 * local buffer first, so a failure leaves the output untouched.
 */
#include "socks/dnsquestion.h"

#include <QList>

namespace {
void appendWord(QByteArray *out, quint16 value)
{
    out->append(char(value >> 8)).append(char(value & 0xFF));
}
} // namespace

DnsQuestion::DnsQuestion(const QString &name, quint16 type, quint16 dnsClass)
    : m_name(name.toUtf8()), m_type(type), m_class(dnsClass)
{
}

void DnsQuestion::clear()
{
    m_name.clear();
    m_type = 0;
    m_class = 0;
}

QByteArray DnsQuestion::toByteArray() const
{
    QByteArray out;
    if (!writeQuestion(&out))
        return {};
    return out;
}

bool DnsQuestion::writeQuestion(QByteArray *out) const
{
    if (!writeName(m_name, out))
        return false;
    appendWord(out, m_type);
    appendWord(out, m_class);
    return true;
}

bool DnsQuestion::writeName(const QByteArray &name, QByteArray *out)
{
    QList<QByteArray> labels;
    // An empty name and "." are both the root name, which has no labels and is written as one zero
    // byte.
    if (!name.isEmpty() && name != ".") {
        labels = name.split('.');
        // "a.b." and "a.b" are the same name: the trailing dot only marks it
        // as complete.
        if (name.endsWith('.'))
            labels.removeLast();
    }
    QByteArray wire;
    for (const QByteArray &label : qAsConst(labels)) {
        // An empty label comes from "a..b" or a leading dot; "example.com." is written as
        // 7example3com0, which is 13 bytes.
        if (label.isEmpty() || label.size() > 63)
            return false;
        wire.append(char(label.size())).append(label);
    }
    wire.append('\0');
    // The 255-byte limit includes the terminating zero.
    if (wire.size() > 255)
        return false;
    out->append(wire);
    return true;
}
