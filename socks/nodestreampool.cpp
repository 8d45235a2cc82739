/*
 * Keeps ready TLS streams to the current node spread over registered holders, opening new ones
 * while demand is recent and outstanding streams stay under the limit. One mutex guards the state.
 * setNode, demand, released and retryDue update it and then call fill, which picks holders under
 * the lock and asks them to open through queued calls. Failures push the next fill back with an
 * exponential delay.
 */
#include "socks/nodestreampool.h"

#include "socks/readynodestreams.h"

#include <QElapsedTimer>
#include <QMutexLocker>

qint64 NodeStreamPool::now()
{
    // msecsSinceReference of a just-started timer reads the monotonic clock in ms.
    QElapsedTimer t;
    t.start();
    return t.msecsSinceReference();
}

NodeStreamPool::NodeStreamPool(int limit) : m_limit(limit)
{
    m_lastDemandMs = now();
}

void NodeStreamPool::addHolder(ReadyNodeStreams *holder)
{
    QMutexLocker locker(&m_lock);
    m_holders.append(holder);
}

void NodeStreamPool::setNode(const QHostAddress &address, quint16 port)
{
    {
        QMutexLocker locker(&m_lock);
        // Setting the same node again keeps its failure count and its backoff.
        if (address == m_node && port == m_port)
            return;
        m_node = address;
        m_port = port;
        m_failures = 0;
        m_retryAtMs = 0;
        m_lastDemandMs = now();
    }
    fill();
}

void NodeStreamPool::demand()
{
    {
        QMutexLocker locker(&m_lock);
        m_lastDemandMs = now();
    }
    fill();
}

void NodeStreamPool::released(Release why)
{
    {
        QMutexLocker locker(&m_lock);
        --m_outstanding;
        switch (why) {
        case Release::Taken:
            m_lastDemandMs = now();
            m_failures = 0;
            break;
        case Release::Failed:
        case Release::ClosedSoon: {
            // Streams that fail together (a node that went away) count once.
            const qint64 t = now();
            // Only a failure at or after m_retryAtMs is counted. The delay doubles per counted
            // failure from kFirstRetryDelayMs, with the shift capped at 10 and the value capped at
            // kMaxRetryDelayMs, so the third counted failure waits four times the first delay.
            if (t >= m_retryAtMs) {
                ++m_failures;
                m_retryAtMs = t + qMin<qint64>(kMaxRetryDelayMs, qint64(kFirstRetryDelayMs) << qMin(m_failures - 1, 10));
            }
            break;
        }
        case Release::Closed:
            m_failures = 0;
            break;
        case Release::Aged:
        case Release::Dropped:
            break;
        }
    }
    fill();
}

void NodeStreamPool::retryDue()
{
    {
        QMutexLocker locker(&m_lock);
        m_retryScheduled = false;
    }
    fill();
}

int NodeStreamPool::outstanding() const
{
    QMutexLocker locker(&m_lock);
    return m_outstanding;
}

bool NodeStreamPool::wantedLocked(qint64 t) const
{
    // No stream is wanted without a node, a port, a holder, or demand within the last kMaxAgeMs.
    return !m_node.isNull() && m_port != 0 && !m_holders.isEmpty() && t - m_lastDemandMs < kMaxAgeMs;
}

// Each new stream goes to a holder with room and the fewest sessions,
// taking turns among equals.
void NodeStreamPool::fill()
{
    QVector<ReadyNodeStreams *> openers;
    ReadyNodeStreams *retryOn = nullptr;
    qint64 retryInMs = 0;
    QHostAddress node;
    quint16 port = 0;
    {
        QMutexLocker locker(&m_lock);
        const qint64 t = now();
        if (!wantedLocked(t))
            return;
        if (t < m_retryAtMs) {
            // Only one delayed fill is requested at a time; retryDue clears the flag when it runs.
            if (!m_retryScheduled) {
                m_retryScheduled = true;
                retryOn = m_holders.first();
                retryInMs = m_retryAtMs - t;
            }
        } else {
            m_retryScheduled = false;
            const int n = m_holders.size();
            while (m_outstanding < m_limit) {
                int best = -1;
                for (int k = 0; k < n; ++k) {
                    const int i = (m_nextHolder + k) % n;
                    ReadyNodeStreams *h = m_holders.at(i);
                    if (h->heldCount() >= h->ownLimit())
                        continue;
                    // Strict less-than keeps the first holder in scan order on ties, and the scan
                    // starts at m_nextHolder: with three equal holders, successive picks are 0, 1,
                    // 2.
                    if (best < 0 || h->sessionCount() < m_holders.at(best)->sessionCount())
                        best = i;
                }
                if (best < 0)
                    break;
                m_holders.at(best)->reserve();
                ++m_outstanding;
                openers.append(m_holders.at(best));
                m_nextHolder = (best + 1) % n;
            }
            node = m_node;
            port = m_port;
        }
    }
    // Holders are asked only after the lock is released and through queued calls, so an open that
    // calls back into the pool never runs under m_lock.
    for (ReadyNodeStreams *h : qAsConst(openers))
        QMetaObject::invokeMethod(h, [h, node, port] { h->open(node, port); }, Qt::QueuedConnection);
    if (retryOn)
        QMetaObject::invokeMethod(retryOn, [retryOn, retryInMs] { retryOn->fillPoolLater(int(retryInMs)); },
                                  Qt::QueuedConnection);
}
