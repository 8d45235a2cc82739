#pragma once

// A scripted completion port and a hand-moved clock for loop tests: no
// descriptors, no real time. Completions are posted by the test; when the
// loop waits with nothing posted, the idle hook runs (it may post or stop),
// and otherwise the clock jumps by the whole time-out.

#include "bridge/loop/clock.h"
#include "bridge/loop/completionport.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

class FakeClock : public Clock
{
public:
    int64_t nowMs() override { return now; }
    int64_t now = 0;
};

class FakePort : public CompletionPort
{
public:
    explicit FakePort(FakeClock &clock)
        : m_clock(clock)
    {
    }

    IoOperation *dequeue(uint32_t timeoutMs) override
    {
        timeouts.push_back(timeoutMs);
        if (m_posted.isEmpty() && onIdle)
            onIdle();
        if (IoOperation *op = m_posted.popFront())
            return op;
        if (timeoutMs == Infinite) {
            std::fprintf(stderr, "FakePort: endless wait with nothing to deliver\n");
            std::exit(2);
        }
        m_clock.now += timeoutMs;
        return nullptr;
    }

    std::vector<uint32_t> timeouts;
    std::function<void()> onIdle;

private:
    FakeClock &m_clock;
};
