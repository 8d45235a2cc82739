/*
 * Tests how ProgramService::nodeModifyNodeDataConfig applies a backend change set to the node
 * database file and to the model. It ends each step by emitting updatePingValueFinished. Each case
 * loads the seed, hands over a reply through apply and waits for that one signal. It then compares
 * model and file through describe's one-line texts and checks the time stamp held in memory and in
 * t_ts. A change set only applies when its time stamp is newer than the stored one and the reply's
 * errorCode is 0. errorCode 1002 emits forceLogout instead. logoutWhileWorking holds the file's
 * write lock with a second NodeDatabase, so a logout lands while the worker waits.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/nodedatabase.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/nodehashes.h"
#include "support/service/sqliteshell.h"
#include "support/service/tempprofile.h"

#include <QJsonArray>
#include <QJsonDocument>

// The node synchronisation on the installed seed: a change set from the
// backend goes to the node database in one change set and to the model
// under its lock, from a worker on the thread pool. Node hashes are made
// with openssl; the file is read back with Debian's sqlite3 program.
//
// Seed nodes used here: 5 and 6 are "美国 01/02" in country 1, 11 is
// "香港 01" in country 2; country 7 holds nodes 36 to 38.
class TestNodeSync : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void synchronise_data();
    void synchronise();
    void timestampKeptAcrossStarts();
    void manyChanges();
    void logoutWhileWorking();

private:
    // Path of the live service's file, so it is only valid while m_service exists.
    QString db() const { return m_service->paths().nodeDbPath; }
    void fixture(const QString &sql);
    // Hands a reply to the worker as the window's dispatch does and waits
    // for the end of the step.
    bool apply(const QByteArray &reply);
    // "m:<cid>", "m:<cid>/<nid>", "db:<nid>", "db:c<cid>": what the model
    // or the file holds there, as one text.
    QString describe(const QString &key);
    // Reads t_ts row 1 straight from the file; -1 means the row is missing. JSON gives numbers as
    // double, hence the conversion.
    qint64 storedTimestamp() const;

    std::unique_ptr<TempProfile> m_profile;
    // Declared before m_service, so it outlives each service that holds a pointer to it.
    RecordingRunner m_runner;
    std::unique_ptr<ProgramService> m_service;
    // Keyed from the setting the service uses, so describe can decipher the msg column.
    StringCipher m_cipher;
};

namespace {

// Session token handed to setSessionIdentity in init, together with user id 4711.
const QString kToken = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
// The time stamp the installed seed holds in t_ts; a reply that carries this same value is not
// applied.
constexpr qint64 kSeedTimestamp = 1706339008;
// Later than the seed's time stamp, so a change set carrying it is applied and becomes the new
// stored value.
constexpr qint64 kNext = 1706340000;

// Builds one create_nodes entry in the backend's form; extra is inserted after the defaults, so
// its keys replace them.
QJsonObject node(int id, int countryId, const QString &name, const QByteArray &address, int grade,
                 const QJsonObject &extra = QJsonObject())
{
    // The default country_zh "国家" and country_sort 8 are what a country made from this node takes,
    // as in "m:42=国家|8|".
    QJsonObject o{{"id", id},
                  {"country_id", countryId},
                  {"name", name},
                  {"info", name + " 线路"},
                  {"name_en", "EN " + name},
                  {"info_en", "line of " + name},
                  {"hash", address.isEmpty() ? QString() : NodeHashes::make(address)},
                  {"node_class", grade},
                  {"country_zh", "国家"},
                  {"country_sort", 8},
                  {"sort", 3},
                  {"only_recharge_show", 1}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        o.insert(it.key(), it.value());
    return o;
}

// The time stamp is a QJsonValue, so the cases can send it as a number or as text.
QByteArray changes(const QJsonValue &timestamp, const QJsonArray &createNodes, const QJsonArray &deleteNodes = {},
                   const QJsonArray &createCountries = {}, const QJsonArray &deleteCountries = {})
{
    const QJsonObject data{
        {"timestamp", timestamp},
        {"nodes", QJsonObject{{"delete_nodes", deleteNodes}, {"create_nodes", createNodes}}},
        {"countrys", QJsonObject{{"delete_countrys", deleteCountries}, {"create_countrys", createCountries}}}};
    // Compact output writes "errorCode":0 without a blank, which the error-500 case relies on when
    // it replaces that text.
    return QJsonDocument(QJsonObject{{"errorCode", 0}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact);
}

} // namespace

void TestNodeSync::initTestCase()
{
    // The profile is made with NodeHashes' settings, the same ones node() uses to make its hashes.
    m_profile = std::make_unique<TempProfile>(NodeHashes::settings());
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    m_cipher.setKey(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    // Checks that the hash maker works at all; an empty hash would leave every created node
    // without an address.
    QVERIFY(!NodeHashes::make("192.0.2.1:443").isEmpty());
}

void TestNodeSync::init()
{
    m_profile->wipe();
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    // the chain's next step is not part of this test: nothing is sent
    disconnect(m_service.get(), &ProgramService::updatePingValueFinished, m_service.get(),
               &ProgramService::getDynamicNodeData);
    // Chinese names on, matching the Chinese texts in the expected descriptions.
    m_service->setChineseNames(true);
    m_service->setSessionIdentity(4711, kToken);
}

void TestNodeSync::cleanup()
{
    m_service.reset();
}

void TestNodeSync::fixture(const QString &sql)
{
    QString error;
    QVERIFY2(SqliteShell::exec(db(), sql, &error), qPrintable(error));
}

bool TestNodeSync::apply(const QByteArray &reply)
{
    // The spy exists before the call, so the signal is caught however soon the worker hands the
    // result back.
    QSignalSpy done(m_service.get(), &ProgramService::updatePingValueFinished);
    m_service->nodeModifyNodeDataConfig(reply);
    // many changes take long under the sanitizers on a busy machine
    return QTest::qWaitFor([&] { return done.count() > 0; }, 300000) && done.count() == 1;
}

qint64 TestNodeSync::storedTimestamp() const
{
    const QJsonArray rows = SqliteShell::rows(db(), "select timestamp from t_ts where id=1");
    return rows.isEmpty() ? -1 : qint64(rows.first().toObject().value("timestamp").toDouble());
}

QString TestNodeSync::describe(const QString &key)
{
    // Model keys are read under the model lock, as the worker writes under it.
    if (key.startsWith("m:")) {
        QMutexLocker lock(&m_service->modelLock());
        const QStringList ids = key.mid(2).split('/');
        const Country *country = m_service->findCountry(ids.at(0).toInt());
        if (!country)
            return "absent";
        if (ids.size() == 1)
            return QStringLiteral("%1|%2|%3").arg(country->name).arg(country->sort).arg(country->icon);
        const Node *n = country->findNode(ids.at(1).toInt());
        if (!n)
            return "absent";
        return QStringLiteral("%1|%2|%3:%4|%5|%6%7")
            .arg(n->name, n->info, n->ip)
            .arg(n->port)
            .arg(n->grade)
            .arg(n->isEffected ? "valid" : "hidden", n->iscollected ? "|fav" : "");
    }
    const QString id = key.mid(3);
    if (id.startsWith('c')) {
        // "db:c" keys give country|country_zh|sort|icon from t_country.
        const QJsonArray rows = SqliteShell::rows(db(), "select * from t_country where id=" + id.mid(1));
        if (rows.isEmpty())
            return "absent";
        const QJsonObject r = rows.first().toObject();
        return QStringLiteral("%1|%2|%3|%4")
            .arg(r.value("country").toString(), r.value("country_zh").toString())
            .arg(r.value("sort").toInt())
            .arg(r.value("icon").toString());
    }
    const QJsonArray rows = SqliteShell::rows(db(), "select * from t_node where id=" + id);
    if (rows.isEmpty())
        return "absent";
    const QJsonObject r = rows.first().toObject();
    // Node rows give country_id|name|info|nums|fav|ping, then the deciphered msg column, which
    // holds the address as ip:port:grade.
    return QStringLiteral("%1|%2|%3|nums %4|fav %5|ping %6|%7")
        .arg(r.value("country_id").toInt())
        .arg(r.value("name").toString(), r.value("info").toString())
        .arg(r.value("nums").toInt())
        .arg(r.value("iscollected").toInt())
        .arg(r.value("ping").toInt())
        .arg(m_cipher.decryptText(r.value("msg").toString()));
}

void TestNodeSync::synchronise_data()
{
    QTest::addColumn<QString>("fixture");  // sqlite3 before the load
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("advances");    // the stored time stamp moves on
    QTest::addColumn<QStringList>("expect"); // key=description (see describe)

    QTest::newRow("add")
        << "" << changes(kNext, {node(900, 1, "美国 新", "198.51.100.7:8443", 2)}) << true
        << QStringList{"m:1/900=美国 新|美国 新 线路|198.51.100.7:8443|2|valid",
                       "db:900=1|美国 新|美国 新 线路|nums 0|fav 0|ping 2|198.51.100.7:8443:2",
                       "m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid"};
    // ping of a new row is its display level: 2, 3 or 4 (checked below)

    QTest::newRow("modify: weight kept, favourite and ping cleared")
        << "update t_node set nums=3, iscollected=1 where id=5;"
        << changes(kNext, {node(5, 1, "美国 改", "198.51.100.8:2443", 3)}) << true
        << QStringList{"m:1/5=美国 改|美国 改 线路|198.51.100.8:2443|3|valid",
                       "db:5=1|美国 改|美国 改 线路|nums 3|fav 0|ping 0|198.51.100.8:2443:3"};

    // The copy in country 2 keeps its old texts and is hidden; the row's country_id becomes 3.
    QTest::newRow("move between countries")
        << "" << changes(kNext, {node(11, 3, "日本 新", "192.0.2.31:443", 1)}) << true
        << QStringList{"m:2/11=香港 01|线路 01|203.0.113.20:3443|3|hidden",
                       "m:3/11=日本 新|日本 新 线路|192.0.2.31:443|1|valid",
                       "db:11=3|日本 新|日本 新 线路|nums 0|fav 0|ping 0|192.0.2.31:443:1"};

    // The model keeps node 6, hidden, while its row is deleted.
    QTest::newRow("delete node")
        << "update t_node set nums=2 where id=6;"
        << changes(kNext, {}, {QJsonObject{{"id", 6}, {"country_id", 1}}}) << true
        << QStringList{"m:1/6=美国 02|线路 02|192.0.2.15:2443|2|hidden", "db:6=absent",
                       "m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid"};

    // Country 7 leaves the model with its nodes, and its t_country row goes, but node row 36 stays
    // with country_id 7 and ping 136.
    QTest::newRow("delete country: its rows stay")
        << "" << changes(kNext, {}, {}, {}, {QJsonObject{{"id", 7}}}) << true
        << QStringList{"m:7=absent", "m:7/36=absent", "db:c7=absent",
                       "db:36=7|澳大利亚 01|线路 01|nums 0|fav 0|ping 136|192.0.2.45:443:0", "m:1=美国|2|"};

    // The node is handled before create_countrys, so country 40 takes the node's 国家 and 8 in the
    // model; the file row gets the country entry's values.
    QTest::newRow("new country")
        << ""
        << changes(kNext, {node(901, 40, "智利 01", "203.0.113.90:443", 1)}, {},
                   {QJsonObject{{"id", 40}, {"country", "Chile"}, {"country_zh", "智利"}, {"sort", 9},
                                {"country_img", "cl.png"}}})
        << true
        // the node came first and made the country from its own values
        << QStringList{"m:40=国家|8|", "m:40/901=智利 01|智利 01 线路|203.0.113.90:443|1|valid",
                       "db:c40=Chile|智利|9|cl.png", "db:901=40|智利 01|智利 01 线路|nums 0|fav 0|ping 2|203.0.113.90:443:1"};

    QTest::newRow("new country alone")
        << ""
        << changes(kNext, {}, {},
                   {QJsonObject{{"id", 41}, {"country", "Peru"}, {"country_zh", "秘鲁"}, {"sort", 5},
                                {"country_img", "pe.png"}}})
        << true << QStringList{"m:41=秘鲁|5|pe.png", "db:c41=Peru|秘鲁|5|pe.png"};

    // The file gets a t_country row from the node's values, with 国家 in both name columns.
    QTest::newRow("node of an unknown country: the country is stored too")
        << "" << changes(kNext, {node(902, 42, "新 01", "203.0.113.91:443", 2)}) << true
        << QStringList{"m:42=国家|8|", "db:c42=国家|国家|8|",
                       "db:902=42|新 01|新 01 线路|nums 0|fav 0|ping 2|203.0.113.91:443:2"};

    // Country 1 already exists: the model keeps 美国 and sort 2, while the file row is overwritten.
    QTest::newRow("existing country keeps its model values")
        << ""
        << changes(kNext, {}, {},
                   {QJsonObject{{"id", 1}, {"country", "US"}, {"country_zh", "美利坚"}, {"sort", 1},
                                {"country_img", "us.png"}}})
        << true << QStringList{"m:1=美国|2|", "db:c1=US|美利坚|1|us.png"};

    // A time stamp sent as text is read like a number.
    QTest::newRow("time stamp as text")
        << "" << changes(QString::number(kNext), {node(903, 1, "美国 文", "198.51.100.9:443", 1)}) << true
        << QStringList{"m:1/903=美国 文|美国 文 线路|198.51.100.9:443|1|valid"};

    // With no changes, neither time stamp moves.
    QTest::newRow("empty reply: nothing, the time stamp stays")
        << "" << changes(kNext, {}) << false << QStringList{"m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid"};

    QTest::newRow("same time stamp as the last one")
        << "" << changes(kSeedTimestamp, {node(904, 1, "美国 同", "198.51.100.9:443", 1)}) << false
        << QStringList{"m:1/904=absent", "db:904=absent"};

    // The stored time stamp, 1706345000, is later than kNext, so the reply counts as older and
    // nothing is applied.
    QTest::newRow("older than the stored change set")
        << "update t_ts set timestamp=1706345000 where id=1;"
        << changes(kNext, {node(905, 1, "美国 旧", "198.51.100.9:443", 1)}) << false
        << QStringList{"m:1/905=absent", "db:905=absent"};

    // The trigger aborts the insert of node 666. Node 906, sent before it, is missing from both
    // file and model, and the later update, deletion and new country are missing too.
    QTest::newRow("a failing statement in the middle: nothing applied")
        << "create trigger refuse before insert on t_node when new.id = 666 begin select raise(abort, 'refused'); end;"
        << changes(kNext,
                   {node(906, 1, "美国 一", "198.51.100.10:443", 1), node(666, 1, "美国 坏", "198.51.100.11:443", 1),
                    node(5, 1, "美国 改", "198.51.100.12:443", 1)},
                   {QJsonObject{{"id", 6}, {"country_id", 1}}}, {QJsonObject{{"id", 43}, {"country_zh", "新"}}})
        << false
        << QStringList{"m:1/906=absent", "db:906=absent", "m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid",
                       "db:5=1|美国 01|线路 01|nums 0|fav 0|ping 136|203.0.113.14:1443:1",
                       "m:1/6=美国 02|线路 02|192.0.2.15:2443|2|valid", "db:6=1|美国 02|线路 02|nums 0|fav 0|ping 136|192.0.2.15:2443:2",
                       "m:43=absent", "db:c43=absent"};

    // This reply is not compact and carries no change lists; synchronise expects exactly one
    // forceLogout for errorCode 1002.
    QTest::newRow("forced logout: nothing written")
        << ""
        << QJsonDocument(QJsonObject{{"errorCode", 1002}, {"msg", "ended"},
                                     {"data", QJsonObject{{"timestamp", kNext}}}})
               .toJson()
        << false << QStringList{"m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid"};

    // The replaced code 500 stops the insert and both deletions alike.
    QTest::newRow("another error code: nothing applied")
        << ""
        << QByteArray(changes(kNext, {node(910, 1, "美国 错", "198.51.100.15:443", 1)},
                              {QJsonObject{{"id", 6}, {"country_id", 1}}}, {}, {QJsonObject{{"id", 7}}})
                          .replace("\"errorCode\":0", "\"errorCode\":500"))
        << false
        << QStringList{"m:1/910=absent", "db:910=absent", "m:1/6=美国 02|线路 02|192.0.2.15:2443|2|valid",
                       "db:6=1|美国 02|线路 02|nums 0|fav 0|ping 136|192.0.2.15:2443:2",
                       "m:7/36=澳大利亚 01|线路 01|192.0.2.45:443|0|valid", "db:c7=大洋洲&非洲|大洋洲&非洲|7|"};

    // A body that is not JSON changes nothing, yet apply still sees the step end.
    QTest::newRow("not a reply") << "" << QByteArray("<html>gateway</html>") << false
                                 << QStringList{"m:1/5=美国 01|线路 01|203.0.113.14:1443|1|valid"};

    // Node 5 takes the new texts and grade 2 but keeps its known address; new node 907 has none,
    // so its address reads ":0" and is stored as ":0:2".
    QTest::newRow("undecryptable hash keeps the known address")
        << ""
        << changes(kNext, {node(5, 1, "美国 新", "", 2, QJsonObject{{"hash", "bm90IGEgaGFzaA=="}}),
                           node(907, 1, "美国 无", "", 2, QJsonObject{{"hash", "bm90IGEgaGFzaA=="}})})
        << true
        << QStringList{"m:1/5=美国 新|美国 新 线路|203.0.113.14:1443|2|valid",
                       "db:5=1|美国 新|美国 新 线路|nums 0|fav 0|ping 0|203.0.113.14:1443:2",
                       "m:1/907=美国 无|美国 无 线路|:0|2|valid",
                       "db:907=1|美国 无|美国 无 线路|nums 0|fav 0|ping 2|:0:2"};

    // Quotes and semicolons in a name end up in the row unchanged.
    QTest::newRow("texts with blanks and quotes are stored as they are")
        << "" << changes(kNext, {node(908, 1, "it's 'x'; drop table t_node", "198.51.100.13:443", 1)}) << true
        << QStringList{"db:908=1|it's 'x'; drop table t_node|it's 'x'; drop table t_node 线路|nums 0|fav 0|ping 2|"
                       "198.51.100.13:443:1"};

    // Country 7 is deleted in the same change set that adds node 909 to it; the model loses the
    // country and the file keeps the node row.
    QTest::newRow("a node made and then its country deleted")
        << ""
        << changes(kNext, {node(909, 7, "澳 新", "198.51.100.14:443", 1)}, {}, {}, {QJsonObject{{"id", 7}}}) << true
        << QStringList{"m:7=absent", "db:909=7|澳 新|澳 新 线路|nums 0|fav 0|ping 2|198.51.100.14:443:1"};
}

void TestNodeSync::synchronise()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, reply);
    QFETCH(bool, advances);
    QFETCH(QStringList, expect);
    if (!fixture.isEmpty())
        this->fixture(fixture);
    // Each row starts from the freshly loaded seed.
    QVERIFY(m_service->loadNodeDatabase());
    const qint64 before = m_service->lastNodeTimestamp();
    const qint64 storedBefore = storedTimestamp();
    QSignalSpy forced(m_service.get(), &ProgramService::forceLogout);

    // the chain goes on in every case
    QVERIFY(apply(reply));
    // forceLogout fires once only when the reply's errorCode is 1002.
    QCOMPARE(forced.count(), QJsonDocument::fromJson(reply).object().value("errorCode").toInt() == 1002 ? 1 : 0);
    // The time stamp in memory and the one in t_ts move together, or both stay.
    QCOMPARE(m_service->lastNodeTimestamp(), advances ? kNext : before);
    QCOMPARE(storedTimestamp(), advances ? kNext : storedBefore);

    for (const QString &e : expect) {
        // The key is the text before the first '='; section with one index keeps all of the rest
        // as the wanted text.
        const QString key = e.section('=', 0, 0);
        QString wanted = e.section('=', 1);
        QString seen = describe(key);
        // a new row's ping is its display level, 2 to 4
        if (key.startsWith("db:") && wanted.contains("|ping 2|")) {
            QVERIFY2(seen.contains(QRegularExpression("\\|ping [234]\\|")), qPrintable(key + ": " + seen));
            seen.replace(QRegularExpression("\\|ping [234]\\|"), "|ping 2|");
        }
        // The key leads both sides, so a failure names the entry that differs.
        QCOMPARE(key + " " + seen, key + " " + wanted);
    }
}

// The time stamp of the last change set is kept in the file for the next
// start, with the change set.
void TestNodeSync::timestampKeptAcrossStarts()
{
    QVERIFY(m_service->loadNodeDatabase());
    QCOMPARE(m_service->lastNodeTimestamp(), kSeedTimestamp);
    // Node 900 and kNext are written to the file in this one step.
    QVERIFY(apply(changes(kNext, {node(900, 1, "美国 新", "198.51.100.7:8443", 2)})));
    QCOMPARE(m_service->lastNodeTimestamp(), kNext);

    // a later start reads it back, and it is what the next request carries
    m_service.reset();
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    m_service->setChineseNames(true);
    QVERIFY(m_service->loadNodeDatabase());
    QCOMPARE(m_service->lastNodeTimestamp(), kNext);
    QMutexLocker lock(&m_service->modelLock());
    QVERIFY(m_service->findCountry(1)->findNode(900));
}

// One reply with 10 000 changes: 9 900 new nodes in 99 new countries plus
// 100 changes of nodes that exist, all in one change set.
void TestNodeSync::manyChanges()
{
    // The seed starts out with 38 nodes in 9 countries.
    QVERIFY(m_service->loadNodeDatabase());
    QJsonArray created;
    QJsonArray countries;
    for (int c = 0; c < 99; ++c)
        countries.append(QJsonObject{{"id", 100 + c}, {"country", QString("C%1").arg(c)},
                                     {"country_zh", QString("国%1").arg(c)}, {"sort", c}, {"country_img", ""}});
    // Node 10000 + i goes to country 100 + i % 99 with address 198.51.100.(1 + i % 50):(1000 + i %
    // 3) and grade i % 4.
    for (int i = 0; i < 9900; ++i) {
        const QByteArray address = "198.51.100." + QByteArray::number(1 + i % 50) + ":" + QByteArray::number(1000 + i % 3);
        created.append(node(10000 + i, 100 + i % 99, QString("节点 %1").arg(i), address, i % 4,
                            QJsonObject{{"country_zh", QString("国%1").arg(i % 99)}, {"country_sort", i % 99}}));
    }
    // Updates of seed ids 1 + i % 38 into countries 1 + i % 8; id 7 is written last at i = 82, so
    // it ends up in country 3 as "旧 82".
    for (int i = 0; i < 100; ++i)
        created.append(node(1 + i % 38, 1 + i % 8, QString("旧 %1").arg(i), "192.0.2.99:443", 1));
    QVERIFY(apply(changes(kNext, created, {}, countries)));

    QCOMPARE(m_service->lastNodeTimestamp(), kNext);
    // Updates add no rows: 38 seed rows plus 9 900 new ones.
    QCOMPARE(SqliteShell::rows(db(), "select count(*) as n from t_node").first().toObject().value("n").toInt(),
             38 + 9900);
    QCOMPARE(SqliteShell::rows(db(), "select count(*) as n from t_country").first().toObject().value("n").toInt(),
             9 + 99);
    // the last one: i = 9899
    QString last = describe("db:19899");
    last.replace(QRegularExpression("\\|ping [234]\\|"), "|ping 2|");
    // For i = 9899: 9899 % 99 = 98 gives country 198, 9899 % 50 = 49 gives .50, 9899 % 3 = 2 gives
    // port 1002, and 9899 % 4 = 3 is the grade.
    QCOMPARE(last, QStringLiteral("198|节点 9899|节点 9899 线路|nums 0|fav 0|ping 2|198.51.100.50:1002:3"));
    QCOMPARE(describe("db:c198"), QStringLiteral("C98|国98|98|"));
    QCOMPARE(describe("db:7"), QStringLiteral("3|旧 82|旧 82 线路|nums 0|fav 0|ping 0|192.0.2.99:443:1"));
    QMutexLocker lock(&m_service->modelLock());
    int nodes = 0;
    for (const Country *c : m_service->countries()) {
        QList<Node *> named;
        c->appendNodes(named);
        nodes += named.size();
    }
    // the seed's nodes that moved stay, hidden, where they were
    QVERIFY(nodes >= 38 + 9900);
    // i % 99 == 50 holds for 100 of the 9 900 values of i, so country 150 has 100 nodes.
    QCOMPARE(m_service->findCountry(150)->nodes.size(), 100);
    QCOMPARE(m_service->findCountry(150)->name, QStringLiteral("国50"));
}

// The user signs out while a worker waits to apply a change set: the model
// the logout emptied stays empty, the time stamp in memory stays, and the
// chain ends.
void TestNodeSync::logoutWhileWorking()
{
    QVERIFY(m_service->loadNodeDatabase());
    const qint64 before = m_service->lastNodeTimestamp();
    QSignalSpy done(m_service.get(), &ProgramService::updatePingValueFinished);
    {
        // the worker waits for the node database's write lock
        NodeDatabase holder(db());
        // The transaction has to hold the lock before the reply is handed over, so the worker
        // cannot write first.
        QVERIFY(holder.begin());
        m_service->nodeModifyNodeDataConfig(changes(kNext, {node(900, 1, "美国 新", "198.51.100.7:8443", 2)}, {},
                                                    {QJsonObject{{"id", 44}, {"country_zh", "迟"}}}));
        // logout runs while the worker is still blocked; the rollback after it lets the worker go
        // on.
        m_service->logout();
        holder.rollback();
    }
    // the task has ended and what it handed back to this thread is taken
    m_service->waitForNodeTasks();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    // No finished signal: the chain stops here.
    QCOMPARE(done.count(), 0);
    QCOMPARE(m_service->lastNodeTimestamp(), before);
    QMutexLocker lock(&m_service->modelLock());
    // Country 44 from the change set would show up here had the worker filled the model after the
    // logout.
    QVERIFY(m_service->countries().isEmpty());
    QVERIFY(m_service->countryIds().isEmpty());
    QVERIFY(m_service->nodeCountryIds().isEmpty());
}

QTEST_GUILESS_MAIN(TestNodeSync)
#include "tst_nodesync.moc"
