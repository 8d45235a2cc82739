#pragma once

#include <cstdint>

// Milliseconds on a monotonic time line; the event loop reads it for its
// timers. Tests substitute a clock that they move by hand.
class Clock
{
public:
    virtual ~Clock() = default;
    virtual int64_t nowMs() = 0;
};
