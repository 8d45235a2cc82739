#pragma once

#include "bridge/loop/iooperation.h"
#include "bridge/loop/pendingjob.h"
#include "bridge/loop/intrusivelist.h"
#include "bridge/loop/timer.h"

#include <cstdint>
#include <memory>
#include <vector>

class Clock;
class CompletionPort;

// The bridge's single-threaded event loop. Each turn runs, in this order of
// preference: the most recently queued job, the earliest expired timer, the
// oldest completed I/O operation; when none is left, the jobs queued "when
// idle"; only then does it wait on the completion port, with a time-out from
// the earliest running timer.
class EventLoop
{
public:
    // Jobs queued "when idle" run at the latest after this many completions.
    static constexpr int IdleEvery = 64;

    // Tests give their own port and clock; both must outlive the loop.
    EventLoop(CompletionPort &port, Clock &clock);
    ~EventLoop();
    EventLoop(const EventLoop &) = delete;
    EventLoop &operator=(const EventLoop &) = delete;

    // The real loop: an epoll completion port and the monotonic clock.
    // Returns nullptr when the port cannot be created.
    static std::unique_ptr<EventLoop> create();

    int run();
    // The loop ends after the handler in progress returns.
    void quit(int exitCode);
    bool isExiting() const { return m_exiting; }

    CompletionPort &port() { return *m_port; }
    Clock &clock() { return *m_clock; }
    int64_t nowMs();

    void setTimer(Timer &timer);
    void removeTimer(Timer &timer);

    // Runs queued jobs from the top until the marker is the top job (true) or
    // the loop is exiting (false). The caller queued the marker before an
    // action, so every job the action queued has run when this returns.
    bool synchronize(PendingJob &marker);

    // Blocks until the record's operation has completed. Completions of other
    // records that arrive meanwhile stay ready for the loop.
    IoResult wait(IoOperation &op);

    // Calls the handler of every record still registered with
    // IoEvent::LoopReleased (each must release its record). The destructor
    // does this too.
    void release();

private:
    friend class PendingJob;
    friend class IoOperation;

    void queueJob(PendingJob &job);
    void queueIdleJob(PendingJob &job);
    bool runIdleJobs();
    void unqueueJob(PendingJob &job);
    void registerOperation(IoOperation &op);
    void unregisterOperation(IoOperation &op);

    void waitForEvents();
    bool expireTimers(int64_t now);
    void markReady(IoOperation &op);
    void heapSwap(size_t a, size_t b);
    void heapUp(size_t i);
    void heapDown(size_t i);
    void heapRemove(Timer &timer);
    static bool earlier(const Timer *a, const Timer *b);

    std::unique_ptr<CompletionPort> m_ownedPort;
    std::unique_ptr<Clock> m_ownedClock;
    CompletionPort *m_port;
    Clock *m_clock;
    bool m_exiting = false;
    int m_exitCode = 0;
    bool m_released = false;
    IntrusiveList<PendingJob, &PendingJob::m_link> m_jobs;
    IntrusiveList<PendingJob, &PendingJob::m_link> m_idleJobs;
    int m_sinceIdle = 0;   // completions handled while idle jobs waited
    std::vector<Timer *> m_running;     // binary heap by (expiry, order)
    IntrusiveList<Timer, &Timer::m_expiredLink> m_expired;
    IntrusiveList<IoOperation, &IoOperation::m_queueLink> m_ready;
    IntrusiveList<IoOperation, &IoOperation::m_registryLink> m_records;
};
