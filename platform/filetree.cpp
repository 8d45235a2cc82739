#include "platform/filetree.h"

#include <QFile>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bounded depth: a deeper tree is left partly in place rather than running
// out of descriptors or stack.
constexpr int kMaxDepth = 256;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// "dir/", "dir//" and "dir/." name the folder dir, but the kernel follows a
// link in front of them whatever O_NOFOLLOW says: they are dropped so that
// the last component is the folder's own name.
QByteArray withoutTrailingSeparators(const QString &path)
{
    QByteArray native = QFile::encodeName(path);
    while (native.size() > 1) {
        if (native.endsWith('/'))
            native.chop(1);
        else if (native.endsWith("/."))
            native.chop(2);
        else
            break;
    }
    return native.isEmpty() ? QByteArray("/") : native;
}

// Opens the folder `name` inside `dirFd`, never through a link. A folder
// that its owner may not read is given full owner access first; the change
// goes to the folder already opened (by a descriptor that only names it),
// never to whatever the name points to by then.
int openSubfolder(int dirFd, const char *name)
{
    int fd = ::openat(dirFd, name, kFolderFlags);
    if (fd >= 0 || errno != EACCES)
        return fd;
    const int pathFd = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pathFd < 0)
        return -1;
    struct stat st;
    // chmod and open through the descriptor's /proc entry reach exactly the
    // folder it holds (fchmod refuses path-only descriptors).
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(pathFd);
    if (::fstat(pathFd, &st) == 0 && ::chmod(self.constData(), (st.st_mode & 07777) | S_IRWXU) == 0)
        fd = ::open(self.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(pathFd);
    return fd;
}

void clearAt(int dirFd, int depth)
{
    DIR *dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (true) {
        errno = 0;
        dirent *entry = ::readdir(dir);
        if (!entry)
            break;
        const char *name = entry->d_name;
        if ((name[0] == '.' && name[1] == '\0') || (name[0] == '.' && name[1] == '.' && name[2] == '\0'))
            continue;
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISDIR(st.st_mode)) {
            // files, symbolic links (never their targets), sockets, ...
            ::unlinkat(dirFd, name, 0);
            continue;
        }
        if (depth >= kMaxDepth)
            continue;
        const int child = openSubfolder(dirFd, name);
        if (child >= 0) {
            // A folder its owner may not change (the read-only attribute of
            // the original platform) is made writable to empty it.
            struct stat opened;
            if (::fstat(child, &opened) == 0 && (opened.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmod(child, (opened.st_mode & 07777) | S_IRWXU);
            clearAt(child, depth + 1);
        }
        ::unlinkat(dirFd, name, AT_REMOVEDIR);
    }
    ::closedir(dir);
}

} // namespace

namespace FileTree {

bool removeContents(const QString &path)
{
    const int fd = ::open(withoutTrailingSeparators(path).constData(), kFolderFlags);
    if (fd < 0)
        return false;
    clearAt(fd, 0);
    return true;
}

bool removeTree(const QString &path)
{
    const QByteArray native = withoutTrailingSeparators(path);
    const int slash = native.lastIndexOf('/');
    const QByteArray parent = slash < 0 ? QByteArray(".") : slash == 0 ? QByteArray("/") : native.left(slash);
    const QByteArray name = native.mid(slash + 1);
    const int parentFd = ::open(parent.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return false;
    const int fd = ::openat(parentFd, name.constData(), kFolderFlags);
    if (fd >= 0)
        clearAt(fd, 0);
    // never removes a link: AT_REMOVEDIR takes folders only
    const bool removed = ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR) == 0;
    ::close(parentFd);
    return removed;
}

} // namespace FileTree
