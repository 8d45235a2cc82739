#include "core/folderfunctions.h"

#include "platform/filetree.h"

#include <QDir>

bool deleteDirectoryContents(const QString &path)
{
    if (path.isEmpty() || !QDir(path).exists())
        return true;
    return FileTree::removeContents(path);
}

bool clearDirectory(const QString &path)
{
    return deleteDirectoryContents(path);
}

bool emptyDirectory(const QString &path)
{
    return deleteDirectoryContents(path);
}

bool removeDirectory(const QString &path)
{
    if (path.isEmpty() || !QDir(path).exists())
        return false;
    // A path that is a link to a folder is not removed, and neither is its
    // target.
    return FileTree::removeTree(path);
}
