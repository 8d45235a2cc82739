#pragma once

#include <QString>

// Unpacks an archive into a folder with the 7-Zip console program (setting
// systemTools/sevenZip). Files already there are overwritten without a
// question. True only when 7-Zip ran, ended within the time limit (setting
// systemTools/extractTimeoutMs) and exited with code 0; a 7-Zip still
// running at the limit is killed.
bool extractArchive(const QString &archivePath, const QString &targetDir);

// The same for an archive from outside, into a folder that does not exist
// yet: the archive's listing must name no absolute path and no ".." step,
// and after unpacking every entry, symbolic links resolved, must lie inside
// the folder. Listing and unpacking each run under the time limit. On any
// failure the folder is removed again and `error` (when given) says why.
bool extractArchiveContained(const QString &archivePath, const QString &targetDir, QString *error = nullptr);
