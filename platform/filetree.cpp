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
        // A folder its owner may not change (the read-only attribute of the
        // original platform): give the owner full access back first, on the
        // opened folder where possible so that nothing else is changed.
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const mode_t writable = (st.st_mode & 07777) | S_IRWXU;
        int child = ::openat(dirFd, name, flags);
        if (child < 0 && errno == EACCES && ::fchmodat(dirFd, name, writable, 0) == 0)
            child = ::openat(dirFd, name, flags);
        if (child >= 0) {
            if ((st.st_mode & S_IRWXU) != S_IRWXU)
                ::fchmod(child, writable);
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
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    clearAt(fd, 0);
    return true;
}

} // namespace FileTree
