#pragma once

#include "socks/private/expiringmap.h"

#include <QByteArray>

class DnsMessage;
class DnsQuestion;

// Answers of the UDP relay's DNS traffic, by destination and question. Only
// complete, successful answers are kept (RCODE 0, TC clear, at least one
// answer record), each for the smallest TTL of its answer records but never
// longer than five minutes. Times are ms on a monotonic clock.
class DnsAnswerCache
{
public:
    static constexpr int kDefaultMaxEntries = 10000;
    static constexpr quint32 kMaxTtlSeconds = 300;

    explicit DnsAnswerCache(int maxEntries = kDefaultMaxEntries);

    // destination: the SOCKS5 ATYP, DST.ADDR and DST.PORT bytes the query was
    // sent to.
    static QByteArray makeKey(const QByteArray &destination, const DnsQuestion &question);
    // The question's part of the key: name, type and class.
    static QByteArray questionKey(const DnsQuestion &question);
    // How long an answer may be kept, in ms; 0 when it must not be cached.
    static qint64 lifetimeMs(const DnsMessage &answer);

    // Keeps the answer bytes when lifetimeMs of their message allows it;
    // returns whether they were kept.
    bool insert(const QByteArray &key, const QByteArray &answerBytes, const DnsMessage &answer, qint64 now);
    // The cached answer bytes, or an empty array.
    QByteArray lookup(const QByteArray &key, qint64 now);

    int size() const { return m_entries.size(); }
    void clear() { m_entries.clear(); }

private:
    ExpiringMap<QByteArray> m_entries;
};
