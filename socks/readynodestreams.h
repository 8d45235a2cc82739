#pragma once

#include "socks/nodestreampool.h"

#include <QAtomicInt>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

class QSslSocket;

// The ready node streams that one session thread holds for its sessions
// (see NodeStreamPool): handed over by the pool, taken by a CONNECT. Every
// function but readyCount() runs on the holder's own thread; each stream
// that leaves is reported to the pool, so that it fills up again.
class ReadyNodeStreams : public QObject
{
    Q_OBJECT
public:
    explicit ReadyNodeStreams(QObject *parent = nullptr);
    ~ReadyNodeStreams() override;

    // Set once before use; detach() ends all reports (the pool may go).
    void setPool(NodeStreamPool *pool) { m_pool = pool; }
    void detach();

    // Streams held; may be read from any thread.
    int readyCount() const { return m_count.loadRelaxed(); }

    // A stream from the pool, now on this thread without a parent.
    void add(QSslSocket *socket, const QHostAddress &node, quint16 port, qint64 openedMs);
    // Streams to another node go.
    void setNode(const QHostAddress &node, quint16 port);
    // A ready stream to that node, handed to newParent with every connection
    // to this holder cut; null when there is none.
    QSslSocket *take(const QHostAddress &node, quint16 port, QObject *newParent);

private:
    struct Entry
    {
        QSslSocket *socket = nullptr;
        qint64 openedMs = 0;
        qint64 heldMs = 0;
    };

    void onLost(QSslSocket *socket);
    void expire();
    void drop(int index, NodeStreamPool::Release why);
    void report(NodeStreamPool::Release why);
    int indexOf(const QSslSocket *socket) const;

    NodeStreamPool *m_pool = nullptr;
    QHostAddress m_node;
    quint16 m_port = 0;
    QList<Entry> m_entries;
    QAtomicInt m_count;
    QTimer m_ageTimer;
};
