#pragma once

#include <QString>

// Clearing and removing the client's own folders. Symbolic links inside a
// folder are removed as links; what they point to is never touched. A path
// that is itself a link (in its last component) is not a folder to these
// functions: it cannot be cleared or removed, and link and target stay.

// Deletes everything inside the folder. True for an empty path or a missing
// folder; false only when the folder cannot be opened. Entries that cannot
// be deleted are skipped.
bool deleteDirectoryContents(const QString &path);
// The same, for callers that clear a folder before filling it again.
bool clearDirectory(const QString &path);
bool emptyDirectory(const QString &path);
// Deletes the folder's contents and the folder. True when the folder existed
// and is gone now.
bool removeDirectory(const QString &path);
