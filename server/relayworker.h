#pragma once

#include <QAtomicInt>
#include <QObject>
#include <QSet>
#include <QTimer>

#include "socks/readynodestreams.h"
#include "socks/sockstcpsession.h"

#include <functional>
#include <memory>

class QSocketNotifier;

// One thread's share of the relay: the sessions that the listening server
// hands to this thread, or that it accepts itself, live here from their
// first byte to their end, with the ready node streams the pool gave this
// thread for them. The worker sweeps its own sessions for idleness on its
// own timer. Every function runs on the worker's own thread, but for the
// counters.
//
// A worker accepts new connections on the server's listening socket itself
// while it holds more ready node streams than it has sessions still waiting
// for their request: such a connection is served without a hand-over from
// the listening thread and its CONNECT finds a stream at hand.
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
    // Connections this thread has accepted itself.
    int acceptedHere() const { return m_acceptedHere.loadAcquire(); }
    // Idle sweeps done so far (timed or asked for).
    int idleSweeps() const { return m_sweeps.loadAcquire(); }
    ReadyNodeStreams *readyNodeStreams() { return &m_readyStreams; }

    // On the worker's thread:
    // Starts the idle sweep.
    void start();
    // Accepts on listener (a listening socket, duplicated here) whenever it
    // can serve a connection at once; acceptingChanged(true / false) reports
    // each time that starts or stops (on this thread).
    void acceptOn(qintptr listener, std::function<void(bool)> acceptingChanged);
    // Accepts no more; the duplicate is closed.
    void stopAccepting();
    void adopt(qintptr descriptor);
    void checkIdle();
    void closeAll();
    // The most that one of this thread's sessions holds for its client.
    qint64 largestHeldForClient() const;

    ~RelayWorker() override;

private:
    void updateAccepting();
    void acceptWaiting();
    void requestDone(QObject *session);

    const std::shared_ptr<const SocksTcpSession::Settings> m_settings;
    QAtomicInt m_sessions;
    QAtomicInt m_open;
    QAtomicInt m_sweeps;
    QAtomicInt m_acceptedHere;
    ReadyNodeStreams m_readyStreams;
    QTimer m_idleTimer;
    // Sessions that have not had their request answered yet: each may take
    // a ready stream.
    QSet<QObject *> m_awaitingRequest;
    int m_listener = -1;
    QSocketNotifier *m_acceptNotifier = nullptr;
    std::function<void(bool)> m_acceptingChanged;
};
