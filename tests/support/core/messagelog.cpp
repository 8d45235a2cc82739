/*
 * Records every Qt message in a locked list and forwards it to the previous handler; a test keeps
 * size() as a mark and later reads since(mark).
 */
#include "support/core/messagelog.h"

#include <QMutex>
#include <QtGlobal>

namespace {

QMutex g_lock;
QStringList g_log;
QtMessageHandler g_previous = nullptr;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&g_lock);
        g_log << message;
    }
    // Forwarding happens after the lock is released, so the previous handler never runs while
    // holding it.
    if (g_previous)
        g_previous(type, context, message);
}

} // namespace

namespace MessageLog {

void install()
{
    g_previous = qInstallMessageHandler(record);
}

int size()
{
    QMutexLocker locker(&g_lock);
    return g_log.size();
}

QStringList since(int first)
{
    QMutexLocker locker(&g_lock);
    return g_log.mid(first);
}

bool contains(const QStringList &lines, const QString &text)
{
    for (const QString &line : lines) {
        if (line.contains(text))
            return true;
    }
    return false;
}

} // namespace MessageLog
