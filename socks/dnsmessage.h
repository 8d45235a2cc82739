#pragma once

#include "socks/dnsquestion.h"
#include "socks/dnsresourcerecord.h"

#include <QByteArray>
#include <QVector>

// A DNS message (RFC 1035 wire format) read into typed sections. Only
// messages with exactly one question are read; any other question count, and
// any message that is truncated or malformed (a name, record or RDATA that
// runs past the end, a compression loop, a name longer than 255 bytes),
// parses to a cleared message: id 0, flags 0, no sections.
class DnsMessage
{
public:
    // Bits of the flags word.
    static constexpr quint16 kResponseFlag = 0x8000;
    static constexpr quint16 kTruncatedFlag = 0x0200;
    static constexpr quint16 kRcodeMask = 0x000F;

    static DnsMessage parse(const QByteArray &bytes);

    void clear();

    quint16 id() const { return m_id; }
    quint16 flags() const { return m_flags; }
    const QVector<DnsQuestion> &questions() const { return m_questions; }
    const QVector<DnsResourceRecord> &answers() const { return m_answers; }
    const QVector<DnsResourceRecord> &authorities() const { return m_authorities; }
    const QVector<DnsResourceRecord> &additionals() const { return m_additionals; }

private:
    quint16 m_id = 0;
    quint16 m_flags = 0;
    QVector<DnsQuestion> m_questions;
    QVector<DnsResourceRecord> m_answers;
    QVector<DnsResourceRecord> m_authorities;
    QVector<DnsResourceRecord> m_additionals;
};
