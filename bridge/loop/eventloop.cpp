/*
 * Runs a single-threaded loop over four queues: jobs taken most recent first, expired timers,
 * ready I/O records and jobs deferred until idle; it blocks on the completion port only when all
 * of these are empty. Timers sit in m_running, a binary min-heap keyed by expiry and creation
 * order; expireTimers moves due ones to m_expired, which run() drains one per turn. Completions
 * taken from the port go to m_ready through markReady, whether found by waitForEvents or by
 * wait(). release() asks every registered record to let go before the owned port is closed.
 */
#include "bridge/loop/eventloop.h"

#include "bridge/loop/completionport.h"
#include "bridge/loop/monotonicclock.h"

#include <cstdlib>
#include <limits>

namespace {

// One below the port's "infinite": the longest finite wait.
constexpr int64_t MaxWaitMs = 0xFFFFFFFE;

// Clamps instead of overflowing: an interval of INT64_MAX added to now 5000 gives INT64_MAX, a
// timer that never comes due, not a negative expiry that would fire at once.
int64_t saturatedAdd(int64_t a, int64_t b)
{
    if (b > 0 && a > std::numeric_limits<int64_t>::max() - b)
        return std::numeric_limits<int64_t>::max();
    if (b < 0 && a < std::numeric_limits<int64_t>::min() - b)
        return std::numeric_limits<int64_t>::min();
    return a + b;
}

} // namespace

EventLoop::EventLoop(CompletionPort &port, Clock &clock)
    : m_port(&port)
    , m_clock(&clock)
{
}

std::unique_ptr<EventLoop> EventLoop::create()
{
    auto port = std::make_unique<CompletionPort>();
    if (!port->open())
        return nullptr;
    auto clock = std::make_unique<MonotonicClock>();
    auto loop = std::make_unique<EventLoop>(*port, *clock);
    // The loop is built on references first; ownership then moves into it, so m_port and m_clock
    // point at objects the loop keeps alive.
    loop->m_ownedPort = std::move(port);
    loop->m_ownedClock = std::move(clock);
    return loop;
}

EventLoop::~EventLoop()
{
    release();
    // Queued jobs are detached, not run; with m_loop cleared their own release no longer reaches
    // this loop.
    while (PendingJob *job = m_jobs.popFront())
        job->m_loop = nullptr;
    while (PendingJob *job = m_idleJobs.popFront()) {
        job->m_whenIdle = false;
        job->m_loop = nullptr;
    }
    // removeTimer also clears each timer's m_loop, so the timer's destructor does not call back
    // into a destroyed loop.
    while (!m_running.empty())
        removeTimer(*m_running.front());
    while (Timer *timer = m_expired.front())
        removeTimer(*timer);
}

void EventLoop::release()
{
    if (m_released)
        return;
    m_released = true;
    // Each handler must release its record; one that does not is released
    // here so that the loop cannot spin.
    while (IoOperation *op = m_records.front()) {
        if (op->m_handler)
            op->m_handler(IoEvent::LoopReleased, 0);
        // If the handler released the record itself, the front has changed and nothing more is
        // done for it.
        if (op->m_loop == this && m_records.front() == op)
            op->release();
    }
    if (m_ownedPort)
        m_ownedPort->close();
}

int64_t EventLoop::nowMs()
{
    return m_clock->nowMs();
}

int EventLoop::run()
{
    while (!m_exiting) {
        // Jobs are checked first on every turn, so a job queued by any handler runs before the
        // next timer or completion.
        if (PendingJob *job = m_jobs.popFront()) {
            if (job->m_handler)
                job->m_handler();
            continue;
        }
        if (Timer *timer = m_expired.popFront()) {
            // The timer is detached before its handler runs, so the handler may start it again
            // with setTimer.
            timer->m_state = Timer::State::Idle;
            timer->m_loop = nullptr;
            if (timer->m_handler)
                timer->m_handler();
            continue;
        }
        if (runIdleJobs())
            continue;
        if (IoOperation *op = m_ready.popFront()) {
            // Counts completions handled while idle jobs wait, so runIdleJobs can force them under
            // constant load.
            if (!m_idleJobs.isEmpty())
                ++m_sinceIdle;
            op->m_ready = false;
            op->m_pending = false;
            // The result is copied before the handler runs, since the handler may call init, which
            // resets m_result.
            const IoResult result = op->m_result;
            if (op->m_handler)
                op->m_handler(result.succeeded ? IoEvent::Succeeded : IoEvent::Failed, result.bytes);
            continue;
        }
        waitForEvents();
    }
    return m_exitCode;
}

void EventLoop::quit(int exitCode)
{
    m_exiting = true;
    m_exitCode = exitCode;
}

void EventLoop::waitForEvents()
{
    for (;;) {
        uint32_t timeout = CompletionPort::Infinite;
        bool capped = false;
        if (!m_running.empty()) {
            const int64_t now = nowMs();
            // Timers that fell due while handlers ran are moved to m_expired without waiting.
            if (expireTimers(now))
                return;
            int64_t remaining = m_running.front()->m_expiry - now;
            // Example: a timer 5,000,000,000 ms away waits at most 4294967294 ms, and capped
            // records that a time-out then does not mean the timer is due.
            if (remaining > MaxWaitMs) {
                remaining = MaxWaitMs;
                capped = true;
            }
            // remaining is at least 1 here, because expireTimers took every timer whose expiry is
            // at or before now.
            timeout = uint32_t(remaining);
        }
        if (IoOperation *op = m_port->dequeue(timeout)) {
            markReady(*op);
            return;
        }
        if (m_running.empty())
            std::abort();   // an endless wait that ended without a completion
        // The time ran out (or the port gave up early on a very long wait):
        // with the full time waited the timers are due; otherwise the clock
        // decides and the wait goes on for the rest.
        if (!capped && timeout != CompletionPort::Infinite) {
            if (expireTimers(nowMs()))
                return;
        }
    }
}

bool EventLoop::expireTimers(int64_t now)
{
    bool any = false;
    // Pops in heap order, so m_expired receives timers earliest first, equal expiries in creation
    // order.
    while (!m_running.empty() && m_running.front()->m_expiry <= now) {
        Timer *timer = m_running.front();
        heapRemove(*timer);
        timer->m_state = Timer::State::Expired;
        m_expired.pushBack(*timer);
        any = true;
    }
    return any;
}

void EventLoop::markReady(IoOperation &op)
{
    op.m_ready = true;
    m_ready.pushBack(op);
}

void EventLoop::setTimer(Timer &timer)
{
    // Restarting a running or expired timer first takes it out of the heap or the expired list, so
    // it is in at most one of them.
    removeTimer(timer);
    // Example: now 1000 and interval 250 give expiry 1250.
    timer.m_expiry = saturatedAdd(nowMs(), timer.m_interval);
    timer.m_state = Timer::State::Running;
    timer.m_loop = this;
    timer.m_heapIndex = m_running.size();
    m_running.push_back(&timer);
    heapUp(timer.m_heapIndex);
}

void EventLoop::removeTimer(Timer &timer)
{
    // An idle timer has no loop and is left as it is.
    if (timer.m_loop != this)
        return;
    if (timer.m_state == Timer::State::Running)
        heapRemove(timer);
    else if (timer.m_state == Timer::State::Expired)
        m_expired.remove(timer);
    timer.m_state = Timer::State::Idle;
    timer.m_loop = nullptr;
}

bool EventLoop::earlier(const Timer *a, const Timer *b)
{
    if (a->m_expiry != b->m_expiry)
        return a->m_expiry < b->m_expiry;
    // Equal expiries fall back to creation order, so timers due at the same time run in the order
    // they were created.
    return a->m_order < b->m_order;
}

void EventLoop::heapSwap(size_t a, size_t b)
{
    std::swap(m_running[a], m_running[b]);
    m_running[a]->m_heapIndex = a;
    m_running[b]->m_heapIndex = b;
}

void EventLoop::heapUp(size_t i)
{
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (!earlier(m_running[i], m_running[parent]))
            break;
        heapSwap(i, parent);
        i = parent;
    }
}

void EventLoop::heapDown(size_t i)
{
    const size_t n = m_running.size();
    for (;;) {
        size_t best = i;
        const size_t l = 2 * i + 1;
        const size_t r = l + 1;
        if (l < n && earlier(m_running[l], m_running[best]))
            best = l;
        if (r < n && earlier(m_running[r], m_running[best]))
            best = r;
        if (best == i)
            break;
        heapSwap(i, best);
        i = best;
    }
}

void EventLoop::heapRemove(Timer &timer)
{
    const size_t i = timer.m_heapIndex;
    const size_t last = m_running.size() - 1;
    if (i != last) {
        // The last element takes the freed slot; it may belong higher or lower, so both sift
        // directions are tried.
        heapSwap(i, last);
        m_running.pop_back();
        heapDown(i);
        heapUp(i);
    } else {
        m_running.pop_back();
    }
}

void EventLoop::queueJob(PendingJob &job)
{
    // Unqueuing first lets a job already queued, even as an idle job, move to the top.
    unqueueJob(job);
    m_jobs.pushFront(job);
}

void EventLoop::queueIdleJob(PendingJob &job)
{
    job.m_whenIdle = true;
    m_idleJobs.pushBack(job);
}

void EventLoop::unqueueJob(PendingJob &job)
{
    if (job.m_whenIdle) {
        m_idleJobs.remove(job);
        job.m_whenIdle = false;
    } else {
        m_jobs.remove(job);
    }
}

bool EventLoop::runIdleJobs()
{
    if (m_idleJobs.isEmpty())
        return false;
    // Example: with IdleEvery 64, the 64th completion handled while idle jobs wait forces them to
    // run even when completions keep arriving.
    const bool idle = m_ready.isEmpty() && !m_port->hasPosted();
    if (!idle && m_sinceIdle < IdleEvery)
        return false;
    m_sinceIdle = 0;
    // They become ordinary jobs, in the order they were queued.
    while (PendingJob *job = m_idleJobs.popBack()) {
        job->m_whenIdle = false;
        m_jobs.pushFront(*job);
    }
    return true;
}

bool EventLoop::synchronize(PendingJob &marker)
{
    for (;;) {
        if (m_exiting)
            return false;
        // Only jobs run here; timers and completions wait until control returns to run().
        PendingJob *top = m_jobs.front();
        if (top == &marker)
            return true;
        if (!top)
            return false;   // the marker was unqueued by someone else
        m_jobs.popFront();
        if (top->m_handler)
            top->m_handler();
    }
}

IoResult EventLoop::wait(IoOperation &op)
{
    while (!op.m_ready) {
        // Completions of other records are only marked ready, so they are handled later by run().
        IoOperation *done = m_port->dequeue(CompletionPort::Infinite);
        if (!done)
            std::abort();
        markReady(*done);
    }
    m_ready.remove(op);
    op.m_ready = false;
    op.m_pending = false;
    return op.m_result;
}

void EventLoop::registerOperation(IoOperation &op)
{
    op.m_loop = this;
    m_records.pushBack(op);
}

void EventLoop::unregisterOperation(IoOperation &op)
{
    // A completed record sits only in m_ready; one not yet completed is handed to the port's
    // forget instead.
    if (op.m_ready)
        m_ready.remove(op);
    else
        m_port->forget(op);
    m_records.remove(op);
    op.m_loop = nullptr;
}
