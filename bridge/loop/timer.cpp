/*
 * Numbers timers in creation order for the heap's tie-break and detaches a timer from its loop
 * when it is destroyed.
 */
#include "bridge/loop/timer.h"

#include "bridge/loop/eventloop.h"

namespace {
uint64_t nextTimerOrder = 0;
}

Timer::Timer(Handler handler, int64_t intervalMs)
    : m_handler(std::move(handler))
    , m_interval(intervalMs)
    , m_order(nextTimerOrder++)
{
}

Timer::~Timer()
{
    if (m_loop)
        m_loop->removeTimer(*this);
}
