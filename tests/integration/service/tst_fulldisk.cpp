#include <QtTest>

#include "core/appsettings.h"
#include "service/localuser.h"
#include "service/private/helpercopy.h"
#include "support/platform/scratchfiles.h"

#include <QProcess>
#include <QStorageInfo>

// Files the service core replaces, on a disk that fills up while they are
// written: the old file stays whole. The test mounts a small tmpfs, so it
// runs in a mount namespace of its own (unshare -m).
class TestFullDisk : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void savedLoginsKeepOldFile();
    void helperCopyKeepsOldCopy();

private:
    // Fills the small disk up to `leftBytes` of free space.
    void fillUpTo(qint64 leftBytes);
    QTemporaryDir m_dir;
    QString m_small;
};

namespace {

using ScratchFiles::readAll;
using ScratchFiles::run;

} // namespace

void TestFullDisk::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    m_small = m_dir.filePath(QStringLiteral("small"));
    QVERIFY(QDir().mkpath(m_small));
    QVERIFY2(run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=128k", "tmpfs", m_small}),
             "mounting a tmpfs needs root in a mount namespace of the test's own");
}

void TestFullDisk::cleanupTestCase()
{
    run(QStringLiteral("umount"), {m_small});
}

void TestFullDisk::fillUpTo(qint64 leftBytes)
{
    QFile filler(m_small + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Append));
    const qint64 fill = QStorageInfo(m_small).bytesAvailable() - leftBytes;
    if (fill > 0)
        QCOMPARE(filler.write(QByteArray(int(fill), 'f')), fill);
    filler.close();
    QStorageInfo storage(m_small);
    storage.refresh();
    QVERIFY(storage.bytesAvailable() <= leftBytes);
}

// The payloads are smaller than a file's write buffer: only the last flush
// meets the full disk.
void TestFullDisk::savedLoginsKeepOldFile()
{
    const QString path = m_small + QStringLiteral("/users.dat");
    LocalUser one;
    one.email = QStringLiteral("old@example.test");
    one.lastLogin = 1;
    QVERIFY(LocalUser::writeFile(path, {one}));
    const QByteArray old = readAll(path);

    QList<LocalUser> many;
    for (int i = 0; i < 10; ++i) {
        LocalUser u;
        u.email = QStringLiteral("user%1@example.test/").arg(i) + QString(500, QLatin1Char('x'));
        many << u;
    }
    fillUpTo(4096);
    QVERIFY(!LocalUser::writeFile(path, many));
    QFile::remove(m_small + QStringLiteral("/filler"));
    QCOMPARE(readAll(path), old);
    QCOMPARE(LocalUser::readFile(path).size(), 1);
}

void TestFullDisk::helperCopyKeepsOldCopy()
{
    const QString carried = m_dir.filePath(QStringLiteral("carried.exe"));
    QFile big(carried);
    QVERIFY(big.open(QIODevice::WriteOnly));
    big.write(QByteArray(12 * 1024, 'n'));
    big.close();
    const QString copy = m_small + QStringLiteral("/helper.exe");
    QFile old(copy);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("older helper");
    old.close();
    fillUpTo(4096);

    QCOMPARE(HelperCopy::install(carried, copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner),
             HelperCopy::Outcome::Failed);
    QCOMPARE(readAll(copy), QByteArray("older helper"));
    // nothing half-written is left beside it
    QCOMPARE(QDir(m_small).entryList(QDir::Files | QDir::Hidden),
             (QStringList{QStringLiteral("filler"), QStringLiteral("helper.exe"), QStringLiteral("users.dat")}));
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
