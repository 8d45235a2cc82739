#include "ui/private/singleinstance.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

namespace {

QString lockFolder(const QString &folder)
{
    if (!folder.isEmpty())
        return folder;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        runtime = QDir::tempPath();
    return runtime;
}

} // namespace

SingleInstance::SingleInstance(const QString &key, const QString &folder)
    : m_path(lockFolder(folder) + QLatin1Char('/') + key + QStringLiteral(".lock")), m_lock(m_path)
{
    // Staleness by age would let a second client in beside a long-running
    // first one: only a lock whose process is gone counts as stale.
    m_lock.setStaleLockTime(0);
}

SingleInstance::Result SingleInstance::acquire()
{
    m_error.clear();
    const QString folder = QFileInfo(m_path).absolutePath();
    QDir().mkpath(folder);
    if (m_lock.tryLock(0))
        return Result::Acquired;
    if (m_lock.error() == QLockFile::LockFailedError)
        return Result::Held;
    // QLockFile does not say why: a file of our own in the same folder does.
    QString reason;
    if (!QFileInfo(folder).isDir()) {
        reason = QStringLiteral("the folder does not exist");
    } else {
        QTemporaryFile probe(folder + QStringLiteral("/.lock-probe-XXXXXX"));
        reason = probe.open() ? QStringLiteral("the lock file cannot be written") : probe.errorString();
    }
    m_error = QStringLiteral("cannot make %1: %2").arg(m_path, reason);
    return Result::Unavailable;
}
