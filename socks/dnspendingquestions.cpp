/*
 * Tracks outstanding DNS queries in an ExpiringMap keyed by client key plus DNS id, each expiring
 * timeoutMs after it is added.
 */
#include "socks/dnspendingquestions.h"

DnsPendingQuestions::DnsPendingQuestions(qint64 timeoutMs, int maxEntries)
    : m_timeoutMs(timeoutMs), m_entries(maxEntries)
{
}

QByteArray DnsPendingQuestions::entryKey(const QByteArray &clientKey, quint16 id)
{
    QByteArray key = clientKey;
    // The id is appended big-endian: client key K and id 0x1234 give K followed by 12 34.
    key.append(char(id >> 8)).append(char(id & 0xFF));
    return key;
}

bool DnsPendingQuestions::contains(const QByteArray &clientKey, quint16 id, qint64 now)
{
    return m_entries.find(entryKey(clientKey, id), now) != nullptr;
}

void DnsPendingQuestions::add(const QByteArray &clientKey, quint16 id, const Question &question, qint64 now)
{
    m_entries.insert(entryKey(clientKey, id), question, now + m_timeoutMs, now);
}

bool DnsPendingQuestions::take(const QByteArray &clientKey, quint16 id, qint64 now, Question *question)
{
    return m_entries.take(entryKey(clientKey, id), now, question);
}
