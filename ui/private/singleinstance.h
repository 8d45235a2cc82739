#pragma once

#include <QLockFile>
#include <QString>

// Only one client runs per user: the first start holds a lock file in the
// user's runtime folder until it ends. A lock left by a client that crashed
// (its process is gone) is taken over.
class SingleInstance
{
public:
    // The lock for this key in `folder` (empty: the user's runtime folder).
    explicit SingleInstance(const QString &key, const QString &folder = QString());

    // Takes the lock without waiting; false when another client holds it.
    bool acquire();
    QString lockPath() const { return m_path; }

private:
    QString m_path;
    QLockFile m_lock;
};
