#pragma once

#include <QString>

// Deleting folder trees without ever leaving the folder: symbolic links are
// removed as links, never followed, and every step works on descriptors of
// folders already opened, so a link swapped in meanwhile is not followed
// either. A path whose last component is a link is not a folder here.
namespace FileTree {
// Deletes everything inside `path` (the folder itself stays). Folders that
// deny their owner access are given it back first. Entries that cannot be
// deleted are skipped. False only when `path` cannot be opened as a folder.
bool removeContents(const QString &path);
// Deletes everything inside `path` and then the folder. True when the folder
// is gone.
bool removeTree(const QString &path);
} // namespace FileTree
