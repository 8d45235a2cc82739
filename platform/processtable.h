#pragma once

#include <QString>
#include <QVector>

// A running process as /proc shows it.
struct ProcessEntry
{
    qint64 pid = 0;
    // the file name of its executable (/proc/PID/exe), without the folder
    QString imageName;
    uint uid = 0;  // real user id
};

// The process list of this PID namespace and termination by process id.
// The /proc root is a parameter so that tests can read a fixture.
class ProcessTable
{
public:
    explicit ProcessTable(const QString &procRoot = QStringLiteral("/proc"));

    // Every process whose executable can be read (zombies and kernel threads
    // have none), in ascending process id order. False when the process list
    // itself cannot be read.
    bool snapshot(QVector<ProcessEntry> *out) const;

    enum class Outcome {
        Gone,         // it was killed and has ended
        NotFound,     // no such process, or it runs another program now
        Refused,      // no permission to signal it
        StillRunning, // signalled, but still there when the wait ran out
    };
    // Sends SIGKILL to `pid` if it still runs `imageName`, then waits up to
    // `waitMs` until it has ended. Uses a pidfd where the kernel has them, so
    // a reused process id is never hit.
    static Outcome terminate(qint64 pid, const QString &imageName, int waitMs);

    // The image name of a /proc/PID/exe link target ("/a/b (deleted)" -> "b").
    static QString imageNameOf(const QByteArray &linkTarget);

private:
    QString m_root;
};
