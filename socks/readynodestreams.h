#pragma once

#include "socks/nodestreampool.h"

#include <QAtomicInt>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

class QSslSocket;

// The node streams that one session thread opens for the pool and holds
// for its sessions (see NodeStreamPool): a CONNECT takes a ready one. Every
// function but the counters runs on the holder's own thread; each stream
// that leaves is reported to the pool, so that it fills up again.
class ReadyNodeStreams : public QObject
{
    Q_OBJECT
public:
    // sessions: the count of the thread's sessions (the pool opens streams
    // on the least busy threads); it outlives the holder.
    ReadyNodeStreams(const QAtomicInt *sessions, int ownLimit, QObject *parent = nullptr);
    ~ReadyNodeStreams() override;

    // Set once before use; detach() closes everything and ends all reports
    // (the pool may go afterwards).
    void setPool(NodeStreamPool *pool) { m_pool = pool; }
    void detach();

    // Any thread: streams held (ready or in their handshake), the ready
    // ones, and this thread's sessions.
    int heldCount() const { return m_held.loadRelaxed(); }
    int readyCount() const { return m_ready.loadRelaxed(); }
    int sessionCount() const { return m_sessions->loadRelaxed(); }
    int ownLimit() const { return m_ownLimit; }
    // Counted by the pool when it asks this holder to open one.
    void reserve() { m_held.ref(); }

    // Streams to another node go.
    void setNode(const QHostAddress &node, quint16 port);
    // Opens a stream to the node for the pool (already counted by reserve()).
    void open(const QHostAddress &node, quint16 port);
    // A ready stream to that node on which nothing from the node has arrived,
    // not even in the kernel's queue, handed to newParent with every
    // connection to this holder cut; null when there is none. Bytes that
    // wait in the kernel are read first: a session ticket that came after
    // the handshake leaves the stream ready, anything else lets it go.
    QSslSocket *take(const QHostAddress &node, quint16 port, QObject *newParent);
    // Asks the pool to fill up after that many milliseconds (a pause after
    // failures), unless detached by then.
    void fillPoolLater(int delayMs);

signals:
    // readyCount() has changed.
    void readyCountChanged();

private:
    struct Entry
    {
        QSslSocket *socket = nullptr;
        qint64 openedMs = 0;
        qint64 readyMs = -1; // -1 during the handshake
    };

    void onReady(QSslSocket *socket);
    void onLost(QSslSocket *socket);
    bool readWaiting(QSslSocket *socket);
    void expire();
    void drop(int index, NodeStreamPool::Release why);
    void report(NodeStreamPool::Release why);
    int indexOf(const QSslSocket *socket) const;

    const QAtomicInt *m_sessions;
    const int m_ownLimit;
    NodeStreamPool *m_pool = nullptr;
    QHostAddress m_node;
    quint16 m_port = 0;
    QList<Entry> m_entries;
    QAtomicInt m_held;
    QAtomicInt m_ready;
    QTimer m_ageTimer;
    QTimer m_fillTimer;
    QTimer m_reportTimer; // streams taken, told to the pool on the next turn
    int m_takenUnreported = 0;
    // The stream whose waiting bytes Qt reads now (readWaiting), and whether
    // that showed it lost meanwhile.
    QSslSocket *m_reading = nullptr;
    bool m_readingLost = false;
};
