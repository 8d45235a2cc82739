/*
 * Checks the resources the program carries. The helper executables must equal, byte for byte, the
 * programs built in the folder named by VEXALO_BUILD_DIR. The seed database must be a whole SQLite
 * file, stored compressed, whose schema and content match fixed expectations. Each picture the
 * window names must decode at its size with visible pixels, and the window's style file must hold
 * its colours. initTestCase registers the resources and copies the seed database to a temporary
 * folder, because the schema and content checks run the external sqlite3 program on that copy
 * through sqlite(). Each data-driven test pairs a _data function that adds rows with a body that
 * fetches one row per run.
 */
#include <QtTest>

#include "assets/resourcebundle.h"

#include <QImageReader>
#include <QProcess>

// The resource bundle: the carried helpers are this tree's programs, the
// seed database is an ordinary SQLite file with the node database's schema,
// and every picture the window names is there and draws.
class TestResourceBundle : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void helpersAreThisTreesPrograms_data();
    void helpersAreThisTreesPrograms();
    void seedDatabase();
    void seedDatabaseSchema();
    void seedDatabaseContent_data();
    void seedDatabaseContent();
    void pictures_data();
    void pictures();
    void windowFiles();

private:
    // Runs one statement on the copied seed database with the sqlite3 command-line tool and
    // returns the trimmed output; on a timeout or a nonzero exit it returns an error text with
    // stderr instead, which then fails the caller's comparison and shows why.
    QString sqlite(const QString &sql);
    // Holds the seed copy; a QTemporaryDir removes its folder when it is destroyed.
    QTemporaryDir m_dir;
    QString m_seed;
};

namespace {
// Gives an empty array when the file cannot be opened, so a missing file fails the checks that
// look at its start or compare its bytes.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
} // namespace

void TestResourceBundle::initTestCase()
{
    // Has to come before any resource path is opened, both here and in every test below.
    initResourceBundle();
    QVERIFY(m_dir.isValid());
    m_seed = m_dir.filePath(QStringLiteral("node.db"));
    QVERIFY(QFile::copy(QStringLiteral(":/assets/node.db"), m_seed));
}

void TestResourceBundle::helpersAreThisTreesPrograms_data()
{
    QTest::addColumn<QString>("carried");
    QTest::addColumn<QString>("built");
    // carried is the name under :/assets/, built is the path under the build folder.
    QTest::newRow("relay") << "vexaloserver.exe" << "server/vexaloserver";
    QTest::newRow("bridge") << "tunweave.exe" << "bridge/tunweave";
    QTest::newRow("replacer") << "sidetool.exe" << "sidetool/sidetool";
}

void TestResourceBundle::helpersAreThisTreesPrograms()
{
    QFETCH(QString, carried);
    QFETCH(QString, built);
    const QByteArray program = readAll(qEnvironmentVariable("VEXALO_BUILD_DIR") + QLatin1Char('/') + built);
    // The ELF magic proves the built file exists and is an executable. An unset VEXALO_BUILD_DIR
    // gives an unreadable path and an empty array, so the test fails here.
    QVERIFY(program.startsWith("\x7f" "ELF"));
    QVERIFY(readAll(QStringLiteral(":/assets/") + carried) == program);
}

// Stored compressed, read whole: its size is the database's own.
void TestResourceBundle::seedDatabase()
{
    const QByteArray seed = readAll(QStringLiteral(":/assets/node.db"));
    // Every SQLite database begins with this 16-byte header text, terminating zero included.
    QVERIFY(seed.startsWith(QByteArray("SQLite format 3\0", 16)));
    // The size the resource system reports must match the bytes actually read, so the read
    // returned the whole database.
    QCOMPARE(QFileInfo(QStringLiteral(":/assets/node.db")).size(), qint64(seed.size()));
    // Header bytes 16 and 17 hold the page size, big-endian; for example 0x10 then 0x00 gives
    // 4096.
    const int pageSize = (quint8(seed.at(16)) << 8) | quint8(seed.at(17));
    // A database file is a whole number of pages, so a cut-off copy would leave a remainder.
    QCOMPARE(seed.size() % pageSize, 0);
    QVERIFY(QResource(QStringLiteral(":/assets/node.db")).compressionAlgorithm() != QResource::NoCompression);
}

QString TestResourceBundle::sqlite(const QString &sql)
{
    QProcess p;
    // -bail stops at the first error, so a bad statement ends with a nonzero exit code.
    p.start(QStringLiteral("sqlite3"), {QStringLiteral("-bail"), m_seed, sql});
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QStringLiteral("sqlite3 failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

void TestResourceBundle::seedDatabaseSchema()
{
    // integrity_check prints the single word ok for a sound file.
    QCOMPARE(sqlite(QStringLiteral("pragma integrity_check")), QStringLiteral("ok"));
    const QStringList expected{
        "t_country|id|int|1|1", "t_country|country|char(64)|1|0", "t_country|country_zh|char(64)|1|0",
        "t_country|sort|int|0|0", "t_country|icon|text|0|0",
        "t_node|id|int|1|0", "t_node|nums|int|1|0", "t_node|name|char(128)|1|0", "t_node|msg|char(512)|0|0",
        "t_node|ping|int|0|0", "t_node|country_id|int|1|0", "t_node|info|text|0|0",
        "t_node|country_sort|int|0|0", "t_node|sort|int|0|0", "t_node|iscollected|int|0|0",
        "t_node|name_en|char(128)|0|0", "t_node|info_en|text|0|0", "t_node|only_recharge_show|int|0|0",
        "t_ts|id|int|1|1", "t_ts|timestamp|long|1|0",
        "t_domain|id|integer|0|1", "t_domain|domain|char(256)|1|0",
        "t_picurl|id|integer|0|1", "t_picurl|domain|char(256)|1|0",
        "t_ip|id|integer|0|1", "t_ip|ip|char(256)|1|0",
        "t_dns|id|integer|0|1", "t_dns|ip|char(256)|1|0"};
    // Each output row is table|name|type|notnull|pk, with the type lowercased so the declared case
    // does not matter; the tables are appended in the order listed, matching the expected list.
    QString columns;
    for (const char *table : {"t_country", "t_node", "t_ts", "t_domain", "t_picurl", "t_ip", "t_dns"})
        columns += sqlite(QStringLiteral("select '%1', name, lower(type), \"notnull\", pk from pragma_table_info('%1')")
                              .arg(QLatin1String(table)))
                   + QLatin1Char('\n');
    // trimmed drops the final newline, so split leaves no empty last entry; the comparison also
    // fixes the column order within each table.
    QCOMPARE(columns.trimmed().split(QLatin1Char('\n')), expected);
    // These four tables must be declared with AUTOINCREMENT, the keyword that makes SQLite keep
    // rows in sqlite_sequence, which the sequences row below checks.
    for (const char *table : {"t_domain", "t_picurl", "t_ip", "t_dns"})
        QVERIFY(sqlite(QStringLiteral("select sql from sqlite_master where name='%1'").arg(QLatin1String(table)))
                    .contains(QLatin1String("autoincrement")));
}

void TestResourceBundle::seedDatabaseContent_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("expected");
    // Pins each country id together with its sort value; several countries may share a sort value.
    QTest::newRow("country groups") << "select group_concat(id || ':' || sort, ',') from t_country"
                                    << "10:1,1:2,2:3,3:4,4:4,8:4,5:5,6:6,7:7";
    QTest::newRow("a few dozen nodes") << "select count(*) >= 24 and count(*) <= 60 from t_node" << "1";
    QTest::newRow("every country has nodes")
        << "select count(*) from t_country c where not exists (select 1 from t_node n where n.country_id = c.id)"
        << "0";
    QTest::newRow("node ids unique") << "select count(distinct id) = count(*) from t_node" << "1";
    QTest::newRow("node defaults") << "select count(*) from t_node where nums <> 0 or ping <> 136 or iscollected <> 0"
                                   << "0";
    // A row passes only if msg has no dot and begins with the two letters given.
    QTest::newRow("node addresses enciphered")
        << "select count(*) from t_node where msg like '%.%' or msg not like 'Aw%'" << "0";
    QTest::newRow("time stamp") << "select id || '|' || timestamp from t_ts" << "1|1706339008";
    // The three counts are joined as text, so 110 means 1, 1 and 0 rows.
    QTest::newRow("domains") << "select (select count(*) from t_domain) || (select count(*) from t_picurl) || "
                                "(select count(*) from t_ip)"
                             << "110";
    QTest::newRow("DNS servers") << "select group_concat(id || '=' || ip, ',') from t_dns"
                                 << "0=223.5.5.5,1=114.114.114.114,2=8.8.4.4,3=1.1.1.1";
    // sqlite_sequence keeps the highest id handed out per AUTOINCREMENT table; t_ip is absent
    // because it never held a row.
    QTest::newRow("sequences") << "select group_concat(name || '=' || seq, ',') from sqlite_sequence"
                               << "t_domain=0,t_picurl=1,t_dns=3";
}

void TestResourceBundle::seedDatabaseContent()
{
    QFETCH(QString, sql);
    QFETCH(QString, expected);
    QCOMPARE(sqlite(sql), expected);
}

void TestResourceBundle::pictures_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QSize>("size");
    // Sizes are width by height in pixels.
    const QList<QPair<const char *, QSize>> pictures{
        {"logo1.png", {96, 96}}, {"loading.gif", {32, 32}}, {"unNet.png", {64, 64}},
        {"browserTip.png", {64, 64}}, {"narrow.png", {16, 16}}, {"shut.png", {16, 16}},
        {"setting/shut.png", {16, 16}}, {"upgrade/close11.png", {22, 22}},
        {"node/choice.png", {16, 16}}, {"node/dropdown.png", {16, 16}}, {"node/exemption.png", {40, 16}},
        {"node/vip.png", {32, 16}}, {"node/svip.png", {40, 16}}, {"node/ssvip.png", {48, 16}},
        {"node/xinhao.png", {16, 16}}, {"node/xinhao1.png", {16, 16}}, {"node/xinhao2.png", {16, 16}},
        {"node/xinhao3.png", {16, 16}}, {"page/arrow14.png", {14, 14}}, {"page/choice.png", {16, 16}},
        {"page/choice1.png", {16, 16}}, {"page/choice2.png", {16, 16}}, {"page/unchecked.png", {16, 16}},
        {"pay/close.png", {16, 16}}, {"pay/cn.png", {16, 16}}, {"pay/film.png", {32, 32}},
        {"pay/open.png", {16, 16}}, {"pay/preferred.png", {32, 32}}, {"pay/select.png", {20, 20}},
        {"pay/vip.png", {48, 48}}, {"pay/vip12.png", {48, 48}}, {"pay/svip.png", {48, 48}},
        {"pay/svip12.png", {48, 48}}, {"pay/ssvip.png", {48, 48}}, {"pay/ssvip12.png", {48, 48}},
        {"pay/xinren11.png", {36, 16}}, {"pay/xuan.png", {16, 16}}};
    // The picture's name doubles as the row's tag.
    for (const auto &p : pictures)
        QTest::newRow(p.first) << QString::fromLatin1(p.first) << p.second;
}

// Each picture reads as an image of its size with something drawn in it.
void TestResourceBundle::pictures()
{
    QFETCH(QString, name);
    QFETCH(QSize, size);
    QImageReader reader(QStringLiteral(":/qml/image/") + name);
    const QImage image = reader.read();
    QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
    QCOMPARE(image.size(), size);
    int drawn = 0;
    // Converting to ARGB32 gives every format a real alpha channel, so palette and opaque images
    // are counted the same way.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // A pixel counts as drawn when it is not fully transparent.
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            drawn += qAlpha(argb.pixel(x, y)) > 0;
    // At least half a row's width of drawn pixels: for a 16x16 picture that is 8 of 256.
    QVERIFY2(drawn >= size.width() / 2, qPrintable(QString::number(drawn)));
    // A fresh reader counts the frames from the start of the file; more than one frame means the
    // GIF is animated.
    if (name.endsWith(QLatin1String(".gif")))
        QVERIFY(QImageReader(QStringLiteral(":/qml/image/") + name).imageCount() > 1);
}

void TestResourceBundle::windowFiles()
{
    // the start picture is carried empty, as the window expects
    QVERIFY(QFileInfo::exists(QStringLiteral(":/qml/image/boot.png")));
    QCOMPARE(QFileInfo(QStringLiteral(":/qml/image/boot.png")).size(), qint64(0));
    // QSettings reads the resource as an INI file, so a group and a key are addressed together as
    // Material/Primary.
    QSettings conf(QStringLiteral(":/qtquickcontrols2.conf"), QSettings::IniFormat);
    QCOMPARE(conf.value(QStringLiteral("Material/Primary")).toString(), QStringLiteral("#00D2FF"));
    QCOMPARE(conf.value(QStringLiteral("Material/Accent")).toString(), QStringLiteral("#FFFFFF"));
}

// An application object without a GUI is enough, because the images decode through QImageReader
// and nothing is shown.
QTEST_GUILESS_MAIN(TestResourceBundle)
#include "tst_resourcebundle.moc"
