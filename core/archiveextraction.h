#pragma once

#include <QString>

// Unpacks an archive into a folder with the 7-Zip console program (setting
// systemTools/sevenZip). Files already there are overwritten without a
// question. True only when 7-Zip ran, ended within the time limit (setting
// systemTools/extractTimeoutMs) and exited with code 0; a 7-Zip still
// running at the limit is killed.
bool extractArchive(const QString &archivePath, const QString &targetDir);
