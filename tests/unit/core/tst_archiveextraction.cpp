/*
 * Tests extractArchive and extractArchiveContained, which run the archive program named by the
 * systemTools/sevenZip setting and give up after systemTools/extractTimeoutMs. Archives are built
 * during the run, either with 7zz or byte by byte. Small shell scripts set as the program make it
 * fail with an exit code, crash or hang. init gives each test function and data row a fresh case
 * folder and resets both settings, since several tests change them. extractArchiveContained must
 * also keep every entry inside a target folder that does not yet exist.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "core/archiveextraction.h"
#include "support/core/testarchives.h"

#include <cerrno>
#include <csignal>

using TestArchives::Entries;

// Archive extraction with Debian's 7zz on archives made at test time, and
// with small stand-ins for a 7-Zip that fails, crashes or hangs.
class TestArchiveExtraction : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void goodArchive();
    void overwritesWithoutAsking();
    void badArchives_data();
    void badArchives();
    void archiveNameLikeASwitch();
    void programOutcomes_data();
    void programOutcomes();
    void hangingProgramIsKilled();
    void contained_data();
    void contained();
    void containedNeedsANewFolder();
    void containedListingThatHangsIsKilled();

private:
    QString makeZip(const QString &name, const QMap<QString, QByteArray> &files)
    {
        return TestArchives::make7z(m_root, name, QStringLiteral("zip"), files);
    }
    // Entries may hold parent steps, absolute names and link entries written as "link:" plus the
    // target, and makeRawZip stores them as given.
    QString makeRawZip(const QString &name, const Entries &entries)
    {
        return TestArchives::makeRawZip(m_root, name, entries);
    }
    QString script(const QString &name, const QByteArray &body);
    QString m_root;
    QTemporaryDir m_dir;
    // Counts calls to init, so case1, case2 and so on keep each test and each data row apart
    // inside m_dir.
    int m_case = 0;
};

namespace {
using TestArchives::read;
using TestArchives::write;

const QString kSevenZip = QStringLiteral("systemTools/sevenZip");
const QString kTimeout = QStringLiteral("systemTools/extractTimeoutMs");
// A 7-Zip that hangs (sleeps 60 s) is killed at this limit: long enough for
// its script to have started and said who it is on a busy machine. The call
// must then return well before the sleep would have ended.
constexpr int kHangLimitMs = 3000;
// Ten times the kill limit and half the hang's sleep, so a pass shows the kill worked rather than
// the sleep running out.
constexpr qint64 kHangReturnMs = 30000;
} // namespace

void TestArchiveExtraction::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    // AppSettings::initialize reads this file through the environment variable; 20000 ms gives a
    // real 7zz time to finish on a slow machine.
    write(settings, "[systemTools]\nsevenZip=7zz\nextractTimeoutMs=20000\n");
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    // Without 7zz on the PATH no archive can be built, so the run stops here and names the package
    // to install.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("7zz")).isEmpty(), "7zz (package 7zip) is missing");
}

void TestArchiveExtraction::init()
{
    m_root = m_dir.filePath(QStringLiteral("case%1").arg(++m_case));
    QVERIFY(QDir().mkpath(m_root));
    // A test that fails before restoring these settings cannot pass a hanging script or a short
    // limit on to the next case, because each case starts from these values.
    AppSettings::instance().set(kSevenZip, QStringLiteral("7zz"));
    AppSettings::instance().set(kTimeout, 20000);
}

// Writes a /bin/sh script that only its owner may read, write and run, which is enough since the
// test's own user runs it.
QString TestArchiveExtraction::script(const QString &name, const QByteArray &body)
{
    const QString path = m_root + QLatin1Char('/') + name;
    write(path, "#!/bin/sh\n" + body + "\n");
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

void TestArchiveExtraction::goodArchive()
{
    const QString zip = makeZip(QStringLiteral("update.zip"),
                                {{"vexalo.exe", "new program"}, {"tap-driver/x64/OemVista.inf", "inf"}});
    const QString target = m_root + QStringLiteral("/out");  // does not exist yet
    QVERIFY(extractArchive(zip, target));
    QCOMPARE(read(target + QStringLiteral("/vexalo.exe")), QByteArray("new program"));
    QCOMPARE(read(target + QStringLiteral("/tap-driver/x64/OemVista.inf")), QByteArray("inf"));
    QVERIFY(QFileInfo::exists(zip));  // the archive stays
}

void TestArchiveExtraction::overwritesWithoutAsking()
{
    const QString zip = makeZip(QStringLiteral("update.zip"), {{"vexalo.exe", "new program"}});
    const QString target = m_root + QStringLiteral("/out");
    write(target + QStringLiteral("/vexalo.exe"), "old program, longer than the new one");
    write(target + QStringLiteral("/other.txt"), "unrelated");
    QElapsedTimer clock;
    clock.start();
    QVERIFY(extractArchive(zip, target));
    // A program waiting for an overwrite answer would sit until the 20000 ms limit, so finishing
    // within 15000 ms shows that no prompt was raised.
    QVERIFY(clock.elapsed() < 15000);  // no question waited for an answer
    QCOMPARE(read(target + QStringLiteral("/vexalo.exe")), QByteArray("new program"));
    // Files the archive does not name are left as they were.
    QCOMPARE(read(target + QStringLiteral("/other.txt")), QByteArray("unrelated"));
}

void TestArchiveExtraction::badArchives_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << "missing";
    QTest::newRow("not an archive") << "garbage";
    QTest::newRow("cut in half") << "truncated";
    QTest::newRow("empty file") << "empty";
}

// The "missing" row writes nothing, so bad.zip does not exist. The "truncated" row keeps the first
// half of a real zip of a large generated file, so the data ends early.
void TestArchiveExtraction::badArchives()
{
    QFETCH(QString, kind);
    QString zip = m_root + QStringLiteral("/bad.zip");
    if (kind == QLatin1String("garbage")) {
        write(zip, QByteArray(4096, '\x5a'));
    } else if (kind == QLatin1String("truncated")) {
        QByteArray big;
        for (int i = 0; i < 20000; ++i)
            big += QByteArray::number(i * 7919 % 104729);
        const QByteArray whole = read(makeZip(QStringLiteral("whole.zip"), {{"big.bin", big}}));
        write(zip, whole.left(whole.size() / 2));
    } else if (kind == QLatin1String("empty")) {
        write(zip, QByteArray());
    }
    const QString target = m_root + QStringLiteral("/out");
    QVERIFY(!extractArchive(zip, target));
}

void TestArchiveExtraction::archiveNameLikeASwitch()
{
    // A relative archive name that begins with '-' could be read by the program as a switch. Run
    // from the case folder, the call must still treat "-y.zip" as a file and unpack it.
    makeZip(QStringLiteral("-y.zip"), {{"a.txt", "a"}});
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_root));
    const bool ok = extractArchive(QStringLiteral("-y.zip"), QStringLiteral("out"));
    // The working folder is restored before the checks, since a failing QVERIFY returns at once
    // and would leave the folder changed for later tests.
    QDir::setCurrent(previous);
    QVERIFY(ok);
    QCOMPARE(read(m_root + QStringLiteral("/out/a.txt")), QByteArray("a"));
}

void TestArchiveExtraction::programOutcomes_data()
{
    QTest::addColumn<QByteArray>("body");  // empty: no such program
    QTest::addColumn<bool>("result");
    QTest::newRow("exit 0") << QByteArray("exit 0") << true;
    QTest::newRow("exit 2") << QByteArray("exit 2") << false;
    // The shell sends itself SIGSEGV, so the program ends by a signal rather than an exit code.
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << false;
    QTest::newRow("not installed") << QByteArray() << false;
}

void TestArchiveExtraction::programOutcomes()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, result);
    // No archive is made, so the result rests on the program alone: "exit 0" counts as success
    // even though a.zip does not exist.
    const QString program = body.isEmpty() ? m_root + QStringLiteral("/no-such-7z") : script(QStringLiteral("fake7z"), body);
    AppSettings::instance().set(kSevenZip, program);
    QCOMPARE(extractArchive(m_root + QStringLiteral("/a.zip"), m_root + QStringLiteral("/out")), result);
}

void TestArchiveExtraction::hangingProgramIsKilled()
{
    const QString pidFile = m_root + QStringLiteral("/pid");
    // The script writes its own pid and then execs sleep. The pid file therefore names the very
    // process that must be killed, not a parent shell.
    AppSettings::instance().set(kSevenZip, script(QStringLiteral("hang7z"), "echo $$ > '" + pidFile.toUtf8() + "'\nexec sleep 60"));
    AppSettings::instance().set(kTimeout, kHangLimitMs);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!extractArchive(m_root + QStringLiteral("/a.zip"), m_root + QStringLiteral("/out")));
    QVERIFY2(clock.elapsed() < kHangReturnMs, qPrintable(QString::number(clock.elapsed())));
    bool ok = false;
    const int pid = read(pidFile).trimmed().toInt(&ok);
    QVERIFY(ok && pid > 0);
    // killed and collected, not left running
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

// Rows cover the ways an entry could land outside the target: a leading or inner "..", the
// backslash form, an absolute name, and links that point outside, climb up, or point at nothing.
void TestArchiveExtraction::contained_data()
{
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<bool>("accepted");
    const QString outside = m_dir.filePath(QStringLiteral("outside.txt"));
    QTest::newRow("files and folders") << Entries{{"vexalo.exe", "new"}, {"pkg/lib/a.txt", "a"}} << true;
    QTest::newRow("link to a file inside") << Entries{{"pkg/a.txt", "a"}, {"current", "link:pkg/a.txt"}} << true;
    QTest::newRow("parent step") << Entries{{"vexalo.exe", "new"}, {"../outside.txt", "evil"}} << false;
    QTest::newRow("parent step further down") << Entries{{"a/../../outside.txt", "evil"}} << false;
    QTest::newRow("parent step, DOS separator") << Entries{{"..\\outside.txt", "evil"}} << false;
    QTest::newRow("absolute path") << Entries{{outside, "evil"}} << false;
    QTest::newRow("link leading outside") << Entries{{"vexalo.exe", "new"}, {"escape", "link:" + outside.toUtf8()}}
                                           << false;
    QTest::newRow("link up out of the folder") << Entries{{"a.txt", "a"}, {"up", "link:../.."}} << false;
    QTest::newRow("dangling link") << Entries{{"gone", "link:nowhere/at/all"}} << false;
}

// Unpacks an update archive only when all of it stays inside the folder; a
// refused archive leaves nothing, neither inside nor outside.
void TestArchiveExtraction::contained()
{
    QFETCH(Entries, entries);
    QFETCH(bool, accepted);
    const QString outside = m_dir.filePath(QStringLiteral("outside.txt"));
    QFile::remove(outside);
    const QString zip = makeRawZip(QStringLiteral("update.zip"), entries);
    // The target sits two levels below the case folder, so the parent steps in the rows would
    // reach pkg or the case folder, and both are checked below.
    const QString target = m_root + QStringLiteral("/pkg/vexalo2.0.0");
    QString error;
    QCOMPARE(extractArchiveContained(zip, target, &error), accepted);
    QVERIFY(!QFileInfo::exists(outside));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/outside.txt")));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/pkg/outside.txt")));
    if (accepted) {
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // Link entries have no content to compare, so only plain files are read back.
        for (const auto &e : entries) {
            if (!e.second.startsWith("link:"))
                QCOMPARE(read(target + QLatin1Char('/') + e.first), e.second);
        }
    } else {
        QVERIFY(!error.isEmpty());
        QVERIFY2(!QFileInfo::exists(target) && !QFileInfo(target).isSymLink(), "a refused archive left its folder");
        QVERIFY(QFileInfo::exists(zip)); // the caller decides about the archive
    }
}

// The contained form refuses a target that already exists, whether as a folder or as a link to
// one, and writes nothing into it or through it.
void TestArchiveExtraction::containedNeedsANewFolder()
{
    const QString zip = makeZip(QStringLiteral("update.zip"), {{"vexalo.exe", "new program"}});
    const QString target = m_root + QStringLiteral("/out");
    write(target + QStringLiteral("/vexalo.exe"), "stale");
    QString error;
    QVERIFY(!extractArchiveContained(zip, target, &error));
    QVERIFY(!error.isEmpty());
    QCOMPARE(read(target + QStringLiteral("/vexalo.exe")), QByteArray("stale")); // not touched

    // linked points back at the case folder, so an extraction through it would leave the archive's
    // file directly in m_root.
    QVERIFY(QFile::link(m_root, m_root + QStringLiteral("/linked")));
    QVERIFY(!extractArchiveContained(zip, m_root + QStringLiteral("/linked")));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/vexalo.exe")));
}

void TestArchiveExtraction::containedListingThatHangsIsKilled()
{
    const QString zip = makeZip(QStringLiteral("update.zip"), {{"vexalo.exe", "new program"}});
    // This script hangs before producing any output, so the call must give up near the limit and
    // must not create the target.
    AppSettings::instance().set(kSevenZip, script(QStringLiteral("hang7z"), "exec sleep 60"));
    AppSettings::instance().set(kTimeout, kHangLimitMs);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!extractArchiveContained(zip, m_root + QStringLiteral("/out")));
    QVERIFY2(clock.elapsed() < kHangReturnMs, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/out")));
}

QTEST_GUILESS_MAIN(TestArchiveExtraction)
#include "tst_archiveextraction.moc"
