/*
 * Runs the handshake on three loop jobs. startOperation moves from Idle to OperationQueued, and
 * the operation job sets OperationInProgress before calling the provider. finishOperation moves to
 * DoneQueued.
 */
#include "bridge/socket/private/interfacecore.h"

#include <cassert>

InterfaceCore::InterfaceCore(EventLoop &loop, std::function<void()> runOperation, std::function<void()> runDone)
    : m_runOperation(std::move(runOperation))
    , m_runDone(std::move(runDone))
{
    m_operationJob.init(loop, [this]() {
        m_state = State::OperationInProgress;
        m_runOperation();
    });
    m_doneJob.init(loop, [this]() {
        // The state returns to Idle before the done handler runs, so that handler may start the
        // next operation without tripping the assert.
        m_state = State::Idle;
        m_runDone();
    });
    m_cancelJob.init(loop, [this]() {
        if (m_cancel)
            m_cancel();
    });
}

void InterfaceCore::startOperation()
{
    assert(m_state == State::Idle);
    m_state = State::OperationQueued;
    m_operationJob.queue();
}

void InterfaceCore::finishOperation()
{
    assert(m_state == State::OperationInProgress);
    m_operationJob.unqueue();
    m_doneJob.queue();
    m_state = State::DoneQueued;
}

void InterfaceCore::requestCancel(std::function<void()> cancel)
{
    m_cancel = std::move(cancel);
    m_cancelJob.queue();
}
