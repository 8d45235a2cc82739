/*
 * Tests UpdatePackage, from checking an offered version text through finding the new program
 * inside an unpacked archive. filesFor derives the download, archive, unpack and program paths,
 * and prepare takes those paths, the offered version and the offered digest. prepare checks the
 * SHA-256 against the offer, unpacks the archive with the configured 7-Zip under a time limit, and
 * looks for one of the program names. Afterwards only the new program may be left in the app
 * folder. Settings come from a file that initTestCase writes, and init resets the 7-Zip path and
 * time limit before each test and data row, which is why the hang test can change them freely.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "service/updatepackage.h"
#include "support/core/testarchives.h"

#include <sys/stat.h>

using TestArchives::Entries;

// The files of an offered update, from the download to the new program:
// version texts, names, the SHA-256 check (against coreutils' sha256sum),
// the file search, and the whole preparation with Debian's 7zz on archives
// made at test time.
class TestUpdatePackage : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void versionText_data();
    void versionText();
    void files_data();
    void files();
    void digest_data();
    void digest();
    void findFile();
    void prepare_data();
    void prepare();
    void staleFilesOfAnEarlierAttempt();
    void hungSevenZipIsKilled();

private:
    // Builds an archive of the given type ("zip" or "7z" in this file) holding the named files,
    // inside the current case folder.
    QString zip7(const QString &name, const QString &type, const QMap<QString, QByteArray> &files)
    {
        return TestArchives::make7z(m_root, name, type, files);
    }
    // Writes the entries exactly as given; the rows use it for "../" names and for entries whose
    // content is "link:" plus a target, which they treat as links.
    QString rawZip(const QString &name, const Entries &entries)
    {
        return TestArchives::makeRawZip(m_root, name, entries);
    }
    // The download of an archive as the client would have it.
    UpdatePackage::Files stage(const QString &archive, const QString &version);

    // Holds the settings file and every case folder for the whole run.
    QTemporaryDir m_dir;
    // The current case folder, which holds download and app subfolders; init replaces it for each
    // test and data row.
    QString m_root;
    // Counts calls to init, so case1, case2 and so on never reuse files from an earlier row.
    int m_case = 0;
};

namespace {

using TestArchives::read;
using TestArchives::write;

// An independent digest to compare against: sha256sum prints the hex digest, then blanks and the
// path, so the text before the first blank is the digest.
QString sha256sum(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("sha256sum"), {path});
    p.waitForFinished(60000);
    return QString::fromLatin1(p.readAllStandardOutput().split(' ').first());
}

// Returns the permission bits, including setuid, setgid and sticky, or -1 when stat fails; for
// example, owner read, write and execute alone gives 0700.
int mode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

const QString kSevenZip = QStringLiteral("systemTools/sevenZip");
const QString kTimeout = QStringLiteral("systemTools/extractTimeoutMs");
// A 7-Zip that hangs (sleeps 60 s) is killed at this limit: long enough for
// its script to have started and said who it is on a busy machine. The call
// must then return well before the sleep would have ended.
constexpr int kHangLimitMs = 3000;
// The upper bound on how long prepare may take when 7-Zip hangs, well under the 60 s sleep.
constexpr qint64 kHangReturnMs = 30000;

} // namespace

void TestUpdatePackage::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString settings = m_dir.filePath(QStringLiteral("settings.ini"));
    // The environment variable points AppSettings at this file, so it has to be written before
    // initialize reads it.
    write(settings, "[systemTools]\nsevenZip=7zz\nextractTimeoutMs=20000\n");
    qputenv(AppSettings::kEnvVar, settings.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestUpdatePackage::init()
{
    // init runs once per data row, so each row gets its own numbered folder.
    m_root = m_dir.filePath(QStringLiteral("case%1").arg(++m_case));
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/download")));
    QVERIFY(QDir().mkpath(m_root + QStringLiteral("/app")));
    // Restores the defaults that hungSevenZipIsKilled changes, so later tests do not run the
    // hanging script.
    AppSettings::instance().set(kSevenZip, QStringLiteral("7zz"));
    AppSettings::instance().set(kTimeout, 20000);
}

UpdatePackage::Files TestUpdatePackage::stage(const QString &archive, const QString &version)
{
    const UpdatePackage::Files files =
        UpdatePackage::filesFor(m_root + QStringLiteral("/download/"), m_root + QStringLiteral("/app"), version);
    // QFile::copy does not overwrite an existing file, so staging fails while a download from an
    // earlier prepare is still in place.
    if (!QFile::copy(archive, files.downloadFile))
        qFatal("cannot stage %s", qPrintable(archive));
    return files;
}

void TestUpdatePackage::versionText_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("bare");
    QTest::newRow("plain") << "2.0.0" << true << "2.0.0";
    QTest::newRow("leading v") << "v2.0.0" << true << "2.0.0";
    QTest::newRow("leading V") << "V13" << true << "13";
    // Only one leading v or V is removed, so "vv2" becomes "v2", which is still accepted.
    QTest::newRow("only the first v goes") << "vv2" << true << "v2";
    QTest::newRow("32 characters") << QString(32, QLatin1Char('1')) << true << QString(32, QLatin1Char('1'));
    // 32 characters is the longest accepted text.
    QTest::newRow("33 characters") << QString(33, QLatin1Char('1')) << false << QString(33, QLatin1Char('1'));
    QTest::newRow("empty") << "" << false << "";
    // A lone v leaves an empty bare version and is refused, just as an empty text is.
    QTest::newRow("a v alone") << "v" << false << "";
    QTest::newRow("hyphen") << "2.0.0-beta" << false << "2.0.0-beta";
    QTest::newRow("folder step") << "../../x" << false << "../../x";
    QTest::newRow("slash") << "2/0" << false << "2/0";
    QTest::newRow("blank") << "2 0" << false << "2 0";
    // Full-width digits are refused, so only ASCII digits count.
    QTest::newRow("wide digits") << QStringLiteral("２.０") << false << QStringLiteral("２.０");
}

void TestUpdatePackage::versionText()
{
    QFETCH(QString, version);
    QFETCH(bool, valid);
    QFETCH(QString, bare);
    QCOMPARE(UpdatePackage::isValidVersion(version), valid);
    QCOMPARE(UpdatePackage::bareVersion(version), bare);
}

void TestUpdatePackage::files_data()
{
    QTest::addColumn<QString>("appDir");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("unpack");
    QTest::addColumn<QString>("program");
    QTest::newRow("plain") << "/opt/vexalo" << "2.0.0" << "/opt/vexalo/vexalo2.0.0.zip" << "/opt/vexalo/vexalo2.0.0"
                           << "/opt/vexalo/vexalo2.0.0.exe";
    // The archive and unpack names keep the version exactly as offered ("vexalov2.0.0.zip"), while
    // the program name uses the bare version; a trailing slash on the folder gives no double
    // slash.
    QTest::newRow("leading v, folder with a slash") << "/opt/vexalo/" << "v2.0.0" << "/opt/vexalo/vexalov2.0.0.zip"
                                                    << "/opt/vexalo/vexalov2.0.0" << "/opt/vexalo/vexalo2.0.0.exe";
    // A ".zip" inside the folder name is left alone; only the file name gets the suffix.
    QTest::newRow(".zip in the folder name") << "/opt/app.zip.d" << "3" << "/opt/app.zip.d/vexalo3.zip"
                                             << "/opt/app.zip.d/vexalo3" << "/opt/app.zip.d/vexalo3.exe";
}

void TestUpdatePackage::files()
{
    QFETCH(QString, appDir);
    QFETCH(QString, version);
    QFETCH(QString, archive);
    QFETCH(QString, unpack);
    QFETCH(QString, program);
    const UpdatePackage::Files f = UpdatePackage::filesFor(QStringLiteral("/home/u/w/update/"), appDir, version);
    // The download goes to the update folder under the offered version plus ".tmp", not to the app
    // folder.
    QCOMPARE(f.downloadFile, QStringLiteral("/home/u/w/update/vexalo") + version + QStringLiteral(".tmp"));
    QCOMPARE(f.archivePath, archive);
    QCOMPARE(f.unpackDir, unpack);
    QCOMPARE(f.newExecutable, program);
}

void TestUpdatePackage::digest_data()
{
    QTest::addColumn<QString>("offer"); // "=": the file's own digest
    QTest::addColumn<bool>("matches");
    QTest::newRow("same") << "=" << true;
    // Upper-case hex digits are accepted, so the comparison ignores case.
    QTest::newRow("upper case") << "=upper" << true;
    // Blanks and a newline around the offered digest are trimmed before comparing.
    QTest::newRow("blanks around") << "=blanks" << true;
    QTest::newRow("one digit off") << "=off" << false;
    // A 32-digit text can never equal a 64-digit digest.
    QTest::newRow("MD5 length") << "d41d8cd98f00b204e9800998ecf8427e" << false;
    QTest::newRow("empty offer") << "" << false;
}

void TestUpdatePackage::digest()
{
    QFETCH(QString, offer);
    QFETCH(bool, matches);
    const QString file = m_root + QStringLiteral("/download/archive.tmp");
    // 100003 bytes, enough to cover more than one read buffer in typical hashing code.
    write(file, QByteArray(100000, 'z') + "end");
    const QString real = sha256sum(file);
    QCOMPARE(real.size(), 64);
    QCOMPARE(UpdatePackage::sha256Hex(file), real);
    if (offer == QLatin1String("="))
        offer = real;
    else if (offer == QLatin1String("=upper"))
        offer = real.toUpper();
    else if (offer == QLatin1String("=blanks"))
        offer = QStringLiteral("  ") + real + QStringLiteral("\n");
    else if (offer == QLatin1String("=off"))
        offer = real.left(63) + (real.endsWith(QLatin1Char('0')) ? QLatin1Char('1') : QLatin1Char('0'));
    QCOMPARE(UpdatePackage::digestMatches(file, offer), matches);
    // A missing file never matches, even when offered the right digest.
    QVERIFY(!UpdatePackage::digestMatches(m_root + QStringLiteral("/download/missing.tmp"), real));
}

void TestUpdatePackage::findFile()
{
    const QString folder = m_root + QStringLiteral("/unpacked");
    write(folder + QStringLiteral("/readme.txt"), "r");
    // Found two levels deep, with the name matched regardless of case.
    write(folder + QStringLiteral("/pkg/bin/VEXALO2.0.0.EXE"), "deep");
    // A folder with the program's name must not be returned; only regular files count.
    QDir().mkpath(folder + QStringLiteral("/vexalo.exe")); // a folder of that name
    write(m_root + QStringLiteral("/elsewhere/vexalo9.exe"), "outside");
    // A link inside the folder that points outside it has the wanted name, but it is refused.
    QVERIFY(QFile::link(m_root + QStringLiteral("/elsewhere/vexalo9.exe"), folder + QStringLiteral("/vexalo9.exe")));

    QCOMPARE(UpdatePackage::findFile(folder, QStringLiteral("vexalo2.0.0.exe")),
             folder + QStringLiteral("/pkg/bin/VEXALO2.0.0.EXE"));
    QCOMPARE(UpdatePackage::findFile(folder, QStringLiteral("vexalo.exe")), QString());
    QCOMPARE(UpdatePackage::findFile(folder, QStringLiteral("vexalo9.exe")), QString()); // links are not taken
    // A wildcard is taken literally, so "*.exe" matches nothing here.
    QCOMPARE(UpdatePackage::findFile(folder, QStringLiteral("*.exe")), QString());        // no patterns
    QCOMPARE(UpdatePackage::findFile(folder, QString()), QString());
    QCOMPARE(UpdatePackage::findFile(QString(), QStringLiteral("readme.txt")), QString());
    // The order of these names is the search order, and the prepare rows depend on the versioned
    // names coming before the plain one.
    QCOMPARE(UpdatePackage::programNames(QStringLiteral("2.0.0")),
             QStringList({"vexalo2.0.0.exe", "vexaloV2.0.0.exe", "vexalov2.0.0.exe", "vexalo.exe"}));
}

void TestUpdatePackage::prepare_data()
{
    QTest::addColumn<QString>("kind");    // how the archive is made: zip, 7z, raw, garbage
    QTest::addColumn<Entries>("entries");
    QTest::addColumn<QString>("version"); // as offered
    QTest::addColumn<bool>("rightDigest");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("program"); // the new program's content when Ready

    using O = UpdatePackage::Outcome;
    QTest::newRow("zip, program at the top")
        << "zip" << Entries{{"vexalo2.0.0.exe", "new 2.0.0"}, {"readme.txt", "r"}} << "2.0.0" << true
        << int(O::Ready) << QByteArray("new 2.0.0");
    // The program may sit in a subfolder; the offer is "v2.0.0", but the V form of the name is
    // still found because the names use the bare version.
    QTest::newRow("7z, V name in a subfolder, v offered")
        << "7z" << Entries{{"pkg/bin/vexaloV2.0.0.exe", "new V"}} << "v2.0.0" << true << int(O::Ready)
        << QByteArray("new V");
    QTest::newRow("the versioned name before the plain one")
        << "zip" << Entries{{"vexalo.exe", "plain"}, {"vexalo2.0.0.exe", "versioned"}} << "2.0.0" << true
        << int(O::Ready) << QByteArray("versioned");
    QTest::newRow("only the plain name") << "zip" << Entries{{"vexalo.exe", "plain"}} << "2.0.0" << true
                                         << int(O::Ready) << QByteArray("plain");
    // A wrong digest stops preparation before anything is unpacked.
    QTest::newRow("digest mismatch") << "zip" << Entries{{"vexalo2.0.0.exe", "new"}} << "2.0.0" << false
                                     << int(O::DigestMismatch) << QByteArray();
    QTest::newRow("not an archive") << "garbage" << Entries{} << "2.0.0" << true << int(O::UnpackFailed)
                                    << QByteArray();
    // An entry that climbs out with "../" fails the whole unpack, even though a valid program is
    // also in the archive.
    QTest::newRow("entry with ../") << "raw" << Entries{{"vexalo2.0.0.exe", "new"}, {"../vexalo.exe", "evil"}}
                                    << "2.0.0" << true << int(O::UnpackFailed) << QByteArray();
    QTest::newRow("no program in it") << "zip" << Entries{{"readme.txt", "r"}, {"vexalo.sh", "s"}} << "2.0.0"
                                      << true << int(O::ProgramMissing) << QByteArray();
    // The entry named like the program is a link to another file, so no program is accepted.
    QTest::newRow("a link of the program's name is not taken")
        << "raw" << Entries{{"real.bin", "x"}, {"vexalo2.0.0.exe", "link:real.bin"}} << "2.0.0" << true
        << int(O::ProgramMissing) << QByteArray();
}

void TestUpdatePackage::prepare()
{
    QFETCH(QString, kind);
    QFETCH(Entries, entries);
    QFETCH(QString, version);
    QFETCH(bool, rightDigest);
    QFETCH(int, outcome);
    QFETCH(QByteArray, program);

    QString archive;
    if (kind == QLatin1String("raw")) {
        archive = rawZip(QStringLiteral("made.zip"), entries);
    } else if (kind == QLatin1String("garbage")) {
        archive = m_root + QStringLiteral("/made.zip");
        // Starts the way a zip file starts and continues with junk, so 7-Zip is run on it and
        // fails.
        write(archive, "PK\x03\x04 this is not an archive" + QByteArray(5000, 'x'));
    } else {
        QMap<QString, QByteArray> files;
        // Duplicate names would collapse in the map; none of the rows use them.
        for (const auto &e : entries)
            files.insert(e.first, e.second);
        archive = zip7(QStringLiteral("made.") + kind, kind, files);
    }
    const UpdatePackage::Files files = stage(archive, version);
    // stage copies the archive byte for byte, so its digest is the right offer.
    QString offer = sha256sum(archive);
    if (!rightDigest)
        offer = QString(64, QLatin1Char('0'));

    const UpdatePackage::Result result = UpdatePackage::prepare(files, version, offer);
    QCOMPARE(int(result.outcome), outcome);
    // whatever happened, the intermediate files are gone
    QVERIFY(!QFileInfo::exists(files.downloadFile));
    QVERIFY(!QFileInfo::exists(files.archivePath));
    QVERIFY(!QFileInfo::exists(files.unpackDir));
    // The plain program name must never end up in the app folder.
    QVERIFY(!QFileInfo::exists(m_root + QStringLiteral("/app/vexalo.exe")));
    if (outcome == int(UpdatePackage::Outcome::Ready)) {
        QCOMPARE(read(files.newExecutable), program);
        // The new program is left executable by its owner only.
        QCOMPARE(mode(files.newExecutable), 0700);
        // On success, the app folder holds the new program and nothing else.
        QCOMPARE(QDir(m_root + QStringLiteral("/app")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QFileInfo(files.newExecutable).fileName()});
    } else {
        QVERIFY(!QFileInfo::exists(files.newExecutable));
        // On every failure, the app folder is left empty.
        QVERIFY(QDir(m_root + QStringLiteral("/app")).isEmpty());
    }
}

// A failed or stopped attempt left its unpack folder and a new program: both
// go before the new archive is unpacked.
void TestUpdatePackage::staleFilesOfAnEarlierAttempt()
{
    const QString archive = zip7(QStringLiteral("made.zip"), QStringLiteral("zip"), {{"pkg/vexalo2.0.0.exe", "new"}});
    const UpdatePackage::Files files = stage(archive, QStringLiteral("2.0.0"));
    // Leftovers from an earlier attempt, in both the unpack folder and the program's place.
    write(files.unpackDir + QStringLiteral("/vexalo2.0.0.exe"), "stale unpacked");
    write(files.newExecutable, "stale program");
    const UpdatePackage::Result result = UpdatePackage::prepare(files, QStringLiteral("2.0.0"), sha256sum(archive));
    QCOMPARE(int(result.outcome), int(UpdatePackage::Outcome::Ready));
    // The new program replaced the stale one instead of the stale file being kept.
    QCOMPARE(read(files.newExecutable), QByteArray("new"));

    // and when the new download does not check out, no stale program stays
    write(files.newExecutable, "stale program");
    // The earlier prepare removed the download, so staging can copy the archive again.
    const UpdatePackage::Files again = stage(archive, QStringLiteral("2.0.0"));
    // "00" cannot match, and the refusal must also remove the stale program.
    const UpdatePackage::Result refused = UpdatePackage::prepare(again, QStringLiteral("2.0.0"), QStringLiteral("00"));
    QCOMPARE(int(refused.outcome), int(UpdatePackage::Outcome::DigestMismatch));
    QVERIFY(!QFileInfo::exists(again.newExecutable));
}

void TestUpdatePackage::hungSevenZipIsKilled()
{
    const QString archive = zip7(QStringLiteral("made.zip"), QStringLiteral("zip"), {{"vexalo2.0.0.exe", "new"}});
    const UpdatePackage::Files files = stage(archive, QStringLiteral("2.0.0"));
    const QString pidFile = m_root + QStringLiteral("/pid");
    const QString hung = m_root + QStringLiteral("/hang7z");
    // The script writes its own process id and then uses exec, so sleep runs under that same id
    // and the id checked later is the sleeping process.
    write(hung, "#!/bin/sh\necho $$ > '" + pidFile.toUtf8() + "'\nexec sleep 60\n");
    // Without the owner's execute permission the script could not be started as 7-Zip.
    QFile::setPermissions(hung, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    AppSettings::instance().set(kSevenZip, hung);
    // 3000 ms, short enough that waiting out the 60 s sleep would break the elapsed-time check.
    AppSettings::instance().set(kTimeout, kHangLimitMs);
    QElapsedTimer clock;
    clock.start();
    const UpdatePackage::Result result = UpdatePackage::prepare(files, QStringLiteral("2.0.0"), sha256sum(archive));
    QCOMPARE(int(result.outcome), int(UpdatePackage::Outcome::UnpackFailed));
    QVERIFY2(clock.elapsed() < kHangReturnMs, qPrintable(QString::number(clock.elapsed())));
    const qint64 pid = read(pidFile).trimmed().toLongLong();
    QVERIFY(pid > 0);
    // A process that is still running or has not been reaped keeps its /proc entry, so its absence
    // means it was killed and collected.
    QVERIFY2(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(pid)), "the hung 7-Zip still runs");
    QVERIFY(QDir(m_root + QStringLiteral("/app")).isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdatePackage)
#include "tst_updatepackage.moc"
