#pragma once

#include "bridge/loop/iooperation.h"
#include "bridge/loop/intrusivelist.h"

#include <cstdint>

// One descriptor associated with the completion port, with at most one
// operation in each direction.
struct FdWatch {
    int fd = -1;
    IoOperation *reader = nullptr;
    IoOperation *writer = nullptr;
};

enum class IoDirection { Read, Write };

// The completion layer over epoll: an operation is attempted when it is
// started; if it finishes (or fails) at once its completion is posted,
// otherwise it is attempted again when epoll reports the descriptor ready.
// Completions leave the port one at a time, in the order they were posted,
// through dequeue() - never inline from start() - so a descriptor that is
// always ready cannot starve the loop's timers or other descriptors (nor,
// beyond HarvestEvery completions, a descriptor that became ready).
class CompletionPort
{
public:
    static constexpr uint32_t Infinite = 0xFFFFFFFFu;
    static constexpr int HarvestEvery = 8;

    CompletionPort() = default;
    virtual ~CompletionPort();
    CompletionPort(const CompletionPort &) = delete;
    CompletionPort &operator=(const CompletionPort &) = delete;

    bool open();
    void close();

    bool associate(FdWatch &watch, int fd);
    // Cancels both directions (their completions are posted as failed with
    // ECANCELED) and removes the descriptor from epoll. Does not close it.
    void dissociate(FdWatch &watch);
    void start(FdWatch &watch, IoDirection direction, IoOperation &op);
    // Cancels pending operations on the descriptor; each is posted as failed
    // with ECANCELED so that its owner can wait for it.
    void cancel(FdWatch &watch);
    // Cancels one operation that waits for its descriptor (same outcome).
    void cancel(IoOperation &op);

    // Posts a completion without a descriptor.
    void post(IoOperation &op, bool succeeded, size_t bytes, int error = 0);

    // Takes one completion, waiting at most timeoutMs (Infinite: no limit).
    // Returns nullptr when the time ran out (possibly early for very long
    // waits: callers read their clock again).
    virtual IoOperation *dequeue(uint32_t timeoutMs);

    // Whether a completion waits to be taken (without asking epoll).
    bool hasPosted() const { return !m_posted.isEmpty(); }

    // The record is being released: drop a completion still queued for it.
    void forget(IoOperation &op);

protected:
    void attempt(IoOperation &op, FdWatch *watch, IoDirection direction);
    void harvest(int timeoutMs);

    int m_epoll = -1;
    int m_sinceHarvest = 0;
    IntrusiveList<IoOperation, &IoOperation::m_queueLink> m_posted;
};
