#pragma once

#include <QMutex>
#include <QString>
#include <QStringList>

// The addresses one discovery pass found, each once, in the order found.
// The main thread and the pass's DNS-over-HTTPS task both add to it.
class CandidateList
{
public:
    // False when the address is already listed.
    bool append(const QString &address)
    {
        QMutexLocker lock(&m_lock);
        if (m_addresses.contains(address))
            return false;
        m_addresses.append(address);
        return true;
    }

    QStringList snapshot() const
    {
        QMutexLocker lock(&m_lock);
        return m_addresses;
    }

private:
    mutable QMutex m_lock;
    QStringList m_addresses;
};
