/*
 * Reads CLOCK_MONOTONIC in nanoseconds and reports whole milliseconds since construction,
 * truncating: 1,999,999 ns reads as 1 ms.
 */
#include "bridge/loop/monotonicclock.h"

#include <cstdlib>
#include <ctime>

namespace {

int64_t readNs()
{
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        std::abort();
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

} // namespace

MonotonicClock::MonotonicClock()
    : m_startNs(readNs())
{
}

int64_t MonotonicClock::nowMs()
{
    return (readNs() - m_startNs) / 1000000;
}
