#pragma once

#include "bridge/loop/pendingjob.h"

#include <functional>

class EventLoop;

// The state machine shared by the four data-flow interfaces: one operation
// at a time, started by the user and finished by the provider, each side
// called only from a job so that neither is re-entered from its own call.
class InterfaceCore
{
public:
    enum class State { Idle, OperationQueued, OperationInProgress, DoneQueued };

    InterfaceCore(EventLoop &loop, std::function<void()> runOperation, std::function<void()> runDone);

    State state() const { return m_state; }
    bool isIdle() const { return m_state == State::Idle; }
    void startOperation();
    void finishOperation();
    void requestCancel(std::function<void()> cancel);

private:
    State m_state = State::Idle;
    std::function<void()> m_runOperation;
    std::function<void()> m_runDone;
    std::function<void()> m_cancel;
    PendingJob m_operationJob;
    PendingJob m_doneJob;
    PendingJob m_cancelJob;
};
