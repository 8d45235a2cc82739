#include "core/programexit.h"

#include <QAtomicInt>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>

namespace {

QAtomicInt g_requested{0};
QMutex g_lock;
// the loops that wait now, on any thread (under g_lock)
QSet<QEventLoop *> g_waiting;

} // namespace

namespace ProgramExit {

void request()
{
    QMutexLocker lock(&g_lock);
    g_requested.storeRelease(1);
    // Queued to each loop's own thread; a loop leaves the set under the lock
    // before it goes, and takes a quit still queued for it along.
    for (QEventLoop *loop : qAsConst(g_waiting))
        QMetaObject::invokeMethod(loop, &QEventLoop::quit, Qt::QueuedConnection);
}

bool requested()
{
    return g_requested.loadAcquire() != 0;
}

bool wait(QEventLoop &loop, QEventLoop::ProcessEventsFlags flags)
{
    {
        QMutexLocker lock(&g_lock);
        if (requested())
            return false;
        g_waiting.insert(&loop);
    }
    loop.exec(flags);
    QMutexLocker lock(&g_lock);
    g_waiting.remove(&loop);
    return !requested();
}

} // namespace ProgramExit
