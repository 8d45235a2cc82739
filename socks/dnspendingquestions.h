#pragma once

#include "socks/private/expiringmap.h"

#include <QByteArray>

// DNS questions that the UDP relay has sent to the node and not yet seen
// answered, by client (its relay key) and DNS id. Each waits at most a few
// seconds, so a lost answer never blocks a retry for long. Times are ms on a
// monotonic clock.
class DnsPendingQuestions
{
public:
    static constexpr qint64 kDefaultTimeoutMs = 5000;
    static constexpr int kDefaultMaxEntries = 10000;

    struct Question
    {
        QByteArray cacheKey;    // where its answer is cached
        QByteArray questionKey; // name, type and class asked, to match the answer
    };

    explicit DnsPendingQuestions(qint64 timeoutMs = kDefaultTimeoutMs, int maxEntries = kDefaultMaxEntries);

    bool contains(const QByteArray &clientKey, quint16 id, qint64 now);
    void add(const QByteArray &clientKey, quint16 id, const Question &question, qint64 now);
    // Removes the entry and returns it; false when there is none (or it expired).
    bool take(const QByteArray &clientKey, quint16 id, qint64 now, Question *question);
    void clear() { m_entries.clear(); }
    int size() const { return m_entries.size(); }

private:
    static QByteArray entryKey(const QByteArray &clientKey, quint16 id);

    qint64 m_timeoutMs;
    ExpiringMap<Question> m_entries;
};
