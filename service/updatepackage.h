#pragma once

#include <QString>
#include <QStringList>

// The files of an offered client update, from the downloaded archive to the
// new program beside the running one:
//
//   <download folder>/vexalo<version>.tmp   the download
//   <application folder>/vexalo<version>.zip   the archive, once it checks out
//   <application folder>/vexalo<version>       the unpack folder
//   <application folder>/vexalo<bare version>.exe   the new program
//
// (the bare version is the offered one without a leading "v" or "V"). The
// replacer then swaps the new program with the running one.
namespace UpdatePackage {

// Whether an offered version text may become part of file names: 1 to 32
// letters, digits and dots, and something left after a leading "v".
bool isValidVersion(const QString &version);
// The version without one leading "v" or "V".
QString bareVersion(const QString &version);

struct Files
{
    QString downloadFile;
    QString archivePath;
    QString unpackDir;
    QString newExecutable;
};

// The files for a valid version; downloadDir and appDir without or with a
// final "/".
Files filesFor(const QString &downloadDir, const QString &appDir, const QString &version);

// The lower-case hexadecimal SHA-256 of a file; empty when it cannot be read.
QString sha256Hex(const QString &path);
// Whether the file's SHA-256 is the offered digest (hexadecimal, in any
// letter case, blanks around it ignored). An empty offer matches nothing.
bool digestMatches(const QString &path, const QString &offered);

// The absolute path of the first regular file (not a link) in the folder or
// any folder below it whose name is `name` in any letter case; empty when
// there is none or folder or name is empty.
QString findFile(const QString &folder, const QString &name);
// The names the new program may have in the archive, in the order tried.
QStringList programNames(const QString &bareVersion);

enum class Outcome {
    Ready,             // the new program is in place
    DigestMismatch,    // the download is not the offered archive (deleted)
    ArchiveNotPlaced,  // the archive cannot be put in the application folder
    UnpackFailed,      // 7-Zip failed, or the archive reaches outside its folder
    ProgramMissing,    // no program of the expected names in the archive
    ProgramNotPlaced,  // the new program cannot be put beside the running one
};

struct Result
{
    Outcome outcome = Outcome::Ready;
    QString detail; // for the log
};

// Checks the downloaded file against the offered digest, puts it in place
// as the archive, unpacks it (contained), and copies the new program to its
// place as an executable of the owner's. A stale unpack folder or new
// program of an earlier attempt is removed first. Whatever the outcome, the
// download, the archive and the unpack folder are gone afterwards, and the
// new program exists only when the outcome is Ready. Blocks for as long as
// 7-Zip runs (bounded).
Result prepare(const Files &files, const QString &version, const QString &offeredHash);

} // namespace UpdatePackage
