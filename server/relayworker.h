#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QTimer>

#include "socks/readynodestreams.h"
#include "socks/sockstcpsession.h"

#include <memory>

// One thread's share of the relay: the sessions that the listening server
// hands to this thread live here from their first byte to their end, with
// the ready node streams the pool gave this thread for them. The worker
// sweeps its own sessions for idleness on its own timer. Every function
// runs on the worker's own thread, but for the counters.
class RelayWorker : public QObject
{
    Q_OBJECT
public:
    // The most time between two idle sweeps; shorter idle limits are swept
    // at least three times within the limit.
    static constexpr int kIdleSweepMs = 60 * 1000;

    // settings: what every session of the server needs, the same for all of
    // them; poolLimit: the node streams this thread may hold for the pool.
    RelayWorker(std::shared_ptr<const SocksTcpSession::Settings> settings, int poolLimit);

    // Any thread:
    // Counted by the server when it hands a connection over; the count
    // drops when that session is gone.
    void expectSession() { m_sessions.ref(); }
    int sessionCount() const { return m_sessions.loadRelaxed(); }
    // Sessions not yet closed.
    int openSessionCount() const { return m_open.loadAcquire(); }
    int readyStreams() const { return m_readyStreams.readyCount(); }
    // Idle sweeps done so far (timed or asked for).
    int idleSweeps() const { return m_sweeps.loadAcquire(); }
    ReadyNodeStreams *readyNodeStreams() { return &m_readyStreams; }

    // On the worker's thread:
    // Starts the idle sweep.
    void start();
    void adopt(qintptr descriptor);
    void checkIdle();
    void closeAll();

private:
    const std::shared_ptr<const SocksTcpSession::Settings> m_settings;
    QAtomicInt m_sessions;
    QAtomicInt m_open;
    QAtomicInt m_sweeps;
    ReadyNodeStreams m_readyStreams;
    QTimer m_idleTimer;
};
