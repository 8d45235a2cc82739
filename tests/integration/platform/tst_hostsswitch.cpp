/*
 * Drives the hosts file switch on real files, one row of a table per case: each row's folder is a
 * fresh tmpfs, mounted by mountFolder and unmounted again by cleanup after the row. switchTable
 * writes the row's hosts file and optional oHost backup, gives them a foreign owner and the row's
 * mode, and runs the "on"/"off" steps, putting the row's fault in place just before the last one.
 * It then checks the result names, both files' contents, the mode and owner, and that no other
 * entry is left in the folder. linkedHostsFile checks the same round trip through a symbolic link.
 */
#include <QtTest>

#include "platform/hostsswitch.h"
#include "support/platform/scratchfiles.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStorageInfo>

#include <sys/stat.h>
#include <unistd.h>

// The hosts file switch on real files, each case in a small tmpfs of its own
// (the test runs in a mount namespace of its own, unshare -m): the switch and
// its way back, and what is left when the folder turns read-only or the disk
// fills up in the middle of a switch.
class TestHostsSwitch : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void switchTable_data();
    void switchTable();
    void linkedHostsFile();

private:
    QString mountFolder(const QString &name);
    QTemporaryDir m_dir;
    QStringList m_mounts;
};

namespace {

using Result = HostsSwitch::Result;

// A user's own hosts file, distinct from HostsSwitch::minimalContent, so a row can tell from the
// contents alone which of the two is in place.
const QByteArray kOwnHosts = "127.0.0.1 localhost\n192.0.2.7 printer.lan\n# mine\n";

using ScratchFiles::readAll;
using ScratchFiles::run;

// False when the file cannot be opened or takes fewer bytes than given, as on a full tmpfs.
bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

// Gives each result the text used in the table's results column, so that a failing QCOMPARE of the
// lists shows readable names; "?" for a value outside the enum.
QString resultName(Result r)
{
    switch (r) {
    case Result::Done: return QStringLiteral("done");
    case Result::NoHostsFile: return QStringLiteral("no hosts file");
    case Result::BackupFailed: return QStringLiteral("backup failed");
    case Result::WriteFailed: return QStringLiteral("write failed");
    case Result::RestoreFailed: return QStringLiteral("restore failed");
    case Result::BackupNotRemoved: return QStringLiteral("backup not removed");
    }
    return QStringLiteral("?");
}

// A hosts file of three pages: its backup fills exactly what a filled-up
// disk has left.
QByteArray bigHosts()
{
    QByteArray content;
    for (int i = 0; content.size() < 3 * 4096 - 40; ++i)
        content += "192.0.2." + QByteArray::number(i % 250 + 1) + " host" + QByteArray::number(i) + ".lan\n";
    return content;
}

} // namespace

void TestHostsSwitch::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // mountFolder mounts tmpfs and switchTable chowns to other ids, which needs an effective uid
    // of 0.
    QVERIFY2(::geteuid() == 0, "the hosts switch cases mount file systems: they need root in a mount namespace");
}

void TestHostsSwitch::cleanup()
{
    // The exit status of umount is not checked; the list is cleared so that the next row starts
    // with no mounts.
    for (const QString &path : qAsConst(m_mounts))
        run(QStringLiteral("umount"), {path});
    m_mounts.clear();
}

QString TestHostsSwitch::mountFolder(const QString &name)
{
    const QString path = m_dir.filePath(name);
    // 64 KiB gives the disk-full row a small, known amount of space to fill. An empty return marks
    // the failure for the caller to check.
    if (!QDir().mkpath(path) || !run(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=64k", "tmpfs", path}))
        return QString();
    m_mounts << path;
    return path;
}

void TestHostsSwitch::switchTable_data()
{
    QTest::addColumn<QString>("hostsName");
    QTest::addColumn<QByteArray>("hosts");
    QTest::addColumn<QByteArray>("backup");    // null: no backup at the start
    QTest::addColumn<int>("mode");
    QTest::addColumn<QStringList>("steps");     // "on" (replace) or "off" (restore)
    QTest::addColumn<QString>("fault");         // before the last step: "readonly" or "full"
    QTest::addColumn<QStringList>("results");
    QTest::addColumn<QByteArray>("hostsAfter");
    QTest::addColumn<QByteArray>("backupAfter"); // null: no backup left

    // A null array, which the table reads as "no backup"; an empty but non-null one would not
    // count as null.
    const QByteArray none;
    const QByteArray minimal = HostsSwitch::minimalContent;
    QTest::newRow("on") << "hosts" << kOwnHosts << none << 0644 << QStringList{"on"} << "" << QStringList{"done"}
                        << minimal << kOwnHosts;
    QTest::newRow("on, off") << "hosts" << kOwnHosts << none << 0644 << QStringList{"on", "off"} << ""
                             << QStringList{"done", "done"} << kOwnHosts << none;
    QTest::newRow("on twice keeps the first backup")
        << "hosts" << kOwnHosts << none << 0644 << QStringList{"on", "on"} << "" << QStringList{"done", "done"}
        << minimal << kOwnHosts;
    QTest::newRow("on twice, off") << "hosts" << kOwnHosts << none << 0644 << QStringList{"on", "on", "off"} << ""
                                   << QStringList{"done", "done", "done"} << kOwnHosts << none;
    QTest::newRow("off without a backup") << "hosts" << kOwnHosts << none << 0644 << QStringList{"off"} << ""
                                          << QStringList{"done"} << kOwnHosts << none;
    // The explicit length keeps the zero byte and the bytes after it in the backup; only the part
    // before the zero is expected back in the hosts file.
    QTest::newRow("backup read up to its first zero byte")
        << "HOSTS" << minimal << QByteArray("192.0.2.9 nas.lan\n\0rest", 23) << 0644 << QStringList{"off"} << ""
        << QStringList{"done"} << QByteArray("192.0.2.9 nas.lan\n") << none;
    QTest::newRow("a file named Hosts is not it") << "Hosts" << kOwnHosts << none << 0644 << QStringList{"on"} << ""
                                                  << QStringList{"no hosts file"} << kOwnHosts << none;
    // The folder is remounted read-only just before the only step, so the backup cannot be written
    // and the hosts file must stay as it was.
    QTest::newRow("backup fails: read-only folder, nothing changed")
        << "hosts" << kOwnHosts << none << 0644 << QStringList{"on"} << "readonly" << QStringList{"backup failed"}
        << kOwnHosts << none;
    // The filler leaves just three pages, which the backup of the three-page file takes, leaving
    // no room for the new content.
    QTest::newRow("write fails half-way: disk full, old file intact")
        << "hosts" << bigHosts() << none << 0644 << QStringList{"on"} << "full" << QStringList{"write failed"}
        << bigHosts() << none;
    // The fault comes before the second step only: the switch succeeds, then the restore fails and
    // leaves both the minimal content and the backup in place.
    QTest::newRow("restore fails: read-only folder, reported")
        << "hosts" << kOwnHosts << none << 0644 << QStringList{"on", "off"} << "readonly"
        << QStringList{"done", "restore failed"} << minimal << kOwnHosts;
    QTest::newRow("mode kept") << "hosts" << kOwnHosts << none << 0640 << QStringList{"on"} << ""
                               << QStringList{"done"} << minimal << kOwnHosts;
    QTest::newRow("mode kept on the way back") << "hosts" << kOwnHosts << none << 0604 << QStringList{"on", "off"}
                                               << "" << QStringList{"done", "done"} << kOwnHosts << none;
}

void TestHostsSwitch::switchTable()
{
    QFETCH(QString, hostsName);
    QFETCH(QByteArray, hosts);
    QFETCH(QByteArray, backup);
    QFETCH(int, mode);
    QFETCH(QStringList, steps);
    QFETCH(QString, fault);
    QFETCH(QStringList, results);
    QFETCH(QByteArray, hostsAfter);
    QFETCH(QByteArray, backupAfter);

    // Drops every character that is not a lowercase letter or a digit from the folder name, e.g.
    // "on twice, off" becomes "caseontwiceoff".
    const QString folder = mountFolder(QStringLiteral("case%1").arg(QTest::currentDataTag()).remove(QRegularExpression("[^a-z0-9]")));
    QVERIFY2(!folder.isEmpty(), "mounting a tmpfs needs root in a mount namespace of the test's own");
    const QString hostsPath = folder + QLatin1Char('/') + hostsName;
    QVERIFY(writeFile(hostsPath, hosts));
    // an owner other than the switch's own, which it must keep as well
    QCOMPARE(::chown(QFile::encodeName(hostsPath).constData(), 4321, 4322), 0);
    QCOMPARE(::chmod(QFile::encodeName(hostsPath).constData(), mode_t(mode)), 0);
    if (!backup.isNull())
        QVERIFY(writeFile(folder + QStringLiteral("/oHost"), backup));

    // The folder's path ends in "/", as the setting's does.
    HostsSwitch sw(folder + QLatin1Char('/'));
    QStringList got;
    for (int i = 0; i < steps.size(); ++i) {
        // Faults apply only before the last step, so earlier steps in a row run on a writable
        // folder with room.
        if (i == steps.size() - 1 && fault == QLatin1String("readonly")) {
            QVERIFY(run(QStringLiteral("mount"), {"-o", "remount,ro", folder}));
        } else if (i == steps.size() - 1 && fault == QLatin1String("full")) {
            // room for the backup's pages and not one page more
            const qint64 left = QStorageInfo(folder).bytesAvailable() - 3 * 4096;
            QVERIFY(left > 0);
            QVERIFY(writeFile(folder + QStringLiteral("/filler"), QByteArray(int(left), 'x')));
            QStorageInfo after(folder);
            // Reads the free space again after the filler was written, so the comparison sees the
            // filler's pages as used.
            after.refresh();
            QCOMPARE(after.bytesAvailable(), qint64(3 * 4096));
        }
        // Any step other than "on" is taken as a restore.
        const Result r = steps.at(i) == QLatin1String("on") ? sw.replace() : sw.restore();
        got << resultName(r);
        if (r != Result::Done)
            QVERIFY2(!sw.errorString().isEmpty(), "a failure names its cause");
    }
    QCOMPARE(got, results);

    QCOMPARE(readAll(hostsPath), hostsAfter);
    // The backup must exist exactly when the row expects one, and isSwitched must agree with that.
    QCOMPARE(QFileInfo::exists(folder + QStringLiteral("/oHost")), !backupAfter.isNull());
    if (!backupAfter.isNull())
        QCOMPARE(readAll(folder + QStringLiteral("/oHost")), backupAfter);
    QCOMPARE(sw.isSwitched(), !backupAfter.isNull());

    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(hostsPath).constData(), &st), 0);
    // Masks with 07777 so the set-id and sticky bits count as well as the permission bits, and the
    // file-type bits do not.
    QCOMPARE(int(st.st_mode & 07777), mode);
    QCOMPARE(int(st.st_uid), 4321);
    QCOMPARE(int(st.st_gid), 4322);

    // nothing half-written is left behind
    QStringList expected{hostsName};
    if (!backupAfter.isNull())
        expected << QStringLiteral("oHost");
    if (fault == QLatin1String("full"))
        expected << QStringLiteral("filler");
    // Hidden and system entries are listed too, so a leftover temporary file of any name fails the
    // comparison; both lists are sorted so order does not matter.
    QStringList entries = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    expected.sort();
    entries.sort();
    QCOMPARE(entries, expected);
}

void TestHostsSwitch::linkedHostsFile()
{
    // A hosts file that is a link: the file it names is switched, the link
    // stays a link.
    const QString folder = mountFolder(QStringLiteral("linked"));
    QVERIFY(!folder.isEmpty());
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/real")));
    QVERIFY(writeFile(folder + QStringLiteral("/real/hosts"), kOwnHosts));
    // The link target is relative, so it resolves against the folder that holds the link.
    QVERIFY(QFile::link(QStringLiteral("real/hosts"), folder + QStringLiteral("/hosts")));
    // The folder is passed here without a trailing "/".
    HostsSwitch sw(folder);
    QCOMPARE(sw.replace(), Result::Done);
    QVERIFY(QFileInfo(folder + QStringLiteral("/hosts")).isSymLink());
    QCOMPARE(readAll(folder + QStringLiteral("/real/hosts")), HostsSwitch::minimalContent);
    QCOMPARE(sw.restore(), Result::Done);
    QVERIFY(QFileInfo(folder + QStringLiteral("/hosts")).isSymLink());
    QCOMPARE(readAll(folder + QStringLiteral("/real/hosts")), kOwnHosts);
}

// QTEST_GUILESS_MAIN runs the test without a GUI application object.
QTEST_GUILESS_MAIN(TestHostsSwitch)
#include "tst_hostsswitch.moc"
