/*
 * Finds and stops the current user's processes by exact executable name, from a process-table
 * snapshot that leaves this process out. killProcess stops one match and killAllProcesses stops
 * every match under one shared wait budget. report turns each terminate outcome into a log line
 * and a success flag.
 */
#include "core/processfunctions.h"

#include "core/appsettings.h"
#include "platform/processtable.h"
#include "platform/tcpporttable.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QVector>

#include <unistd.h>

namespace {

int waitBoundMs()
{
    // Negative values clamp to 0. A value that is not a whole number also gives 0, because integer
    // returns 0 then.
    return qMax(0, AppSettings::instance().integer(QStringLiteral("systemTools/processWaitMs")));
}

// The current user's processes of this name, lowest id first; false when the
// list cannot be read.
bool processesNamed(const QString &imageName, QVector<ProcessEntry> *out)
{
    QVector<ProcessEntry> all;
    if (!ProcessTable().snapshot(&all)) {
        qWarning() << "processes: the process list cannot be read";
        return false;
    }
    const uint me = ::getuid();
    const qint64 self = ::getpid();
    out->clear();
    for (const ProcessEntry &p : all) {
        // QString equality is exact and case-sensitive. The uid and pid tests keep out other
        // users' processes and this client itself.
        if (p.imageName == imageName && p.uid == me && p.pid != self)
            out->append(p);
    }
    return true;
}

bool report(const ProcessEntry &p, ProcessTable::Outcome outcome)
{
    // Only Gone counts as stopped. A process that ended before it could be killed is logged and
    // still counts as a failure.
    switch (outcome) {
    case ProcessTable::Outcome::Gone:
        return true;
    case ProcessTable::Outcome::NotFound:
        qDebug().noquote() << "processes:" << p.imageName << p.pid << "had already ended";
        return false;
    case ProcessTable::Outcome::Refused:
        qWarning().noquote() << "processes: not allowed to stop" << p.imageName << p.pid;
        return false;
    case ProcessTable::Outcome::StillRunning:
        qWarning().noquote() << "processes:" << p.imageName << p.pid << "still runs after being killed";
        return false;
    }
    return false;
}

} // namespace

bool isProcessRunning(const QString &imageName)
{
    QVector<ProcessEntry> found;
    return processesNamed(imageName, &found) && !found.isEmpty();
}

bool killProcess(const QString &imageName)
{
    QVector<ProcessEntry> found;
    if (!processesNamed(imageName, &found) || found.isEmpty())
        return false;
    const ProcessEntry &p = found.first();
    return report(p, ProcessTable::terminate(p.pid, p.imageName, waitBoundMs()));
}

bool killAllProcesses(const QString &imageName)
{
    QVector<ProcessEntry> found;
    if (!processesNamed(imageName, &found))
        return false;
    // One wait budget for all of them.
    QElapsedTimer clock;
    clock.start();
    const int bound = waitBoundMs();
    for (const ProcessEntry &p : found)
        report(p, ProcessTable::terminate(p.pid, p.imageName, int(qMax<qint64>(0, bound - clock.elapsed()))));
    return true;
}

void usedTcpPorts(QList<quint16> &ports)
{
    QList<quint16> inUse;
    if (!TcpPortTable().localPorts(&inUse)) {
        qWarning() << "ports: the TCP table cannot be read";
        return;
    }
    for (quint16 port : inUse) {
        // Existing entries keep their order and no port is added twice.
        if (!ports.contains(port))
            ports.append(port);
    }
}
