#pragma once

#include <QAtomicInt>
#include <QHostAddress>
#include <QObject>

#include "socks/readynodestreams.h"
#include "socks/sockstcpsession.h"

class SocksUdpServer;
struct NodeIdentity;

// One thread's share of the relay: the sessions that the listening server
// hands to this thread live here from their first byte to their end, with
// the ready node streams the pool gave this thread for them. Every function
// runs on the worker's own thread, but for the counters.
class RelayWorker : public QObject
{
    Q_OBJECT
public:
    // What a new session needs from the server; the pointers outlive the
    // worker.
    struct SessionSettings
    {
        quint16 listenPort = 0;
        QHostAddress nodeAddress;
        quint16 nodePort = 0;
        int sessionParameter = 10;
        const NodeIdentity *identity = nullptr;
        SocksUdpServer *udpRelay = nullptr;
        SocksTcpSession::Clock clock; // empty: the session's own
        int idleSeconds = SocksTcpSession::kIdleSeconds;
        // Takes the session's bytesRead() and bytesSend() as its own signals
        // of the same names.
        QObject *server = nullptr;
    };

    // poolLimit: the node streams this thread may hold for the pool.
    explicit RelayWorker(int poolLimit);

    // Counted by the server when it hands a connection over (any thread);
    // the count drops when that session is gone.
    void expectSession() { m_sessions.ref(); }
    int sessionCount() const { return m_sessions.loadRelaxed(); }
    int readyStreams() const { return m_readyStreams.readyCount(); }
    ReadyNodeStreams *readyNodeStreams() { return &m_readyStreams; }

    // On the worker's thread:
    void adopt(qintptr descriptor, const SessionSettings &settings);
    void checkIdle();
    void closeAll();
    void setNode(const QHostAddress &address, quint16 port);
    // Sessions not yet closed.
    int openSessions() const;

private:
    QAtomicInt m_sessions;
    ReadyNodeStreams m_readyStreams;
};
