#pragma once

#include "bridge/loop/intrusivelist.h"

#include <cstddef>
#include <cstdint>
#include <functional>

class EventLoop;

// A one-shot timer on the loop's millisecond clock. EventLoop::setTimer
// starts it for its interval from now; the handler runs once on the loop
// thread unless the timer is removed first. A running timer is removed when
// it is destroyed.
class Timer
{
public:
    enum class State { Idle, Running, Expired };
    using Handler = std::function<void()>;

    explicit Timer(Handler handler = {}, int64_t intervalMs = 0);
    ~Timer();
    Timer(const Timer &) = delete;
    Timer &operator=(const Timer &) = delete;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    void setInterval(int64_t intervalMs) { m_interval = intervalMs; }
    int64_t interval() const { return m_interval; }
    // Absolute expiry on the loop's clock, valid while running or expired.
    int64_t expiry() const { return m_expiry; }
    State state() const { return m_state; }
    bool isRunning() const { return m_state != State::Idle; }

private:
    friend class EventLoop;
    Handler m_handler;
    int64_t m_interval = 0;
    int64_t m_expiry = 0;
    State m_state = State::Idle;
    uint64_t m_order;           // tie-break between equal expiries
    size_t m_heapIndex = 0;     // position in the loop's running set
    EventLoop *m_loop = nullptr;
    ListLink<Timer> m_expiredLink;
};
