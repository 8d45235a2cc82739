/*
 * Forwards queuing to the loop's job lists. Every way out of the queue goes through unqueue, which
 * acts only when the job has a loop and is linked, so unqueuing a job that is not queued does
 * nothing.
 */
#include "bridge/loop/pendingjob.h"

#include "bridge/loop/eventloop.h"

PendingJob::PendingJob(EventLoop &loop, Handler handler)
{
    init(loop, std::move(handler));
}

PendingJob::~PendingJob()
{
    release();
}

void PendingJob::init(EventLoop &loop, Handler handler)
{
    release();
    m_loop = &loop;
    m_handler = std::move(handler);
}

void PendingJob::queue()
{
    m_loop->queueJob(*this);
}

void PendingJob::queueWhenIdle()
{
    if (!m_link.linked)
        m_loop->queueIdleJob(*this);
}

void PendingJob::unqueue()
{
    if (m_loop && m_link.linked)
        m_loop->unqueueJob(*this);
}

void PendingJob::release()
{
    unqueue();
}
