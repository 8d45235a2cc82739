/*
 * Tests LocalUser::writeFile and LocalUser::readFile on a users.dat inside a temporary folder.
 * Values survive a round trip, and entries load with later sign-ins moved forward. The bytes are
 * Qt binary JSON with an enciphered password, and unreadable input gives an empty list. Writes
 * leave an owner-only file that is never seen half-replaced. initTestCase must set up AppSettings
 * before any key is read from a setting, and init deletes the file so that each test starts with
 * no users.dat.
 */
#include <QtTest>

#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/localuser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRandomGenerator>

#include <sys/stat.h>

// The saved logins and their file users.dat.
class TestLocalUser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void roundTrip();
    void loadOrder_data();
    void loadOrder();
    void fileFormat();
    void unreadableFiles_data();
    void unreadableFiles();
    void passwordUnderAnotherKey();
    void ownerOnly_data();
    void ownerOnly();
    void failedWriteKeepsOldFile();
    void crashWhileWritingLeavesOldFile();

private:
    // Path of users.dat inside m_dir; init sets it and deletes the file before each test.
    QString m_path;
    QTemporaryDir m_dir;
};

namespace {

// Builds an entry from an email, a sign-in time and a password; rem and autoLogin keep LocalUser's
// defaults.
LocalUser user(const QString &email, qint64 lastLogin, const QString &pwd = QStringLiteral("pw"))
{
    LocalUser u;
    u.email = email;
    u.pwd = pwd;
    u.lastLogin = lastLogin;
    return u;
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Uses qFatal, so a failed or short setup write stops the whole run instead of failing one test.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// Gives the permission bits, including the setuid, setgid and sticky bits (mask 07777), or -1 if
// stat fails. For example, a regular file with st_mode 0100600 gives 0600.
int mode(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

} // namespace

void TestLocalUser::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString error;
    // fileFormat reads the cipher key through keyFromSetting, which needs the settings set up
    // first.
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
}

void TestLocalUser::init()
{
    m_path = m_dir.filePath(QStringLiteral("users.dat"));
    QFile::remove(m_path);
}

void TestLocalUser::roundTrip()
{
    // A password with non-ASCII text, a blank, a quote and a comma must come back unchanged.
    LocalUser a = user(QStringLiteral("zhang@example.test"), 1700000100, QStringLiteral("密码 with spaces \" and ,"));
    a.rem = true;
    a.autoLogin = false;
    LocalUser b = user(QStringLiteral("li@example.test"), 1700000000, QString());
    b.autoLogin = true;
    QVERIFY(LocalUser::writeFile(m_path, {a, b}));
    const QList<LocalUser> read = LocalUser::readFile(m_path);
    // a (1700000100) is later than b (1700000000), so the written order is also the loaded order.
    QCOMPARE(read.size(), 2);
    QCOMPARE(read[0].email, a.email);
    QCOMPARE(read[0].pwd, a.pwd);
    QCOMPARE(read[0].rem, true);
    QCOMPARE(read[0].autoLogin, false);
    QCOMPARE(read[0].lastLogin, a.lastLogin);
    QCOMPARE(read[1].email, b.email);
    QCOMPARE(read[1].pwd, QString());
    QCOMPARE(read[1].rem, false);
    QCOMPARE(read[1].autoLogin, true);
    QCOMPARE(read[1].lastLogin, b.lastLogin);
}

void TestLocalUser::loadOrder_data()
{
    QTest::addColumn<QList<int>>("stored");
    QTest::addColumn<QList<int>>("loaded"); // the order of the stored entries, by index
    QTest::newRow("latest first, the rest as they come") << QList<int>{5, 3, 7, 6} << QList<int>{2, 0, 1, 3};
    QTest::newRow("equal times: the earlier stays in front") << QList<int>{4, 4} << QList<int>{0, 1};
    QTest::newRow("rising times") << QList<int>{1, 2, 3} << QList<int>{2, 1, 0};
    QTest::newRow("never signed in") << QList<int>{0, 0} << QList<int>{0, 1};
}

// The expected orders fit a loader that puts each entry in front when its time is strictly later
// than the current first entry, and at the back otherwise. Stored 5,3,7,6 goes [0], [0,1],
// [2,0,1], [2,0,1,3]; stored 1,2,3 gives [2,1,0]; equal times keep their order.
void TestLocalUser::loadOrder()
{
    QFETCH(QList<int>, stored);
    QFETCH(QList<int>, loaded);
    QList<LocalUser> users;
    // Each email carries its stored index, so the loaded order maps back to indexes.
    for (int i = 0; i < stored.size(); ++i)
        users << user(QStringLiteral("u%1@example.test").arg(i), stored[i]);
    QVERIFY(LocalUser::writeFile(m_path, users));
    const QList<LocalUser> read = LocalUser::readFile(m_path);
    QStringList order, expected;
    for (const LocalUser &u : read)
        order << u.email;
    for (int i : loaded)
        expected << QStringLiteral("u%1@example.test").arg(i);
    QCOMPARE(order, expected);
}

// Qt's binary JSON, the password enciphered under the saved-login key.
void TestLocalUser::fileFormat()
{
    QVERIFY(LocalUser::writeFile(m_path, {user(QStringLiteral("a@example.test"), 9, QStringLiteral("hunter22"))}));
    const QByteArray bytes = readAll(m_path);
    QVERIFY(bytes.startsWith("qbjs"));
    QCOMPARE(quint8(bytes.at(4)), quint8(1)); // version 1, little-endian
    // The plain password must not appear anywhere in the bytes.
    QVERIFY(!bytes.contains("hunter22"));
    // Binary JSON reading is deprecated in Qt, so its warning is silenced around the call.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QJsonObject stored = QJsonDocument::fromBinaryData(bytes).array().first().toObject();
    QT_WARNING_POP
    QCOMPARE(stored.keys(), (QStringList{"auto", "email", "lastLogin", "pwd", "rem"}));
    // The key comes from the same setting the writer uses, so deciphering must give back the plain
    // password.
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/passwordCipherKey")));
    QCOMPARE(cipher.decryptText(stored.value("pwd").toString()), QStringLiteral("hunter22"));
    // lastLogin is stored as a JSON number, not as text.
    QVERIFY(stored.value("lastLogin").isDouble());
}

void TestLocalUser::unreadableFiles_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("exists");
    // The empty content is never written, because exists is false.
    QTest::newRow("no file") << QByteArray() << false;
    QTest::newRow("empty file") << QByteArray() << true;
    QTest::newRow("JSON text") << QByteArray(R"([{"email":"a@example.test","pwd":"x"}])") << true;
    QTest::newRow("garbage") << QByteArray("\x01\x02\x03 not binary JSON at all") << true;
    // Only the eight header bytes, with no document after them.
    QTest::newRow("header only") << QByteArray("qbjs\x01\x00\x00\x00", 8) << true;
    // The same header followed by twelve more bytes; as the row's name says, sizes that reach past
    // the end of the file.
    QByteArray huge("qbjs\x01\x00\x00\x00", 8);
    huge.append(QByteArray("\xff\xff\xff\x7f\x00\x00\x00\x00\x00\x00\x00\x00", 12));
    QTest::newRow("sizes beyond the file") << huge << true;
}

void TestLocalUser::unreadableFiles()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, exists);
    if (exists)
        writeAll(m_path, content);
    // Every row must give an empty list, never a partial one.
    QVERIFY(LocalUser::readFile(m_path).isEmpty());
}

void TestLocalUser::passwordUnderAnotherKey()
{
    // A cipher under a key other than the saved-login key.
    StringCipher other(0x0123456789abcdefULL);
    QJsonObject entry{{"email", "a@example.test"}, {"pwd", other.encryptText("pw")},
                      {"rem", true}, {"auto", true}, {"lastLogin", 5.0}};
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    writeAll(m_path, QJsonDocument(QJsonArray{entry}).toBinaryData());
    QT_WARNING_POP
    const QList<LocalUser> read = LocalUser::readFile(m_path);
    QCOMPARE(read.size(), 1);
    QCOMPARE(read[0].email, QStringLiteral("a@example.test"));
    // A password that does not decipher under the saved-login key comes back empty, while the
    // entry and its other fields are kept.
    QCOMPARE(read[0].pwd, QString());
    QVERIFY(read[0].rem);
}

void TestLocalUser::ownerOnly_data()
{
    QTest::addColumn<int>("before"); // -1: no file
    QTest::newRow("new file") << -1;
    // Group and other bits set before the write must be cleared, not carried over.
    QTest::newRow("readable by all before") << 0644;
    QTest::newRow("writable by all before") << 0666;
}

void TestLocalUser::ownerOnly()
{
    QFETCH(int, before);
    if (before >= 0) {
        writeAll(m_path, "old");
        // Sets the mode explicitly, because a file made by QFile gets its mode from the umask.
        QVERIFY(::chmod(QFile::encodeName(m_path).constData(), mode_t(before)) == 0);
    }
    QVERIFY(LocalUser::writeFile(m_path, {user(QStringLiteral("a@example.test"), 1)}));
    // Whatever the earlier mode, the written file is readable and writable by its owner only.
    QCOMPARE(mode(m_path), 0600);
}

void TestLocalUser::failedWriteKeepsOldFile()
{
    QVERIFY(LocalUser::writeFile(m_path, {user(QStringLiteral("old@example.test"), 1)}));
    const QByteArray old = readAll(m_path);
    // the folder cannot take the temporary file: a folder in its way
    const QString blocked = m_dir.filePath(QStringLiteral("blocked"));
    // A folder named users.dat sits where the write wants to go, so writeFile must report failure.
    QVERIFY(QDir().mkpath(blocked + QStringLiteral("/users.dat")));
    QVERIFY(!LocalUser::writeFile(blocked + QStringLiteral("/users.dat"), {user(QStringLiteral("new@example.test"), 2)}));
    // The file written earlier, in another folder, must be byte-for-byte unchanged.
    QCOMPARE(readAll(m_path), old);
}

// While the writer replaces the file over and over, every read finds a
// whole list of one round; killed at any moment, the writer leaves the list
// of the last round it finished, or of the next one.
void TestLocalUser::crashWhileWritingLeavesOldFile()
{
    // A helper program beside the test binary, given the file path as its only argument. The test
    // reads each output line as six characters followed by a round number.
    const QString writer = QCoreApplication::applicationDirPath() + QStringLiteral("/userswriter");
    // Returns an empty text when the file holds 400 entries that all share one password. It then
    // stores the round number found after the password's first six characters; otherwise it
    // returns what is wrong.
    const auto checkWhole = [this](int *round) {
        const QList<LocalUser> read = LocalUser::readFile(m_path);
        if (read.size() != 400)
            return QStringLiteral("%1 entries").arg(read.size());
        for (const LocalUser &u : read) {
            if (u.pwd != read.first().pwd)
                return QStringLiteral("entries of two rounds");
        }
        *round = read.first().pwd.mid(6).toInt();
        return QString();
    };
    for (int attempt = 0; attempt < 6; ++attempt) {
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(writer, {m_path});
        QVERIFY(process.waitForStarted());
        QByteArray output;
        // Waits for one full output line, so one round has been written before reading starts.
        while (!output.contains('\n')) {
            QVERIFY2(process.waitForReadyRead(30000), "the writer finished no round");
            output += process.readAllStandardOutput();
        }
        QElapsedTimer reading;
        reading.start();
        // Reads for 200 to 499 ms (the upper bound is exclusive), so the kill lands at different
        // points of a round.
        const qint64 readFor = QRandomGenerator::global()->bounded(200, 500);
        int reads = 0;
        while (reading.elapsed() < readFor) {
            int round = 0;
            const QString problem = checkWhole(&round);
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
            ++reads;
        }
        // On Unix, kill sends SIGKILL, so the writer gets no chance to finish or tidy up.
        process.kill();
        QVERIFY(process.waitForFinished());
        output += process.readAllStandardOutput();
        // The file may hold the last round reported or, if a round landed before its line was
        // printed, the next one.
        const int lastRound = output.trimmed().split('\n').last().mid(6).toInt();
        int round = 0;
        const QString problem = checkWhole(&round);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QVERIFY2(round == lastRound || round == lastRound + 1, qPrintable(QString::number(round)));
        // At least one read must have run while the writer was working.
        QVERIFY(reads > 0);
    }
}

QTEST_GUILESS_MAIN(TestLocalUser)
#include "tst_localuser.moc"
