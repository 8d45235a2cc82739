#pragma once

#include "bridge/loop/clock.h"

// CLOCK_MONOTONIC in milliseconds since the reading taken at construction.
// A failing clock ends the process at once: nothing in the bridge can run
// without time.
class MonotonicClock : public Clock
{
public:
    MonotonicClock();
    int64_t nowMs() override;

private:
    int64_t m_startNs = 0;
};
