#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QMutex>

#include <functional>

// The client addresses that hold a live UDP ASSOCIATE: the UDP relay takes
// datagrams from these only. Each association's control connection adds
// its client's address and removes it when it ends; the relay notes every
// datagram it takes. Shared by the UDP relay and the sessions, which run on
// other threads: every function may be called from any thread.
class UdpAssociations
{
public:
    UdpAssociations();

    void add(const QHostAddress &client);
    void remove(const QHostAddress &client);
    bool contains(const QHostAddress &client) const;
    // Notes a datagram from client now; false (and nothing noted) when the
    // client holds no association.
    bool noteDatagram(const QHostAddress &client);
    // Whether client sent a datagram within the last withinMs: its control
    // connections are in use even when they are silent.
    bool sentRecently(const QHostAddress &client, qint64 withinMs) const;

    // Milliseconds on a monotonic clock; tests replace it before use.
    void setClock(std::function<qint64()> clock);

private:
    struct Association
    {
        int connections = 0;
        qint64 lastDatagram = -1; // ms on the clock; -1: none yet
    };

    mutable QMutex m_lock;
    QHash<QHostAddress, Association> m_associations;
    QElapsedTimer m_elapsed;
    std::function<qint64()> m_clock;
};
