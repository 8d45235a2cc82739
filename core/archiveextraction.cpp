/*
 * Unpacks archives with the 7-Zip console program, whose path and time limit are read from the
 * settings on every call. The contained variant runs its checks in a fixed order. The target must
 * not exist and the listing must name no leaving entry. Then the folder is created and unpacked,
 * and the result is walked with links resolved. A failure after creation removes the folder again.
 */
#include "core/archiveextraction.h"

#include "core/appsettings.h"
#include "core/folderfunctions.h"
#include "platform/commandrunner.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace {

QString sevenZip()
{
    return AppSettings::instance().string(QStringLiteral("systemTools/sevenZip"));
}

int timeLimitMs()
{
    return AppSettings::instance().integer(QStringLiteral("systemTools/extractTimeoutMs"));
}

// An entry name that would land outside the folder it is unpacked into:
// absolute (also in DOS form) or with a ".." step.
bool leavesFolder(const QString &name)
{
    // Examples: "/etc/x", "\\share", "C:x" and "a\\..\\b" leave the folder. "a..b/c" does not,
    // because only a whole step equal to ".." counts.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) || drive.match(name).hasMatch())
        return true;
    const QStringList steps = name.split(QRegularExpression(QStringLiteral("[/\\\\]")));
    return steps.contains(QStringLiteral(".."));
}

// The names of the archive's entries, from 7-Zip's technical listing; false
// when it cannot be listed.
bool listEntries(const QString &archivePath, QStringList *names, QString *error)
{
    const QStringList arguments{QStringLiteral("l"), QStringLiteral("-slt"), QStringLiteral("-ba"),
                                QStringLiteral("--"), archivePath};
    ProcessRunner runner;
    CommandResult result;
    if (!runner.runLogged(sevenZip(), arguments, timeLimitMs(), &result)) {
        *error = QStringLiteral("the archive cannot be listed (%1)").arg(result.describe());
        return false;
    }
    const QList<QByteArray> lines = result.standardOutput.split('\n');
    for (const QByteArray &line : lines) {
        // Only the "Path = " lines of the technical listing are kept. The seven-character prefix
        // is cut and a carriage return from a CRLF ending is removed. names is appended to, not
        // cleared.
        if (line.startsWith("Path = "))
            names->append(QString::fromUtf8(line.mid(7)).remove(QLatin1Char('\r')));
    }
    return true;
}

bool isInside(const QString &path, const QString &root)
{
    // The added "/" keeps a sibling such as /tmp/ab from passing as inside the root /tmp/a.
    return path == root || path.startsWith(root + QLatin1Char('/'));
}

// Every entry of the unpacked folder, links resolved, stays inside it.
bool staysInside(const QString &targetDir, QString *error)
{
    const QString root = QFileInfo(targetDir).canonicalFilePath();
    if (root.isEmpty()) {
        *error = QStringLiteral("the folder is missing after unpacking");
        return false;
    }
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo entry = it.fileInfo();
        const QString resolved = entry.canonicalFilePath();
        // An empty canonical path means a dangling link or a vanished entry. It is refused just as
        // a link resolving to /etc would be.
        if (resolved.isEmpty() || !isInside(resolved, root)) {
            *error = QStringLiteral("%1 leads outside the folder").arg(entry.filePath());
            return false;
        }
    }
    return true;
}

} // namespace

bool extractArchive(const QString &archivePath, const QString &targetDir)
{
    if (archivePath.isEmpty() || targetDir.isEmpty()) {
        qWarning() << "extract: archive or target folder missing";
        return false;
    }
    // Switches first, then "--": an archive name that begins with "-" stays
    // a file name.
    const QStringList arguments{QStringLiteral("x"), QStringLiteral("-y"), QStringLiteral("-o") + targetDir,
                                QStringLiteral("--"), archivePath};
    // x keeps the archive's folder structure, -y answers every question with yes, and -o names the
    // target folder.
    ProcessRunner runner;
    return runner.runLogged(sevenZip(), arguments, timeLimitMs());
}

bool extractArchiveContained(const QString &archivePath, const QString &targetDir, QString *error)
{
    QString why;
    bool ok = false;
    bool created = false;
    QStringList names;
    if (archivePath.isEmpty() || targetDir.isEmpty()) {
        why = QStringLiteral("archive or target folder missing");
    } else if (QFileInfo::exists(targetDir) || QFileInfo(targetDir).isSymLink()) {
        why = QStringLiteral("%1 exists already").arg(targetDir);
    } else if (listEntries(archivePath, &names, &why)) {
        const auto outside = std::find_if(names.cbegin(), names.cend(), leavesFolder);
        if (outside != names.cend()) {
            why = QStringLiteral("the entry %1 would land outside the folder").arg(*outside);
        } else if (!(created = QDir().mkpath(targetDir))) {
            why = QStringLiteral("%1 cannot be created").arg(targetDir);
        } else if (!extractArchive(archivePath, targetDir)) {
            why = QStringLiteral("7-Zip could not unpack the archive");
        } else {
            ok = staysInside(targetDir, &why);
        }
    }
    if (!ok) {
        if (created)
            removeDirectory(targetDir);
        qWarning().noquote() << "extract:" << archivePath << "refused:" << why;
        if (error)
            *error = why;
    }
    return ok;
}
