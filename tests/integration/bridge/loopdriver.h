#pragma once
// Runs the bridge's real event loop (epoll port, real sockets) for a test,
// on a clock that the test can move forward by hand, and drives it through
// a list of steps: each waits for its condition, then acts.

#include "bridge/loop/clock.h"
#include "bridge/loop/completionport.h"
#include "bridge/loop/eventloop.h"
#include "bridge/loop/timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class OffsetClock : public Clock
{
public:
    int64_t nowMs() override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + offset;
    }
    int64_t offset = 0;
};

struct LoopStep {
    std::function<bool()> until;     // empty: at once
    std::function<void()> then;      // may be empty
};

class LoopDriver
{
public:
    LoopDriver()
    {
        m_port.open();
        loop = std::make_unique<EventLoop>(m_port, clock);
    }

    // Moves the loop's clock forward: timers due by then fire on the next turn.
    void advance(int64_t ms) { clock.offset += ms; }

    // What a loaded machine meets (sockets to a fake peer that is still
    // starting, AddressSanitizer, every core busy); run() returns as soon as
    // its steps are done.
    static constexpr int kLoadedMs = 60000;

    // True when every step completed before the real-time limit.
    bool run(std::vector<LoopStep> steps, int timeoutMs = kLoadedMs)
    {
        size_t next = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool finished = false;
        Timer poll;
        poll.setInterval(2);
        poll.setHandler([&]() {
            while (next < steps.size() && (!steps[next].until || steps[next].until())) {
                if (steps[next].then)
                    steps[next].then();
                ++next;
            }
            if (next == steps.size()) {
                finished = true;
                loop->quit(0);
                return;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                loop->quit(1);
                return;
            }
            loop->setTimer(poll);
        });
        loop->setTimer(poll);
        loop->run();
        loop->removeTimer(poll);
        return finished;
    }

    OffsetClock clock;
    std::unique_ptr<EventLoop> loop;

private:
    CompletionPort m_port;
};
