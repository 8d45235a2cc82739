/*
 * Filters one snapshot of the process table by exact image name into "image pid" lines.
 */
#include "support/platform/processesnamed.h"

#include "platform/processtable.h"

QStringList processesNamed(const QString &imageName)
{
    QVector<ProcessEntry> processes;
    // A failed snapshot gives a non-empty list, so a comparison with an empty one fails.
    if (!ProcessTable().snapshot(&processes))
        return {QStringLiteral("the process list cannot be read")};
    QStringList running;
    for (const ProcessEntry &p : processes) {
        if (p.imageName == imageName)
            running << QStringLiteral("%1 %2").arg(p.imageName).arg(p.pid);
    }
    return running;
}
