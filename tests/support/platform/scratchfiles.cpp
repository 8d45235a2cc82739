/*
 * Runs a program to completion with its output forwarded, and reads a whole file.
 */
#include "support/platform/scratchfiles.h"

#include <QFile>
#include <QProcess>

namespace ScratchFiles {

bool run(const QString &program, const QStringList &args)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    p.start(program, args);
    // Waits at most 30 seconds; a time-out, a crash or a non-zero exit each give false.
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace ScratchFiles
