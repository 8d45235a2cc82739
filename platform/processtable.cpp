/*
 * Reads the process list from a proc-style folder and kills processes by id after checking that
 * they still run the expected program. snapshot keeps each entry that has a numeric name, a
 * readable exe link and a real uid in its status file. terminate prefers a pidfd and falls back to
 * a plain kill with polling of /proc/PID/stat when pidfds are unavailable. Unlike snapshot,
 * terminate and its helpers always read the real /proc, not the root given to the constructor.
 */
#include "platform/processtable.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

QByteArray readLink(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    char buffer[PATH_MAX];
    // readlink adds no terminating NUL, so the returned length bounds the array.
    const ssize_t n = ::readlink(native.constData(), buffer, sizeof buffer);
    if (n <= 0)
        return QByteArray();
    return QByteArray(buffer, int(n));
}

bool readRealUid(const QString &statusPath, uint *uid)
{
    QFile f(statusPath);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith("Uid:")) {
            // The Uid line holds the real, effective, saved and filesystem ids, and the first of
            // these is the real one.
            const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
            bool ok = false;
            *uid = fields.value(0).toUInt(&ok);
            return ok;
        }
    }
    return false;
}

QString imageOfPid(qint64 pid)
{
    return ProcessTable::imageNameOf(readLink(QStringLiteral("/proc/%1/exe").arg(pid)));
}

int pidfdOpen(qint64 pid)
{
#ifdef SYS_pidfd_open
    // Without the syscall number at build time, the stubs fail with ENOSYS, and terminate treats
    // that as a reason to fall back to kill.
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
#else
    Q_UNUSED(pid)
    errno = ENOSYS;
    return -1;
#endif
}

int pidfdSendSignal(int fd, int sig)
{
#ifdef SYS_pidfd_send_signal
    return int(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
#else
    Q_UNUSED(fd)
    Q_UNUSED(sig)
    errno = ENOSYS;
    return -1;
#endif
}

// A process whose /proc entry is gone or shows a zombie has ended.
bool hasEnded(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return true;
    const QByteArray stat = f.readAll();
    // The command name in parentheses may itself contain ')' or spaces, so the last ')' is used;
    // the state letter comes one space after it, as in "42 (a) b) S 1", which gives 'S'.
    const int close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size())
        return true;
    const char state = stat.at(close + 2);
    return state == 'Z' || state == 'X';
}

ProcessTable::Outcome terminateByPid(qint64 pid, const QString &imageName, int waitMs)
{
    if (imageOfPid(pid) != imageName)
        return ProcessTable::Outcome::NotFound;
    if (::kill(pid_t(pid), SIGKILL) != 0)
        return errno == EPERM ? ProcessTable::Outcome::Refused : ProcessTable::Outcome::NotFound;
    QElapsedTimer clock;
    clock.start();
    while (!hasEnded(pid)) {
        if (clock.elapsed() >= waitMs)
            return ProcessTable::Outcome::StillRunning;
        // The loop polls every 5 ms; a zombie counts as ended, so the caller does not have to be
        // the parent that reaps it.
        QThread::msleep(5);
    }
    return ProcessTable::Outcome::Gone;
}

} // namespace

ProcessTable::ProcessTable(const QString &procRoot) : m_root(procRoot) {}

bool ProcessTable::snapshot(QVector<ProcessEntry> *out) const
{
    QDir dir(m_root);
    if (!dir.exists() || !dir.isReadable())
        return false;
    QVector<ProcessEntry> list;
    for (const QString &name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid <= 0)
            continue;
        ProcessEntry e;
        e.pid = pid;
        e.imageName = imageNameOf(readLink(dir.filePath(name + QLatin1String("/exe"))));
        if (e.imageName.isEmpty())
            continue;
        if (!readRealUid(dir.filePath(name + QLatin1String("/status")), &e.uid))
            continue;
        list.append(e);
    }
    // Directory entries come in no set order, so they are sorted by numeric id.
    std::sort(list.begin(), list.end(), [](const ProcessEntry &a, const ProcessEntry &b) { return a.pid < b.pid; });
    if (out)
        *out = list;
    return true;
}

QString ProcessTable::imageNameOf(const QByteArray &linkTarget)
{
    QByteArray path = linkTarget;
    // An executable replaced or removed while running.
    static const QByteArray deleted(" (deleted)");
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    const int slash = path.lastIndexOf('/');
    // A target without a slash is the name in full; an empty target gives an empty name, which
    // snapshot skips.
    return QFile::decodeName(slash >= 0 ? path.mid(slash + 1) : path);
}

ProcessTable::Outcome ProcessTable::terminate(qint64 pid, const QString &imageName, int waitMs)
{
    // Ids of zero or below, which kill would send to process groups, and this process itself are
    // never signalled.
    if (pid <= 0 || pid == qint64(::getpid()) || imageName.isEmpty())
        return Outcome::NotFound;
    const int fd = pidfdOpen(pid);
    if (fd < 0) {
        // ESRCH from pidfd_open means there is no such process; any other error, such as ENOSYS,
        // falls back to killing by id.
        if (errno == ESRCH)
            return Outcome::NotFound;
        return terminateByPid(pid, imageName, waitMs);
    }
    // The signal goes to the process the descriptor was opened for, never
    // to a later one that reuses its id.
    Outcome outcome = Outcome::Gone;
    // The image is checked after the descriptor is open, so a match here applies to the very
    // process the pidfd holds.
    if (imageOfPid(pid) != imageName) {
        outcome = Outcome::NotFound;
    } else if (pidfdSendSignal(fd, SIGKILL) != 0) {
        outcome = errno == ESRCH ? Outcome::NotFound : Outcome::Refused;
    } else {
        // A pidfd becomes readable when its process has ended.
        pollfd p{fd, POLLIN, 0};
        int rc;
        do {
            // The timeout starts again in full after each EINTR; a negative waitMs makes poll wait
            // without limit, and 0 returned means the time ran out.
            rc = ::poll(&p, 1, waitMs);
        } while (rc < 0 && errno == EINTR);
        if (rc <= 0)
            outcome = Outcome::StillRunning;
    }
    ::close(fd);
    return outcome;
}
