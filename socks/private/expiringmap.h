#pragma once

#include <QByteArray>
#include <QHash>

#include <map>

// A map from byte keys to values that each expire at a given time, with a
// bound on the number of entries. Time is passed in by the caller (ms on any
// monotonic clock), so the map is pure and tests need no sleeps. When full, an
// insert first drops expired entries, then the entry that expires soonest.
template <typename Value>
class ExpiringMap
{
public:
    explicit ExpiringMap(int maxEntries) : m_maxEntries(qMax(1, maxEntries)) {}

    void insert(const QByteArray &key, const Value &value, qint64 expiresAt, qint64 now)
    {
        remove(key);
        if (m_entries.size() >= m_maxEntries)
            purge(now);
        if (m_entries.size() >= m_maxEntries)
            eraseSlot(m_byExpiry.begin());
        const auto slot = m_byExpiry.emplace(expiresAt, key);
        m_entries.insert(key, Entry{value, slot});
    }

    // The live value of a key; an expired one is dropped on the way.
    const Value *find(const QByteArray &key, qint64 now)
    {
        auto it = m_entries.find(key);
        if (it == m_entries.end())
            return nullptr;
        if (it->slot->first <= now) {
            eraseSlot(it->slot);
            return nullptr;
        }
        return &it->value;
    }

    bool take(const QByteArray &key, qint64 now, Value *value)
    {
        const Value *found = find(key, now);
        if (!found)
            return false;
        *value = *found;
        remove(key);
        return true;
    }

    void remove(const QByteArray &key)
    {
        auto it = m_entries.find(key);
        if (it != m_entries.end())
            eraseSlot(it->slot);
    }

    void purge(qint64 now)
    {
        while (!m_byExpiry.empty() && m_byExpiry.begin()->first <= now)
            eraseSlot(m_byExpiry.begin());
    }

    void clear()
    {
        m_entries.clear();
        m_byExpiry.clear();
    }

    int size() const { return m_entries.size(); }

private:
    using Slots = std::multimap<qint64, QByteArray>;
    struct Entry
    {
        Value value;
        typename Slots::iterator slot;
    };

    void eraseSlot(typename Slots::iterator slot)
    {
        m_entries.remove(slot->second);
        m_byExpiry.erase(slot);
    }

    int m_maxEntries;
    QHash<QByteArray, Entry> m_entries;
    Slots m_byExpiry;
};
