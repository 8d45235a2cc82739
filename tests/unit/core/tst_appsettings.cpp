/*
 * Exercises AppSettings, which lays an optional override INI file over a defaults file (the
 * built-in resource or any path) and reads each key as a string, integer, boolean or list. The
 * third constructor argument decides whether an override key missing from the defaults makes the
 * object invalid or is only listed by unknownKeys(). Each test writes its INI files into one
 * temporary folder. The last test also sets up the process-wide instance from the environment
 * variable.
 */
#include <QtTest>

#include "core/appsettings.h"

class TestAppSettings : public QObject
{
    Q_OBJECT
private slots:
    void defaultsFromResource();
    void overrideByFile();
    void typedConversion_data();
    void typedConversion();
    void missingOverrideFile();
    void unknownKeyIsErrorWhenStrict();
    void processInstanceHonoursEnvironment();

private:
    // Numbers each file from m_files, so every call in a run gets a new name (s1.ini, s2.ini, and
    // so on) and no test overwrites another test's file. A file that cannot be written ends the
    // whole run through qFatal.
    QString writeIni(const QByteArray &text);
    QTemporaryDir m_dir;
    int m_files = 0;
};

QString TestAppSettings::writeIni(const QByteArray &text)
{
    const QString path = m_dir.filePath(QStringLiteral("s%1.ini").arg(++m_files));
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(text);
    return path;
}

void TestAppSettings::defaultsFromResource()
{
    AppSettings s(QString::fromLatin1(AppSettings::kDefaultsResource), QString(), true);
    QVERIFY2(s.isValid(), qPrintable(s.errorString()));
    QCOMPARE(s.string(QStringLiteral("nodeDb/password")), QStringLiteral("qz@lamp@kv_7702"));
    QCOMPARE(s.string(QStringLiteral("platform/hostsDir")), QStringLiteral("/etc/"));
    QVERIFY(!s.contains(QStringLiteral("no/such")));
}

void TestAppSettings::overrideByFile()
{
    const QString path = writeIni("[platform]\nhostsDir=/tmp/hosts-test/\n");
    AppSettings s(QString::fromLatin1(AppSettings::kDefaultsResource), path, true);
    QVERIFY2(s.isValid(), qPrintable(s.errorString()));
    QCOMPARE(s.string(QStringLiteral("platform/hostsDir")), QStringLiteral("/tmp/hosts-test/"));
    // keys the override does not name keep their defaults
    QCOMPARE(s.string(QStringLiteral("nodeDb/password")), QStringLiteral("qz@lamp@kv_7702"));
}

// Each row gives one raw value and what every typed getter must make of it. "0x10" reads as 16,
// and "1" is both the integer 1 and true. "true" is true but not an integer. A comma list splits
// with its spaces trimmed. An empty value gives 0, false and an empty list.
void TestAppSettings::typedConversion_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("asInt");
    QTest::addColumn<bool>("intOk");
    QTest::addColumn<bool>("asBool");
    QTest::addColumn<QStringList>("asList");
    QTest::newRow("decimal") << QByteArray("15000") << 15000 << true << false << QStringList{"15000"};
    QTest::newRow("hex") << QByteArray("0x10") << 16 << true << false << QStringList{"0x10"};
    QTest::newRow("true") << QByteArray("true") << 0 << false << true << QStringList{"true"};
    QTest::newRow("one") << QByteArray("1") << 1 << true << true << QStringList{"1"};
    QTest::newRow("list") << QByteArray("192.0.2.1, 192.0.2.2") << 0 << false << false
                          << QStringList{"192.0.2.1", "192.0.2.2"};
    QTest::newRow("empty") << QByteArray("") << 0 << false << false << QStringList{};
}

void TestAppSettings::typedConversion()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, asInt);
    QFETCH(bool, intOk);
    QFETCH(bool, asBool);
    QFETCH(QStringList, asList);
    // The defaults must name t/v, or the strict object would reject the override's key as unknown;
    // their value x is never read.
    const QString defaults = writeIni("[t]\nv=x\n");
    const QString path = writeIni("[t]\nv=" + raw + "\n");
    AppSettings s(defaults, path, true);
    QVERIFY2(s.isValid(), qPrintable(s.errorString()));
    // ok starts as the opposite of the expected flag, so the comparison below proves that
    // integer() wrote it rather than leaving it alone.
    bool ok = !intOk;
    QCOMPARE(s.integer(QStringLiteral("t/v"), &ok), asInt);
    QCOMPARE(ok, intOk);
    QCOMPARE(s.boolean(QStringLiteral("t/v")), asBool);
    QCOMPARE(s.stringList(QStringLiteral("t/v")), asList);
}

void TestAppSettings::missingOverrideFile()
{
    const QString missing = m_dir.filePath(QStringLiteral("does-not-exist.ini"));
    AppSettings s(QString::fromLatin1(AppSettings::kDefaultsResource), missing, false);
    QVERIFY(!s.isValid());
    QVERIFY2(s.errorString().contains(missing), qPrintable(s.errorString()));
}

void TestAppSettings::unknownKeyIsErrorWhenStrict()
{
    // hostsDr differs by one letter from platform/hostsDir in the defaults. Strict mode rejects
    // the file and names the key in its error; lenient mode accepts the file and lists the key.
    const QString path = writeIni("[platform]\nhostsDr=/x/\n");
    AppSettings strict(QString::fromLatin1(AppSettings::kDefaultsResource), path, true);
    QVERIFY(!strict.isValid());
    QVERIFY(strict.errorString().contains(QLatin1String("platform/hostsDr")));
    AppSettings lenient(QString::fromLatin1(AppSettings::kDefaultsResource), path, false);
    QVERIFY(lenient.isValid());
    QCOMPARE(lenient.unknownKeys(), QStringList{QStringLiteral("platform/hostsDr")});
}

void TestAppSettings::processInstanceHonoursEnvironment()
{
    const QString path = writeIni("[nodeDb]\npassword=another-value-15\n");
    // initialize() takes the override path from this variable and fills the shared instance. The
    // variable stays set for the rest of the process.
    qputenv(AppSettings::kEnvVar, path.toLocal8Bit());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    QCOMPARE(AppSettings::instance().string(QStringLiteral("nodeDb/password")), QStringLiteral("another-value-15"));
}

QTEST_APPLESS_MAIN(TestAppSettings)
#include "tst_appsettings.moc"
