#pragma once

#include "bridge/loop/intrusivelist.h"

#include <cstddef>
#include <functional>
#include <sys/types.h>

class EventLoop;
struct FdWatch;

enum class IoEvent {
    Succeeded = 1,
    Failed = 2,
    LoopReleased = 3,   // the loop is going away: the owner must release the record
};

struct IoResult {
    bool succeeded = false;
    size_t bytes = 0;
    int error = 0;      // errno of a failed operation
};

// One outstanding operation of a component (a read, a write, a connect).
// Its completion reaches the handler only through the loop's wait step, also
// when the operation finished at the moment it was started.
//
// The attempt performs the system call: it returns the byte count (>= 0), or
// -errno; -EAGAIN means "not ready yet, try again when the descriptor is".
class IoOperation
{
public:
    using Handler = std::function<void(IoEvent event, size_t bytes)>;
    using Attempt = std::function<ssize_t()>;

    IoOperation() = default;
    ~IoOperation();
    IoOperation(const IoOperation &) = delete;
    IoOperation &operator=(const IoOperation &) = delete;

    void init(EventLoop &loop, Handler handler = {}, Attempt attempt = {});
    // Unregisters the record and takes it off every list; its handler is not
    // called any more.
    void release();
    bool isRegistered() const { return m_loop != nullptr; }
    EventLoop *loop() const { return m_loop; }

    // True from the start of an operation until its completion is handled.
    bool isPending() const { return m_pending; }
    const IoResult &result() const { return m_result; }

    // For completion sources: records the outcome of the operation.
    void setResult(bool succeeded, size_t bytes, int error = 0);

private:
    friend class EventLoop;
    friend class CompletionPort;
    EventLoop *m_loop = nullptr;
    Handler m_handler;
    Attempt m_attempt;
    IoResult m_result;
    bool m_pending = false;
    bool m_ready = false;
    FdWatch *m_watch = nullptr;             // waiting for readiness of this descriptor
    ListLink<IoOperation> m_queueLink;      // posted or ready list
    ListLink<IoOperation> m_registryLink;   // the loop's list of all records
};
