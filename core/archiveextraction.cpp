#include "core/archiveextraction.h"

#include "core/appsettings.h"
#include "platform/commandrunner.h"

#include <QDebug>

bool extractArchive(const QString &archivePath, const QString &targetDir)
{
    const AppSettings &settings = AppSettings::instance();
    const QString program = settings.string(QStringLiteral("systemTools/sevenZip"));
    const int timeoutMs = settings.integer(QStringLiteral("systemTools/extractTimeoutMs"));
    if (archivePath.isEmpty() || targetDir.isEmpty()) {
        qWarning() << "extract: archive or target folder missing";
        return false;
    }
    // Switches first, then "--": an archive name that begins with "-" stays
    // a file name.
    const QStringList arguments{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + targetDir,
                                QStringLiteral("--"), archivePath};
    ProcessRunner runner;
    return runner.runLogged(program, arguments, timeoutMs);
}
