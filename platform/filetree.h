#pragma once

#include <QString>

// Deleting folder trees without ever leaving the folder: symbolic links are
// removed as links, never followed, and every step works on descriptors of
// folders already opened, so a link swapped in meanwhile is not followed
// either.
namespace FileTree {
// Deletes everything inside `path` (the folder itself stays). Folders that
// deny their owner writing are made writable first. Entries that cannot be
// deleted are skipped. False only when `path` cannot be opened as a folder.
bool removeContents(const QString &path);
} // namespace FileTree
