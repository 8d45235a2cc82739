/*
 * Builds cache keys from a relay destination and a DNS question, decides from a parsed answer how
 * long its raw bytes may be kept, and stores and fetches those bytes in an ExpiringMap under an
 * absolute expiry time. insert and lookup take the same kind of monotonic now.
 */
#include "socks/dnsanswercache.h"

#include "socks/dnsmessage.h"

DnsAnswerCache::DnsAnswerCache(int maxEntries) : m_entries(maxEntries) {}

QByteArray DnsAnswerCache::makeKey(const QByteArray &destination, const DnsQuestion &question)
{
    QByteArray key;
    // The destination is prefixed by its length byte, so its bytes cannot run into the question's
    // bytes.
    key.append(char(destination.size())).append(destination);
    key.append(questionKey(question));
    return key;
}

QByteArray DnsAnswerCache::questionKey(const DnsQuestion &question)
{
    QByteArray key = question.name();
    key.append('\0');
    key.append(char(question.type() >> 8)).append(char(question.type() & 0xFF));
    key.append(char(question.dnsClass() >> 8)).append(char(question.dnsClass() & 0xFF));
    return key;
}

qint64 DnsAnswerCache::lifetimeMs(const DnsMessage &answer)
{
    if (!(answer.flags() & DnsMessage::kResponseFlag) || (answer.flags() & DnsMessage::kTruncatedFlag)
        || (answer.flags() & DnsMessage::kRcodeMask) != 0 || answer.answers().isEmpty())
        return 0;
    // Starting at the cap means no TTL can exceed it: TTLs 60 and 3600 give 60, so 60000 ms, while
    // a lone TTL of 0 gives 0 and the answer is not cached.
    quint32 ttl = kMaxTtlSeconds;
    for (const DnsResourceRecord &record : answer.answers())
        ttl = qMin(ttl, record.ttl());
    return qint64(ttl) * 1000;
}

bool DnsAnswerCache::insert(const QByteArray &key, const QByteArray &answerBytes, const DnsMessage &answer,
                            qint64 now)
{
    const qint64 lifetime = lifetimeMs(answer);
    // Twelve bytes is the DNS header, so anything shorter is refused.
    if (lifetime <= 0 || answerBytes.size() < 12)
        return false;
    m_entries.insert(key, answerBytes, now + lifetime, now);
    return true;
}

QByteArray DnsAnswerCache::lookup(const QByteArray &key, qint64 now)
{
    const QByteArray *answer = m_entries.find(key, now);
    return answer ? *answer : QByteArray();
}
