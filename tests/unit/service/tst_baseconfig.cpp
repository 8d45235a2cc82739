/*
 * Tests BaseConfig's static parsing helpers without a service, then
 * ProgramService::applyBaseConfig end to end. The end-to-end tests check the emitted signals, the
 * in-memory state and the rows written to the profile's SQLite file. A TempProfile made once in
 * initTestCase carries the image key and is wiped by init before every test, so each service test
 * starts from the seeded database. start() builds a fresh service whose command runner answers its
 * route query. domainRows and pictureRow read the same file through their own named connection and
 * decipher the stored text for comparison.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/baseconfig.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/tempprofile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlQuery>

// The base configuration: how a reply is read (update offer, domains,
// picture, addresses, block notice, PAC version) and what the service keeps
// of it. Enciphered fields are made with the openssl program, independently
// of the client's own AES.
class TestBaseConfig : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void fields_data();
    void fields();
    void backendReply_data();
    void backendReply();
    void padding_data();
    void padding();
    void domains_data();
    void domains();
    void pictureUrl();

    void appliedAndStored();
    void domainTableKept_data();
    void domainTableKept();
    void failedStoreChangesNothing();
    void invalidReplyChangesNothing();

private:
    // With pad false, openssl gets -nopad and enciphers the bytes exactly as given, so tests can
    // hand the decipher path bad padding.
    static QString seal(const QByteArray &plain, bool pad = true);
    std::unique_ptr<ProgramService> start();
    QMap<int, QString> domainRows();
    QString pictureRow();

    std::unique_ptr<TempProfile> m_profile;
    // Shared by every service made in start(), which clears its recorded calls and replies first.
    RecordingRunner m_runner;
};

namespace {

// Sixteen bytes, the AES-128 key length; seal uses it as both key and IV, and initTestCase writes
// it into the profile.
const QByteArray kImageKey = "1234567890123456";

QByteArray reply(const QJsonObject &data, int code = 0)
{
    // Wraps data in the reply envelope; a nonzero code turns it into an error reply, which parse
    // and applyBaseConfig reject.
    return QJsonDocument(QJsonObject{{"errorCode", code}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact);
}

} // namespace

// AES-128-CBC by the openssl program, key and vector both the image key.
QString TestBaseConfig::seal(const QByteArray &plain, bool pad)
{
    QProcess openssl;
    // -nosalt leaves out the salt header, so the output is bare ciphertext, and -A keeps the
    // base64 output on one line.
    QStringList args{"enc", "-aes-128-cbc", "-K", kImageKey.toHex(), "-iv", kImageKey.toHex(), "-nosalt", "-base64", "-A"};
    if (!pad)
        args << "-nopad";
    openssl.start("openssl", args);
    openssl.write(plain);
    openssl.closeWriteChannel();
    // Aborts the whole run, since every enciphered row depends on openssl working.
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        qFatal("openssl enc failed: %s", openssl.readAllStandardError().constData());
    // Trimmed to drop the trailing newline openssl prints.
    return QString::fromLatin1(openssl.readAllStandardOutput().trimmed());
}

void TestBaseConfig::initTestCase()
{
    m_profile = std::make_unique<TempProfile>("[client]\nimageKey=" + kImageKey + "\n");
    QVERIFY(m_profile->isValid());
    QString error;
    // Settings are initialized only once the temporary profile is in place.
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
}

void TestBaseConfig::cleanupTestCase()
{
    m_profile.reset();
}

void TestBaseConfig::init()
{
    // Restores the profile before each test, so database writes from one test do not reach the
    // next.
    m_profile->wipe();
}

void TestBaseConfig::fields_data()
{
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<bool>("offer");
    QTest::addColumn<int>("versionInt");
    QTest::addColumn<bool>("charge");

    // version_int 13 against 12 in the next row: only a higher number is offered as an update, and
    // an equal one is not.
    const QJsonObject full{{"version_int", 13}, {"version", "1.0.8"}, {"force", 1}, {"version_info", "notes"},
                           {"version_hash", "abc123"}, {"pc_addr", "http://dl.test/v.zip"}, {"charge", "1"}};
    QTest::newRow("newer version") << full << true << 13 << true;
    QJsonObject same = full;
    same["version_int"] = 12;
    QTest::newRow("own version") << same << false << 12 << true;
    QJsonObject text = full;
    text["version_int"] = "13";
    QTest::newRow("version as text") << text << true << 13 << true;
    QJsonObject junk = full;
    // Text that is not a number reads as 0, and no update is offered.
    junk["version_int"] = "thirteen";
    QTest::newRow("version not a number") << junk << false << 0 << true;
    // charge is true only for the text "1"; "true", "01", the number 1 and "" all read as false.
    for (const QJsonValue &c : {QJsonValue("true"), QJsonValue("01"), QJsonValue(1), QJsonValue("")}) {
        QJsonObject o = same;
        o["charge"] = c;
        // Each row name is built from the JSON of its value, so "01" and 1 give distinct names.
        QTest::newRow(qPrintable("charge " + QJsonDocument(QJsonArray{c}).toJson(QJsonDocument::Compact)))
            << o << false << 12 << false;
    }
}

void TestBaseConfig::fields()
{
    QFETCH(QJsonObject, data);
    QFETCH(bool, offer);
    QFETCH(int, versionInt);
    QFETCH(bool, charge);

    // The same fixed fields are added to every row, so they are checked to be copied whatever the
    // version fields hold.
    QJsonObject all = data;
    all.insert("service_addr", "https://help.test/chat");
    all.insert("ann_group_addr", "https://group.test");
    all.insert("tutorials_addr", "https://help.test/");
    all.insert("guide_addr", "https://guide.test");
    all.insert("short_url", "https://s.test/x");
    all.insert("code_addr", "https://code.test");
    all.insert("chinese_block", 1);
    all.insert("chinese_tip", QStringLiteral("本地区暂停服务"));
    all.insert("pac_version", "7");
    BaseConfig c;
    QVERIFY(BaseConfig::parse(reply(all), kImageKey, &c));
    QCOMPARE(c.versionInt, versionInt);
    QCOMPARE(c.offersUpdate(), offer);
    QCOMPARE(c.charge, charge);
    QCOMPARE(c.version, data.value("version").toString());
    QCOMPARE(c.force, data.value("force").toInt() != 0);
    QCOMPARE(c.versionInfo, data.value("version_info").toString());
    QCOMPARE(c.versionHash, data.value("version_hash").toString());
    QCOMPARE(c.pcAddr, data.value("pc_addr").toString());
    QCOMPARE(c.serviceAddr, QStringLiteral("https://help.test/chat"));
    QCOMPARE(c.annGroupAddr, QStringLiteral("https://group.test"));
    QCOMPARE(c.tutorialsAddr, QStringLiteral("https://help.test/"));
    QCOMPARE(c.guideAddr, QStringLiteral("https://guide.test"));
    QCOMPARE(c.shortUrl, QStringLiteral("https://s.test/x"));
    QCOMPARE(c.codeAddr, QStringLiteral("https://code.test"));
    QCOMPARE(c.chineseBlock, 1);
    QCOMPARE(c.chineseTip, QStringLiteral("本地区暂停服务"));
    QCOMPARE(c.pacVersion, QStringLiteral("7"));
}

void TestBaseConfig::backendReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("backend");
    QTest::addColumn<bool>("parsed");
    // isBackendReply needs a JSON object whose "data" is an object and whose errorCode is 0 or
    // absent; parse also needs data to be non-empty.
    QTest::newRow("envelope") << QByteArray(R"({"errorCode":0,"data":{"version":"1"}})") << true << true;
    QTest::newRow("no code") << QByteArray(R"({"data":{"version":"1"}})") << true << true;
    QTest::newRow("empty data") << QByteArray(R"({"errorCode":0,"data":{}})") << true << false;
    QTest::newRow("no data") << QByteArray(R"({"errorCode":0})") << false << false;
    QTest::newRow("data not object") << QByteArray(R"({"errorCode":0,"data":[1]})") << false << false;
    QTest::newRow("error code") << QByteArray(R"({"errorCode":500,"msg":"x","data":{"a":1}})") << false << false;
    // A null errorCode counts as an error, unlike a missing one.
    QTest::newRow("null code") << QByteArray(R"({"errorCode":null,"data":{"a":1}})") << false << false;
    QTest::newRow("captive portal") << QByteArray("<html><body>Sign in to the hotel network</body></html>") << false
                                    << false;
    QTest::newRow("empty") << QByteArray() << false << false;
    QTest::newRow("array") << QByteArray("[{\"errorCode\":0}]") << false << false;
}

void TestBaseConfig::backendReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, backend);
    QFETCH(bool, parsed);
    QCOMPARE(BaseConfig::isBackendReply(body), backend);
    BaseConfig c;
    c.version = QStringLiteral("untouched");
    // A failed parse leaves the target untouched, which the "untouched" version proves.
    QCOMPARE(BaseConfig::parse(body, kImageKey, &c), parsed);
    if (!parsed)
        QCOMPARE(c.version, QStringLiteral("untouched"));
}

// Every padding length the rule allows, and paddings it does not.
void TestBaseConfig::padding_data()
{
    QTest::addColumn<QByteArray>("padded");
    QTest::addColumn<QByteArray>("plain");
    // Thirty-two bytes, exactly two AES blocks.
    const QByteArray text = "api.example-one.test,b.test/abcd"; // two blocks
    for (int n = 1; n <= 16; ++n) {
        // For pad n the plain text keeps the first 32 − n bytes, so adding n bytes of value n
        // always makes 32 bytes; for example, n = 5 keeps 27 bytes and then five 0x05.
        const QByteArray plain = text.left((32 - n) % 32);
        QTest::newRow(qPrintable(QStringLiteral("pad %1").arg(n))) << plain + QByteArray(n, char(n)) << plain;
    }
    // Invalid paddings: 0 and 17 are outside 1 to 16, "mixed pad" ends in 3 but its last three
    // bytes are not all 3, and 17 bytes is not whole blocks. Each is expected to give an empty
    // result.
    QTest::newRow("last byte 0") << QByteArray(15, 'a') + QByteArray(1, '\0') << QByteArray();
    QTest::newRow("last byte 17") << QByteArray(15, 'a') + QByteArray(1, char(17)) << QByteArray();
    QTest::newRow("mixed pad") << QByteArray(13, 'a') + QByteArray("\x02\x03\x03", 3) << QByteArray();
    QTest::newRow("not whole blocks") << QByteArray(14, 'a') + QByteArray(2, char(2)) + QByteArray(1, '\1')
                                      << QByteArray();
}

void TestBaseConfig::padding()
{
    QFETCH(QByteArray, padded);
    QFETCH(QByteArray, plain);
    // removePkcs7 returns an empty array for any invalid padding, not the input.
    QCOMPARE(BaseConfig::removePkcs7(padded), plain);
    // the same through the cipher: openssl enciphers the padded bytes as given
    if (padded.size() % 16 == 0)
        QCOMPARE(BaseConfig::decipher(seal(padded, false), kImageKey), plain);
}

void TestBaseConfig::domains_data()
{
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QStringList>("hosts");
    // hostsOf removes scheme and port, keeps the first of any repeated host in list order, and
    // skips empty or invalid pieces.
    QTest::newRow("plain and scheme forms")
        << QByteArray("api-one.example.test,https://api-two.example.test:8443") << QStringList{"api-one.example.test", "api-two.example.test"};
    QTest::newRow("host listed twice") << QByteArray("a.test,http://a.test,b.test") << QStringList{"a.test", "b.test"};
    QTest::newRow("host and port") << QByteArray("a.test:443") << QStringList{"a.test"};
    QTest::newRow("empty pieces") << QByteArray(",a.test,,") << QStringList{"a.test"};
    QTest::newRow("address") << QByteArray("http://192.0.2.5:80") << QStringList{"192.0.2.5"};
    QTest::newRow("nothing valid") << QByteArray("bad host,-x.test,a..b, ,http://") << QStringList{};
}

void TestBaseConfig::domains()
{
    QFETCH(QByteArray, list);
    QFETCH(QStringList, hosts);
    QCOMPARE(BaseConfig::hostsOf(QString::fromUtf8(list)), hosts);
    BaseConfig c;
    // parse deciphers available_domains and must produce the same list as hostsOf on the plain
    // text.
    QVERIFY(BaseConfig::parse(reply({{"available_domains", seal(list)}}), kImageKey, &c));
    QCOMPARE(c.domains, hosts);
}

void TestBaseConfig::pictureUrl()
{
    BaseConfig c;
    // the whole URL survives, also after its ".png"
    QVERIFY(BaseConfig::parse(reply({{"available_image", seal("http://pic.test/a/logo.png?v=2")}}), kImageKey, &c));
    QCOMPARE(c.pictureUrl, QStringLiteral("http://pic.test/a/logo.png?v=2"));
    // another key: nothing usable
    QVERIFY(BaseConfig::parse(reply({{"available_image", seal("http://pic.test/logo.png")}}), "6543210987654321", &c));
    QVERIFY(c.pictureUrl.isEmpty());
    // Text that is not base64 also leaves the picture empty without failing the reply.
    QVERIFY(BaseConfig::parse(reply({{"available_image", "not base64 !"}}), kImageKey, &c));
    QVERIFY(c.pictureUrl.isEmpty());
}

std::unique_ptr<ProgramService> TestBaseConfig::start()
{
    m_runner.clear();
    // Gives the route query run by the service an empty JSON list as its successful output.
    m_runner.respond(QStringLiteral("ip -j -4 route show table main"), RecordingRunner::success("[]"));
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    // The service holds m_runner by pointer; as a member, it outlives the service that each test
    // owns locally.
    return std::make_unique<ProgramService>(system);
}

QMap<int, QString> TestBaseConfig::domainRows()
{
    QMap<int, QString> rows;
    // Stored domains are enciphered with the key named by the client/nodeDbCipherKey setting, and
    // decryptText gives back the plain host.
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    {
        // The inner scope destroys this handle before removeDatabase, so the named connection is
        // no longer in use when it is removed.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        // The same file the service writes inside the profile's work directory.
        db.setDatabaseName(m_profile->workDir() + "/dat/runtime1.0.7.dat");
        if (db.open()) {
            QSqlQuery q("select id, domain from t_domain", db);
            while (q.next())
                rows.insert(q.value(0).toInt(), cipher.decryptText(q.value(1).toString()));
        }
    }
    QSqlDatabase::removeDatabase("check");
    return rows;
}

QString TestBaseConfig::pictureRow()
{
    QString picture;
    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(m_profile->workDir() + "/dat/runtime1.0.7.dat");
        if (db.open()) {
            // The picture URL is kept in row id 1 of t_picurl, in its domain column.
            QSqlQuery q("select domain from t_picurl where id=1", db);
            if (q.next())
                picture = cipher.decryptText(q.value(0).toString());
        }
    }
    QSqlDatabase::removeDatabase("check");
    return picture;
}

void TestBaseConfig::appliedAndStored()
{
    auto service = start();
    // Spies are attached before applying, so every emission from the call is counted.
    QSignalSpy upgrade(service.get(), &ProgramService::upGradeVersion);
    QSignalSpy finished(service.get(), &ProgramService::initializateFinished);
    QSignalSpy boot(service.get(), &ProgramService::onBootFinished);

    service->applyBaseConfig(reply({{"version_int", 14}, {"version", "1.1.0"}, {"force", 0},
                                    {"version_info", "notes"}, {"version_hash", "h"}, {"pc_addr", "http://dl.test/x.zip"},
                                    {"available_domains", seal("one.test,https://two.test:443,one.test")},
                                    {"available_image", seal("http://pic.test/logo.png")},
                                    {"tutorials_addr", "https://help.test/"}, {"chinese_block", 1},
                                    {"chinese_tip", "blocked here"}, {"service_addr", "https://cs.test"}}));
    QCOMPARE(upgrade.count(), 1);
    // Arguments are force, notes, download address, version and hash; force 0 gives false, and 14
    // is above the client's own version, so the update is offered.
    QCOMPARE(upgrade.at(0), (QVariantList{false, "notes", "http://dl.test/x.zip", "1.1.0", "h"}));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(boot.count(), 0); // not booting

    const QMap<int, QString> expected{{1, "one.test"}, {2, "two.test"}};
    QCOMPARE(service->domainMap(), expected);
    QCOMPARE(domainRows(), expected);
    QCOMPARE(pictureRow(), QStringLiteral("http://pic.test/logo.png"));
    // helpUrl comes from tutorials_addr.
    QCOMPARE(service->helpUrl(), QStringLiteral("https://help.test/"));
    QCOMPARE(service->baseConfig().chineseBlock, 1);
    QCOMPARE(service->baseConfig().chineseTip, QStringLiteral("blocked here"));
    QCOMPARE(service->baseConfig().serviceAddr, QStringLiteral("https://cs.test"));

    // the next reply replaces the whole list
    service->applyBaseConfig(reply({{"available_domains", seal("three.test")}}));
    // The second reply has no version fields, so no new update signal is sent, but finished fires
    // again; the old list is replaced and ids restart at 1.
    QCOMPARE(service->domainMap(), (QMap<int, QString>{{1, "three.test"}}));
    QCOMPARE(domainRows(), (QMap<int, QString>{{1, "three.test"}}));
    QCOMPARE(upgrade.count(), 1);
    QCOMPARE(finished.count(), 2);
}

// A list with no valid host, or none at all, keeps the domains in use.
void TestBaseConfig::domainTableKept_data()
{
    QTest::addColumn<QJsonValue>("field");
    // Missing, empty, hostless, badly padded or non-base64 lists all keep the stored domains,
    // while the reply still counts as applied.
    QTest::newRow("missing") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("empty text") << QJsonValue("");
    QTest::newRow("no valid host") << QJsonValue(seal("bad host,,-x"));
    // Fifteen 'a' bytes and a zero last byte, enciphered without padding, so deciphering finds an
    // invalid pad.
    QTest::newRow("bad padding") << QJsonValue(seal(QByteArray(15, 'a') + '\0', false));
    QTest::newRow("not base64") << QJsonValue("%%%");
}

void TestBaseConfig::domainTableKept()
{
    QFETCH(QJsonValue, field);
    auto service = start();
    // Stores a known list first, so that keeping it can be seen afterwards.
    service->applyBaseConfig(reply({{"available_domains", seal("kept.test")}}));
    QCOMPARE(domainRows(), (QMap<int, QString>{{1, "kept.test"}}));

    QSignalSpy finished(service.get(), &ProgramService::initializateFinished);
    QJsonObject data{{"version", "1"}};
    if (!field.isUndefined())
        data.insert("available_domains", field);
    service->applyBaseConfig(reply(data));
    QCOMPARE(finished.count(), 1);
    QCOMPARE(domainRows(), (QMap<int, QString>{{1, "kept.test"}}));
    QCOMPARE(service->domainMap(), (QMap<int, QString>{{1, "kept.test"}}));
}

// The configuration is stored in one transaction: when the domain table
// cannot be written, the picture URL is not stored either.
void TestBaseConfig::failedStoreChangesNothing()
{
    auto service = start();
    const QString before = pictureRow();
    {
        // A separate "break" connection adds the trigger; its scope ends before removeDatabase.
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "break");
        db.setDatabaseName(m_profile->workDir() + "/dat/runtime1.0.7.dat");
        QVERIFY(db.open());
        QSqlQuery q(db);
        // every write to t_domain fails from now on
        QVERIFY(q.exec("create trigger refuse before insert on t_domain begin select raise(abort, 'refused'); end"));
    }
    QSqlDatabase::removeDatabase("break");
    const QMap<int, QString> domains = domainRows();
    QVERIFY(!domains.isEmpty()); // the seed's

    service->applyBaseConfig(reply({{"available_domains", seal("new.test")},
                                    {"available_image", seal("http://pic.test/new.png")}}));
    // Neither the picture row nor the domain rows change, and the service's map does not take up
    // the new host.
    QCOMPARE(pictureRow(), before);
    QCOMPARE(domainRows(), domains);
    QVERIFY(!service->domainMap().values().contains("new.test"));
}

void TestBaseConfig::invalidReplyChangesNothing()
{
    auto service = start();
    QSignalSpy upgrade(service.get(), &ProgramService::upGradeVersion);
    QSignalSpy finished(service.get(), &ProgramService::initializateFinished);
    const QMap<int, QString> domains = domainRows();
    const QString help = service->helpUrl();
    // Three rejected bodies: error code 500 with a plausible payload, an HTML page, and an
    // envelope without data. None may emit a signal or change the stored domains or the help URL.
    for (const QByteArray &body : {reply({{"version_int", 99}, {"available_domains", seal("x.test")}}, 500),
                                   QByteArray("<html>portal</html>"), QByteArray(R"({"errorCode":0})")}) {
        service->applyBaseConfig(body);
    }
    QCOMPARE(upgrade.count(), 0);
    QCOMPARE(finished.count(), 0);
    QCOMPARE(domainRows(), domains);
    QCOMPARE(service->helpUrl(), help);
}

QTEST_GUILESS_MAIN(TestBaseConfig)
#include "tst_baseconfig.moc"
