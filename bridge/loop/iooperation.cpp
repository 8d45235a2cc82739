/*
 * Ties a record to its loop: init drops any previous registration, stores the handler and attempt,
 * clears the result and flags and registers again, while release unregisters only when a loop is
 * set.
 */
#include "bridge/loop/iooperation.h"

#include "bridge/loop/eventloop.h"

IoOperation::~IoOperation()
{
    release();
}

void IoOperation::init(EventLoop &loop, Handler handler, Attempt attempt)
{
    release();
    m_handler = std::move(handler);
    m_attempt = std::move(attempt);
    m_result = IoResult();
    m_pending = false;
    m_ready = false;
    loop.registerOperation(*this);
}

void IoOperation::release()
{
    if (m_loop)
        m_loop->unregisterOperation(*this);
    m_pending = false;
    m_ready = false;
}

void IoOperation::setResult(bool succeeded, size_t bytes, int error)
{
    m_result.succeeded = succeeded;
    m_result.bytes = bytes;
    m_result.error = error;
}
