#pragma once

#include <QAtomicInt>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

class QSslSocket;

// Node streams opened ahead of time: TCP connected and TLS handshake done,
// not one byte written. A CONNECT that finds one here writes its preamble at
// once instead of waiting for a handshake; the node sees the same bytes as
// on a stream opened for it.
//
// One pool per thread (its streams belong to that thread). The pools of one
// server share a Budget, so that all of them together never hold more than
// its limit (streams still in their handshake included). A pool fills up
// after use and when its node is set; a stream is dropped when it is older
// than kMaxAgeMs, when the node closes or talks on it, and when the node
// changes. Without demand for kMaxAgeMs a pool lets its streams age out and
// stays empty; a node that fails the handshake is tried again later and
// later (up to kMaxRetryDelayMs).
class NodeStreamPool : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxAgeMs = 30 * 1000;
    static constexpr int kMaxRetryDelayMs = 30 * 1000;
    static constexpr int kFirstRetryDelayMs = 500;

    class Budget
    {
    public:
        explicit Budget(int limit) : m_limit(limit) {}
        bool tryTake();
        void give() { m_used.deref(); }
        int used() const { return m_used.loadRelaxed(); }
        int limit() const { return m_limit; }

    private:
        const int m_limit;
        QAtomicInt m_used;
    };

    // budget must outlive the pool; a pool never holds more than ownLimit.
    NodeStreamPool(Budget *budget, int ownLimit, QObject *parent = nullptr);
    ~NodeStreamPool() override;

    // The node that streams go to; a null address or port 0 empties the
    // pool. Streams to another node are closed without a byte written.
    void setNode(const QHostAddress &address, quint16 port);

    // A ready stream to that node, handed over to newParent with every
    // connection to this pool cut; null when there is none. Every call
    // counts as demand: the pool fills up again afterwards.
    QSslSocket *take(const QHostAddress &address, quint16 port, QObject *newParent);

    // Streams ready to be taken; may be read from any thread.
    int readyCount() const { return m_ready.loadRelaxed(); }
    // Streams held, ready or in their handshake.
    int size() const { return m_entries.size(); }

private:
    struct Entry
    {
        QSslSocket *socket = nullptr;
        qint64 openedMs = 0;
        qint64 readyMs = -1; // -1 while in the handshake
    };

    void fill();
    void scheduleFill(int delayMs);
    void retryLater();
    void open();
    void onReady(QSslSocket *socket);
    void onLost(QSslSocket *socket);
    void expire();
    void drop(int index);
    void dropAll();
    int indexOf(const QSslSocket *socket) const;
    bool wanted() const;
    qint64 now() const { return m_clock.elapsed(); }

    Budget *m_budget;
    const int m_ownLimit;
    QHostAddress m_node;
    quint16 m_port = 0;
    QList<Entry> m_entries;
    QAtomicInt m_ready;
    QElapsedTimer m_clock;
    qint64 m_lastDemandMs = 0;
    int m_failures = 0;
    QTimer m_fillTimer;
    QTimer m_ageTimer;
};
