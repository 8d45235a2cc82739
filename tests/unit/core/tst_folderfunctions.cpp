#include <QtTest>

#include "core/folderfunctions.h"

#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Clearing and removing folders: read-only parts inside are deleted, links
// are removed as links and what they point to survives.
class TestFolderFunctions : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void clearKeepsFolderAndLinkTargets();
    void removeDeletesFolder();
    void missingAndEmptyPaths();
    void pathThatIsALink_data();
    void pathThatIsALink();
    void folderSwappedForLinkWhileOpened();

private:
    void makeTree();
    void checkOutsideIntact();
    QString m_work;
    QString m_outside;
    QScopedPointer<QTemporaryDir> m_dir;
};

namespace {

// Root passes every permission check; the read-only folders below only mean
// something once the capabilities that skip those checks are gone.
bool dropPermissionOverrides()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

void write(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
}

void chmod(const QString &path, QFileDevice::Permissions p)
{
    if (!QFile::setPermissions(path, p))
        qFatal("cannot chmod %s", qPrintable(path));
}

const QFileDevice::Permissions kReadOnlyDir = QFileDevice::ReadOwner | QFileDevice::ExeOwner;
const QFileDevice::Permissions kReadOnlyFile = QFileDevice::ReadOwner;

// An entry swapped for a symbolic link between two steps of the clearing:
// once clearing has been refused opening the folder `name` by name, the
// folder at `path` moves aside and a link to `target` takes its place.
struct SwapAfterRefusal
{
    bool armed = false;
    QByteArray name;
    QByteArray path;
    QByteArray target;
};
SwapAfterRefusal swapAfterRefusal;

mode_t modeOf(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

bool needsMode(int flags)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
}

int openatSwapping(int dirFd, const char *path, int flags, mode_t mode)
{
    const int fd = int(::syscall(SYS_openat, dirFd, path, flags, mode));
    SwapAfterRefusal &swap = swapAfterRefusal;
    if (fd < 0 && errno == EACCES && swap.armed && swap.name == path) {
        swap.armed = false;
        const int saved = errno;
        if (::rename(swap.path.constData(), (swap.path + ".moved").constData()) != 0
            || ::symlink(swap.target.constData(), swap.path.constData()) != 0)
            qFatal("cannot swap %s for a link", swap.path.constData());
        errno = saved;
    }
    return fd;
}

} // namespace

// Every openat of this program comes here (the folder functions are linked
// in statically), so that a swap can be made at the exact point a check and
// a later use of the same name could diverge. Both names: large-file builds
// call the second.
extern "C" int openat(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = needsMode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openatSwapping(dirFd, path, flags, mode);
}

extern "C" int openat64(int dirFd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = needsMode(flags) ? va_arg(args, mode_t) : 0;
    va_end(args);
    return openatSwapping(dirFd, path, flags, mode);
}

void TestFolderFunctions::initTestCase()
{
    QVERIFY(dropPermissionOverrides());
    // check that permissions now apply to us
    QTemporaryDir probe;
    chmod(probe.path(), kReadOnlyDir);
    QFile f(probe.filePath(QStringLiteral("x")));
    QVERIFY2(!f.open(QIODevice::WriteOnly), "a read-only folder still takes new files");
    chmod(probe.path(), kReadOnlyDir | QFileDevice::WriteOwner);
}

void TestFolderFunctions::init()
{
    m_dir.reset(new QTemporaryDir);
    QVERIFY(m_dir->isValid());
    m_work = m_dir->filePath(QStringLiteral("work"));
    m_outside = m_dir->filePath(QStringLiteral("outside"));
    makeTree();
}

void TestFolderFunctions::cleanup()
{
    // whatever a failed test left read-only must not stop the clean-up
    QDirIterator it(m_dir->path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!QFileInfo(path).isSymLink())
            QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    m_dir.reset();
}

void TestFolderFunctions::makeTree()
{
    QVERIFY(QDir().mkpath(m_outside + QStringLiteral("/inner")));
    write(m_outside + QStringLiteral("/keep.txt"), "keep");
    write(m_outside + QStringLiteral("/inner/deep.txt"), "deep");
    // work/
    //   a.txt
    //   ro/                read-only folder
    //     file.txt         read-only file
    //     deeper/          read-only folder
    //       f.txt
    //     to-keep.txt  ->  outside/keep.txt
    //   closed/            no access at all, holding x.txt
    //   link-out       ->  outside/
    //   dangling       ->  a path that does not exist
    QVERIFY(QDir().mkpath(m_work + QStringLiteral("/ro/deeper")));
    QVERIFY(QDir().mkpath(m_work + QStringLiteral("/closed")));
    write(m_work + QStringLiteral("/a.txt"), "a");
    write(m_work + QStringLiteral("/ro/file.txt"), "f");
    write(m_work + QStringLiteral("/ro/deeper/f.txt"), "f");
    write(m_work + QStringLiteral("/closed/x.txt"), "x");
    QVERIFY(QFile::link(m_outside + QStringLiteral("/keep.txt"), m_work + QStringLiteral("/ro/to-keep.txt")));
    QVERIFY(QFile::link(m_outside, m_work + QStringLiteral("/link-out")));
    QVERIFY(QFile::link(m_dir->filePath(QStringLiteral("nowhere")), m_work + QStringLiteral("/dangling")));
    chmod(m_work + QStringLiteral("/ro/file.txt"), kReadOnlyFile);
    chmod(m_work + QStringLiteral("/ro/deeper"), kReadOnlyDir);
    chmod(m_work + QStringLiteral("/ro"), kReadOnlyDir);
    chmod(m_work + QStringLiteral("/closed"), QFileDevice::Permissions());
}

void TestFolderFunctions::checkOutsideIntact()
{
    QFile keep(m_outside + QStringLiteral("/keep.txt"));
    QVERIFY(keep.open(QIODevice::ReadOnly));
    QCOMPARE(keep.readAll(), QByteArray("keep"));
    QVERIFY(QFileInfo::exists(m_outside + QStringLiteral("/inner/deep.txt")));
    QCOMPARE(QFileInfo(m_outside).permissions() & QFileDevice::WriteOwner, QFileDevice::WriteOwner);
}

void TestFolderFunctions::clearKeepsFolderAndLinkTargets()
{
    QVERIFY(clearDirectory(m_work));
    QVERIFY(QFileInfo(m_work).isDir());
    QCOMPARE(QDir(m_work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    checkOutsideIntact();
    // its twin does the same
    makeTree();
    QVERIFY(emptyDirectory(m_work));
    QCOMPARE(QDir(m_work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    checkOutsideIntact();
}

void TestFolderFunctions::removeDeletesFolder()
{
    QVERIFY(removeDirectory(m_work));
    QVERIFY(!QFileInfo::exists(m_work));
    checkOutsideIntact();
    QVERIFY(!removeDirectory(m_work));  // nothing left to remove
    // relative to the current folder, with a trailing slash
    makeTree();
    const QString before = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    const bool removed = removeDirectory(QStringLiteral("work/"));
    QDir::setCurrent(before);
    QVERIFY(removed);
    QVERIFY(!QFileInfo::exists(m_work));
    checkOutsideIntact();
}

void TestFolderFunctions::missingAndEmptyPaths()
{
    const QString missing = m_dir->filePath(QStringLiteral("missing"));
    QVERIFY(clearDirectory(missing));
    QVERIFY(deleteDirectoryContents(missing));
    QVERIFY(clearDirectory(QString()));
    QVERIFY(!removeDirectory(missing));
    QVERIFY(!removeDirectory(QString()));
    // a folder that is there but cannot be opened
    chmod(m_work, QFileDevice::Permissions());
    QVERIFY(!clearDirectory(m_work));
    chmod(m_work, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(QFileInfo::exists(m_work + QStringLiteral("/a.txt")));
}

void TestFolderFunctions::pathThatIsALink_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("link") << "";
    QTest::newRow("link with slash") << "/";
    QTest::newRow("link with slashes") << "//";
    QTest::newRow("link with dot") << "/.";
    QTest::newRow("link with dot and slash") << "/./";
}

// The path handed in is itself a link to a folder elsewhere: nothing behind
// it is touched, and the link stays.
void TestFolderFunctions::pathThatIsALink()
{
    QFETCH(QString, suffix);
    const QString link = m_dir->filePath(QStringLiteral("link-to-outside"));
    QVERIFY(QFile::link(m_outside, link));
    const QString path = link + suffix;
    QVERIFY(!clearDirectory(path));
    QVERIFY(!emptyDirectory(path));
    QVERIFY(!deleteDirectoryContents(path));
    checkOutsideIntact();
    QVERIFY(!removeDirectory(path));
    checkOutsideIntact();
    QVERIFY(QFileInfo(link).isSymLink());
    // the folder itself, named with the same suffix, is still cleared
    QVERIFY(clearDirectory(m_work + suffix));
    QCOMPARE(QDir(m_work).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
}

// A folder inside that its owner may not open is swapped for a link to a
// closed folder elsewhere after clearing found it refused: the folder
// elsewhere keeps its permissions.
void TestFolderFunctions::folderSwappedForLinkWhileOpened()
{
    const QString sealed = m_outside + QStringLiteral("/sealed");
    QVERIFY(QDir().mkpath(sealed));
    write(sealed + QStringLiteral("/secret.txt"), "secret");
    chmod(sealed, QFileDevice::Permissions());
    swapAfterRefusal.name = "closed";
    swapAfterRefusal.path = QFile::encodeName(m_work + QStringLiteral("/closed"));
    swapAfterRefusal.target = QFile::encodeName(sealed);
    swapAfterRefusal.armed = true;
    clearDirectory(m_work);
    const bool swapped = !swapAfterRefusal.armed;
    swapAfterRefusal.armed = false;
    QVERIFY2(swapped, "clearing never tried to open the closed folder");
    QCOMPARE(modeOf(sealed), mode_t(0));
    chmod(sealed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QVERIFY(QFileInfo::exists(sealed + QStringLiteral("/secret.txt")));
    checkOutsideIntact();
}

QTEST_GUILESS_MAIN(TestFolderFunctions)
#include "tst_folderfunctions.moc"
