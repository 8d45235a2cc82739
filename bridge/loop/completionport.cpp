#include "bridge/loop/completionport.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/epoll.h>
#include <unistd.h>

CompletionPort::~CompletionPort()
{
    close();
}

bool CompletionPort::open()
{
    if (m_epoll >= 0)
        return true;
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    return m_epoll >= 0;
}

void CompletionPort::close()
{
    if (m_epoll >= 0) {
        if (::close(m_epoll) != 0)
            std::abort();
        m_epoll = -1;
    }
}

bool CompletionPort::associate(FdWatch &watch, int fd)
{
    watch.fd = fd;
    watch.reader = nullptr;
    watch.writer = nullptr;
    // Edge-triggered: every operation is attempted when it starts, so an
    // edge only has to announce readiness that appears afterwards.
    epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = &watch;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
        watch.fd = -1;
        return false;
    }
    return true;
}

void CompletionPort::dissociate(FdWatch &watch)
{
    if (watch.fd < 0)
        return;
    cancel(watch);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, watch.fd, nullptr);
    watch.fd = -1;
}

void CompletionPort::cancel(FdWatch &watch)
{
    for (IoOperation **slot : {&watch.reader, &watch.writer}) {
        if (IoOperation *op = *slot) {
            *slot = nullptr;
            op->m_watch = nullptr;
            post(*op, false, 0, ECANCELED);
        }
    }
}

void CompletionPort::cancel(IoOperation &op)
{
    FdWatch *watch = op.m_watch;
    if (!watch)
        return;
    if (watch->reader == &op)
        watch->reader = nullptr;
    if (watch->writer == &op)
        watch->writer = nullptr;
    op.m_watch = nullptr;
    post(op, false, 0, ECANCELED);
}

void CompletionPort::start(FdWatch &watch, IoDirection direction, IoOperation &op)
{
    op.m_pending = true;
    attempt(op, &watch, direction);
}

void CompletionPort::attempt(IoOperation &op, FdWatch *watch, IoDirection direction)
{
    ssize_t r = op.m_attempt ? op.m_attempt() : -EINVAL;
    if (r == -EINTR)
        r = op.m_attempt();
    IoOperation *&slot = direction == IoDirection::Read ? watch->reader : watch->writer;
    if (r == -EAGAIN || r == -EWOULDBLOCK) {
        slot = &op;
        op.m_watch = watch;
        return;
    }
    if (slot == &op)
        slot = nullptr;
    op.m_watch = nullptr;
    if (r >= 0)
        post(op, true, size_t(r));
    else
        post(op, false, 0, int(-r));
}

void CompletionPort::post(IoOperation &op, bool succeeded, size_t bytes, int error)
{
    op.setResult(succeeded, bytes, error);
    op.m_pending = true;
    m_posted.pushBack(op);
}

void CompletionPort::harvest(int timeoutMs)
{
    m_sinceHarvest = 0;
    epoll_event events[64];
    const int n = epoll_wait(m_epoll, events, 64, timeoutMs);
    if (n < 0) {
        if (errno == EINTR)
            return;
        std::abort();
    }
    for (int i = 0; i < n; ++i) {
        FdWatch *watch = static_cast<FdWatch *>(events[i].data.ptr);
        const uint32_t e = events[i].events;
        if (watch->reader && (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
            attempt(*watch->reader, watch, IoDirection::Read);
        if (watch->writer && (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            attempt(*watch->writer, watch, IoDirection::Write);
    }
}

IoOperation *CompletionPort::dequeue(uint32_t timeoutMs)
{
    // Descriptors that became ready join the queue behind what is already
    // posted, so completions leave about in the order they happened: while
    // completions are queued, epoll is asked again after every
    // HarvestEvery of them (not after each: that was a system call per
    // completion), so a busy queue delays a ready descriptor by at most that
    // many completions.
    if (!m_posted.isEmpty()) {
        if (++m_sinceHarvest >= HarvestEvery)
            harvest(0);
        return m_posted.popFront();
    }
    if (timeoutMs == Infinite) {
        while (m_posted.isEmpty())
            harvest(-1);
        return m_posted.popFront();
    }
    // A ready descriptor whose attempt still finds nothing, or a wait longer
    // than epoll takes, returns early; the caller reads its clock again.
    harvest(timeoutMs > uint32_t(INT_MAX) ? INT_MAX : int(timeoutMs));
    return m_posted.popFront();
}

void CompletionPort::forget(IoOperation &op)
{
    if (op.m_watch) {
        if (op.m_watch->reader == &op)
            op.m_watch->reader = nullptr;
        if (op.m_watch->writer == &op)
            op.m_watch->writer = nullptr;
        op.m_watch = nullptr;
    }
    m_posted.remove(op);
}
