#include "core/folderfunctions.h"

#include "platform/filetree.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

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
    deleteDirectoryContents(path);
    // rmdir never follows a link: a path that is a link to a folder stays,
    // and so does its target.
    ::rmdir(QFile::encodeName(path).constData());
    return !QFileInfo::exists(path) && !QFileInfo(path).isSymLink();
}
