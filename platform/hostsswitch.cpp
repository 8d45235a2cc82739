/*
 * Swaps the folder's hosts file for a fixed minimal text and later puts the user's text back,
 * keeping that text in a backup file beside it between the two calls. Both replace() and restore()
 * go through replaceFile. It writes a temporary file in the target's folder, sets its mode and
 * owner, syncs it, renames it over the target and then syncs the folder. readFile reads whole
 * files back, so each written copy can be compared with what was meant. fail() records the errno
 * of the latest failure in m_errno; each public operation clears it first, and errorString turns
 * it into text.
 */
#include "platform/hostsswitch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

const QByteArray HostsSwitch::minimalContent = QByteArrayLiteral("127.0.0.1 localhost\n");
const QString HostsSwitch::backupName = QStringLiteral("oHost");

namespace {

// A hosts file that never came back was created with the usual mode.
constexpr unsigned kNewHostsMode = 0644;
// Only its owner reads the backup.
constexpr unsigned kBackupMode = 0400;

// write may take fewer bytes than asked, so the loop advances past each partial write. An
// interrupted call is retried; any other error returns false with errno still set for the caller.
// Empty data writes nothing and succeeds.
bool writeAll(int fd, const QByteArray &data)
{
    const char *p = data.constData();
    qint64 left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Makes a rename inside the folder durable; a failure here loses nothing
// that is not already on its way to the disk.
void syncFolder(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

HostsSwitch::HostsSwitch(const QString &folder) : m_folder(folder) {}

QString HostsSwitch::hostsPath() const
{
    // The names compare case-sensitively: a file named "Hosts" is not it.
    const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System, QDir::NoSort);
    // "hosts" is tried before "HOSTS", so a folder holding both yields the lowercase one.
    for (const QString &name : {QStringLiteral("hosts"), QStringLiteral("HOSTS")}) {
        if (names.contains(name))
            return QDir(m_folder).filePath(name);
    }
    return QString();
}

QString HostsSwitch::backupPath() const
{
    return QDir(m_folder).filePath(backupName);
}

bool HostsSwitch::isSwitched() const
{
    // Only the backup's presence decides; its content is not looked at here.
    return QFileInfo::exists(backupPath());
}

QString HostsSwitch::errorString() const
{
    // Empty when the last operation recorded no error.
    return m_errno ? QString::fromLocal8Bit(std::strerror(m_errno)) : QString();
}

bool HostsSwitch::fail(int error)
{
    // Returns false so callers can write `return fail(errno);` in one step.
    m_errno = error;
    return false;
}

HostsSwitch::Result HostsSwitch::replace()
{
    m_errno = 0;
    const QString hosts = hostsPath();
    // A link is followed: the file it names is the one replaced.
    const QString target = hosts.isEmpty() ? QString() : QFileInfo(hosts).canonicalFilePath();
    struct stat st;
    // Only an existing regular file is replaced. A missing entry, a link that names nothing, or a
    // folder with that name all give NoHostsFile with ENOENT recorded.
    if (target.isEmpty() || ::stat(QFile::encodeName(target).constData(), &st) != 0 || !S_ISREG(st.st_mode)) {
        fail(ENOENT);
        return Result::NoHostsFile;
    }

    bool madeBackup = false;
    if (!isSwitched()) {
        QByteArray own;
        if (!readFile(target, &own) || !writeBackup(own))
            return Result::BackupFailed;
        madeBackup = true;
    } else {
        // The backup of an earlier switch holds the user's file: it must
        // still be readable before the hosts file is touched again.
        QByteArray kept;
        if (!readFile(backupPath(), &kept))
            return Result::BackupFailed;
    }

    // The minimal file takes the old file's permission bits, uid and gid from the stat above, so
    // only its content changes.
    if (!replaceFile(target, minimalContent, st.st_mode & 07777, st.st_uid, st.st_gid)) {
        if (madeBackup) {
            // the user's file is still in place: the switch did not happen
            const int error = m_errno;
            ::unlink(QFile::encodeName(backupPath()).constData());
            m_errno = error;
        }
        return Result::WriteFailed;
    }
    return Result::Done;
}

HostsSwitch::Result HostsSwitch::restore()
{
    m_errno = 0;
    const QString backup = backupPath();
    struct stat st;
    // Only a missing backup counts as nothing to restore. Any other lstat failure falls through to
    // readFile, which reports its own error.
    if (::lstat(QFile::encodeName(backup).constData(), &st) != 0 && errno == ENOENT)
        return Result::Done;

    QByteArray saved;
    if (!readFile(backup, &saved))
        return Result::RestoreFailed;
    // Everything after the first zero byte is dropped. For example, a 30-byte backup with a zero
    // at offset 20 restores 20 bytes, and the read-back check below compares against those 20.
    const int zero = saved.indexOf('\0');
    if (zero >= 0)
        saved.truncate(zero);

    const QString hosts = hostsPath();
    QString target = hosts.isEmpty() ? QString() : QFileInfo(hosts).canonicalFilePath();
    // When the hosts entry is gone, or is a link naming nothing, the file is recreated under the
    // name "hosts" in the folder.
    if (target.isEmpty())
        target = QDir(m_folder).filePath(QStringLiteral("hosts"));
    // A new file gets mode 0644 and the effective user and group; an existing target's mode and
    // owner win over these.
    unsigned mode = kNewHostsMode;
    unsigned uid = ::geteuid();
    unsigned gid = ::getegid();
    if (::stat(QFile::encodeName(target).constData(), &st) == 0) {
        mode = st.st_mode & 07777;
        uid = st.st_uid;
        gid = st.st_gid;
    }
    if (!replaceFile(target, saved, mode, uid, gid))
        return Result::RestoreFailed;
    QByteArray back;
    if (!readFile(target, &back))
        return Result::RestoreFailed;
    // The restored content must read back byte for byte before the backup goes. A mismatch is
    // reported as EIO and leaves the backup in place.
    if (back != saved) {
        fail(EIO);
        return Result::RestoreFailed;
    }

    if (::unlink(QFile::encodeName(backup).constData()) != 0) {
        fail(errno);
        return Result::BackupNotRemoved;
    }
    syncFolder(m_folder);
    return Result::Done;
}

bool HostsSwitch::writeBackup(const QByteArray &content)
{
    const QString backup = backupPath();
    // The backup is written readable by its owner only. If it does not read back equal, it is
    // removed again, so isSwitched never reports a switch whose backup holds the wrong text.
    if (!replaceFile(backup, content, kBackupMode, ::geteuid(), ::getegid()))
        return false;
    QByteArray back;
    const bool same = readFile(backup, &back) && back == content;
    if (!same) {
        // A content mismatch leaves m_errno at 0, so EIO is reported in that case.
        const int error = m_errno ? m_errno : EIO;
        ::unlink(QFile::encodeName(backup).constData());
        return fail(error);
    }
    return true;
}

bool HostsSwitch::replaceFile(const QString &target, const QByteArray &content, unsigned mode, unsigned uid,
                              unsigned gid)
{
    const QString folder = QFileInfo(target).absolutePath();
    // mkostemp replaces the six X's with a unique suffix and creates the file exclusively. Keeping
    // it in the target's folder keeps the rename on one filesystem, where it replaces the target
    // in one step.
    QByteArray temp = QFile::encodeName(QDir(folder).filePath(QStringLiteral(".hosts-XXXXXX")));
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return fail(errno);

    struct stat own;
    // The mode is set through the descriptor before the rename, so the target never appears with
    // mkostemp's own restrictive mode.
    bool ok = writeAll(fd, content) && ::fchmod(fd, mode) == 0 && ::fstat(fd, &own) == 0;
    // fchown runs only when the owner differs, so a process can rewrite a file it already owns
    // without needing the right to change owners.
    if (ok && (own.st_uid != uid || own.st_gid != gid))
        ok = ::fchown(fd, uid, gid) == 0;
    ok = ok && ::fsync(fd) == 0;
    // errno is taken right after the failing step. A close failure counts only when everything
    // before it succeeded, since close can report a delayed write error.
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temp.constData(), QFile::encodeName(target).constData()) != 0) {
        ok = false;
        error = errno;
    }
    // On any failure the temporary file is removed and the target is left untouched.
    if (!ok) {
        ::unlink(temp.constData());
        return fail(error);
    }
    syncFolder(folder);
    return true;
}

bool HostsSwitch::readFile(const QString &path, QByteArray *content)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(errno);
    content->clear();
    // Reads 64 KiB at a time until end of file and retries interrupted reads. The output is
    // cleared first, so a failure part-way leaves partial data in it.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            ::close(fd);
            return fail(error);
        }
        if (n == 0)
            break;
        content->append(buffer, int(n));
    }
    ::close(fd);
    return true;
}
