#include "ui/private/singleinstance.h"

#include <QDir>
#include <QStandardPaths>
#include <QtDebug>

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

bool SingleInstance::acquire()
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    if (m_lock.tryLock(0))
        return true;
    if (m_lock.error() != QLockFile::LockFailedError)
        qWarning().noquote() << "single instance: the lock" << m_path << "cannot be written";
    return false;
}
