#pragma once
// Runs the bridge's real event loop (epoll port, real sockets) for a test,
// on a clock that moves only when the test moves it, and drives it through
// a list of steps: each waits for its condition, then acts.

#include "bridge/loop/clock.h"
#include "bridge/loop/completionport.h"
#include "bridge/loop/eventloop.h"
#include "bridge/loop/iooperation.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

// The loop's time is the test's alone: however slowly the machine runs, a
// timer of the code under test expires only when the test advances past it.
class ManualClock : public Clock
{
public:
    int64_t nowMs() override { return now; }
    int64_t now = 1000000;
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
        startTick();
    }
    ~LoopDriver()
    {
        loop.reset();
        if (m_tick >= 0)
            ::close(m_tick);
    }

    // Moves the loop's clock forward: timers due by then fire on the next turn.
    void advance(int64_t ms) { clock.now += ms; }

    // What a loaded machine meets (sockets to a fake peer that is still
    // starting, AddressSanitizer, every core busy); run() returns as soon as
    // its steps are done.
    static constexpr int kLoadedMs = 60000;

    // True when every step completed before the real-time limit. The steps
    // are looked at every 2 ms of real time, woken by a timer descriptor on
    // the loop's own port (not a loop timer: the loop's clock stands still).
    bool run(std::vector<LoopStep> steps, int timeoutMs = kLoadedMs)
    {
        if (m_tick < 0)
            return false;
        size_t next = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool finished = false;
        IoOperation poll;
        poll.init(*loop,
                  [&](IoEvent event, size_t) {
                      if (event != IoEvent::Succeeded) {
                          loop->quit(1);
                          return;
                      }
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
                      m_port.start(m_tickWatch, IoDirection::Read, poll);
                  },
                  [this]() -> ssize_t {
                      uint64_t expirations = 0;
                      const ssize_t n = ::read(m_tick, &expirations, sizeof expirations);
                      return n < 0 ? -errno : n;
                  });
        m_port.start(m_tickWatch, IoDirection::Read, poll);
        loop->run();
        m_port.cancel(poll);
        poll.release();
        return finished;
    }

    ManualClock clock;
    std::unique_ptr<EventLoop> loop;

private:
    void startTick()
    {
        m_tick = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_tick < 0)
            return;
        const itimerspec every2ms = {{0, 2000000}, {0, 2000000}};
        if (timerfd_settime(m_tick, 0, &every2ms, nullptr) != 0 || !m_port.associate(m_tickWatch, m_tick)) {
            ::close(m_tick);
            m_tick = -1;
        }
    }

    CompletionPort m_port;
    FdWatch m_tickWatch;
    int m_tick = -1;
};
