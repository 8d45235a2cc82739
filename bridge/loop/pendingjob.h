#pragma once

#include "bridge/loop/intrusivelist.h"

#include <functional>

class EventLoop;

// A deferred call: queued on the loop and run on one of its next turns,
// before any timer or I/O completion. Queuing a queued job again moves it to
// the top of the queue (the most recently queued job runs first).
//
// A job queued "when idle" waits instead until the loop has nothing else to
// do (no job, no expired timer, no completion), or at the latest until
// EventLoop::IdleEvery completions have been handled since: work that is
// cheaper done once for a burst of packets than once per packet.
class PendingJob
{
public:
    using Handler = std::function<void()>;

    PendingJob() = default;
    PendingJob(EventLoop &loop, Handler handler);
    ~PendingJob();
    PendingJob(const PendingJob &) = delete;
    PendingJob &operator=(const PendingJob &) = delete;

    // A job without handler serves as a marker (EventLoop::synchronize).
    void init(EventLoop &loop, Handler handler = {});
    void queue();
    // A job queued already (either way) keeps its place.
    void queueWhenIdle();
    void unqueue();
    // Unqueues; the job may be initialised again afterwards.
    void release();
    bool isQueued() const { return m_link.linked; }
    bool isQueuedWhenIdle() const { return m_link.linked && m_whenIdle; }

private:
    friend class EventLoop;
    EventLoop *m_loop = nullptr;
    Handler m_handler;
    ListLink<PendingJob> m_link;
    bool m_whenIdle = false;   // which of the loop's two lists m_link is in
};
