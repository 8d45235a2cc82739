/*
 * Tests ProgramService's node-data steps against a temporary profile: node addresses from
 * plaintext and from hashes, the dynamic free-node data, the recommended group built from rankings
 * and weights, favourites, the unusual-node file and ping measurement. initTestCase builds the
 * profile, settings, resource bundle and cipher once. init() then wipes the profile and builds a
 * fresh service for each test, with m_runner as its command runner. It also cuts the two
 * connections that would chain on to the next network step. Each test checks its results in three
 * places: signals caught by QSignalSpy, the in-memory model read under modelLock(), and the node
 * database read through SqliteShell, with t_node.msg decrypted by m_cipher.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/nodeaddress.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/nodehashes.h"
#include "support/service/sqliteshell.h"
#include "support/service/tempprofile.h"

#include <QJsonArray>
#include <QJsonDocument>

// The node data that follows the synchronisation, on the installed seed:
// node addresses from node hashes (made with openssl), the dynamic node data
// with the free nodes, the recommended group, favourites, the unusual-node
// file and the ping measurement (against a recording command runner).
//
// Seed node 5 is "美国 01" in country 1 at 203.0.113.14:1443, grade 1.
class TestNodeUpdates : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before every test; the profile, settings and cipher key it prepares are shared by
    // all of them.
    void initTestCase();
    void init();
    void cleanup();

    void addressFromPlaintext_data();
    void addressFromPlaintext();
    void nodeHash_data();
    void nodeHash();
    void freeNodeHashNotStored();

    void dynamicNodeData();
    void dynamicNodeDataFailures_data();
    void dynamicNodeDataFailures();

    void recommended_data();
    void recommended();
    void recommendedKeptWithoutNewRanking();
    void weightsFeedTheGroup();

    void favourite();
    void unusualNodes_data();
    void unusualNodes();
    void unusualNodesKeptAfterDeletion();
    void pingHost_data();
    void pingHost();
    void pingEveryNode();

private:
    // The SQLite file the service loaded; the SqliteShell queries read it directly, bypassing the
    // model.
    QString db() const { return m_service->paths().nodeDbPath; }
    // Decrypted "ip:port:grade" text of a t_node row, or "absent" when no row has that id.
    QString rowMsg(int id);
    // Signs in with `grade` (the reply goes to loginConfig as the window's
    // dispatch would hand it over; nothing answers its requests).
    void signIn(int grade);
    // The test model for the recommended group (see recommended_data).
    void buildRankingModel(const QString &weights);
    // Ids of the recommended group in order, "none" when the group country does not exist, or an
    // error text when a node's sort differs from its position.
    QString group();
    // Polls the event loop for up to 60 s until the spy has at least `count` emissions; returns
    // false on timeout, so QVERIFY fails instead of hanging.
    bool waitFor(QSignalSpy &spy, int count = 1) { return QTest::qWaitFor([&] { return spy.count() >= count; }, 60000); }

    // Created once in initTestCase and only wiped in init(), so it lives for the whole run.
    std::unique_ptr<TempProfile> m_profile;
    // A plain member rather than a pointer: every service built in init() holds its address, and
    // it outlives each of them.
    RecordingRunner m_runner;
    // Rebuilt in init() and destroyed in cleanup(), so no test sees another test's model.
    std::unique_ptr<ProgramService> m_service;
    // Keyed in initTestCase; used only by rowMsg to read the encrypted msg column.
    StringCipher m_cipher;
};

namespace {

// The same token goes to setSessionIdentity and to signIn's login reply, so the two agree.
const QString kToken = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F0");

// Builds a compact reply in the {errorCode, msg, data} shape; the tests treat code 0 as success,
// e.g. envelope(0, {"hash": h}).
QByteArray envelope(int code, const QJsonValue &data)
{
    return QJsonDocument(QJsonObject{{"errorCode", code}, {"msg", "m"}, {"data", data}}).toJson(QJsonDocument::Compact);
}

QByteArray hashReply(const QString &hash)
{
    return envelope(0, QJsonObject{{"hash", hash}});
}

QByteArray padded(const QByteArray &text, char pad, int n)
{
    return text + QByteArray(n, pad);
}

// A free node in the shape dynamicNodeDataConfig reads. sort equals id, grade is 1, and info is
// the name plus " 信息", which dynamicNodeData checks.
QJsonObject freeNode(int id, const QString &name, const QString &hash, int nodeLimit = 0)
{
    return QJsonObject{{"id", id},           {"name", name},           {"info", name + " 信息"},
                       {"name_en", "Free"},  {"info_en", "free line"}, {"hash", hash},
                       {"grade", 1},         {"country_sort", 0},      {"sort", id},
                       {"only_recharge_show", 0}, {"node_limit", nodeLimit}, {"stop_timestamp", 1700000000},
                       {"stop_ts", 7}};
}

} // namespace

void TestNodeUpdates::initTestCase()
{
    // The profile starts from NodeHashes' settings with one more key appended.
    m_profile = std::make_unique<TempProfile>(NodeHashes::settings() + "recommendRetryFirstMs=60000\n");
    QVERIFY(m_profile->isValid());
    QString error;
    // Settings must be ready before init() builds any service; the failure message carries the
    // error text.
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    // The key comes from the client/nodeDbCipherKey setting, so rowMsg can decrypt what the
    // service wrote to t_node.msg.
    m_cipher.setKey(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    // Stops the run early if NodeHashes cannot produce a hash at all; otherwise every hash-based
    // row would fail without showing why.
    QVERIFY(!NodeHashes::make("192.0.2.1:443").isEmpty());
}

void TestNodeUpdates::init()
{
    m_profile->wipe();
    m_runner.clear();
    ProgramService::SystemAccess system;
    // Commands go to the recorder, so pingHost runs nothing real and the tests read the command
    // lines from m_runner.lines().
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    // the steps after the one tested send nothing
    disconnect(m_service.get(), &ProgramService::updatePingValueFinished, m_service.get(),
               &ProgramService::getDynamicNodeData);
    disconnect(m_service.get(), &ProgramService::toGetRecommendNodes, m_service.get(),
               &ProgramService::getRecommendNodes);
    m_service->setChineseNames(true);
    // User id 4711 matches the id that signIn's login reply carries.
    m_service->setSessionIdentity(4711, kToken);
    // Loads the seed into the model; most tests read findCountry(1) from it.
    QVERIFY(m_service->loadNodeDatabase());
}

void TestNodeUpdates::cleanup()
{
    // The service goes before the next init() builds another one, which keeps a single service
    // attached to m_runner and the profile at any time.
    m_service.reset();
}

QString TestNodeUpdates::rowMsg(int id)
{
    const QJsonArray rows = SqliteShell::rows(db(), QStringLiteral("select msg from t_node where id=%1").arg(id));
    // With an empty result, "absent" compares unequal to any expected address.
    return rows.isEmpty() ? QStringLiteral("absent") : m_cipher.decryptText(rows.first().toObject().value("msg").toString());
}

void TestNodeUpdates::signIn(int grade)
{
    const QJsonObject info{{"id", 4711}, {"email", "a@example.org"}, {"class", grade}, {"class_expire", 0},
                           {"recharge", 1}, {"status", 0}};
    // The "class" field is the grade; the QCOMPARE below confirms loginConfig took it.
    m_service->loginConfig(envelope(0, QJsonObject{{"token", kToken}, {"user_info", info}}));
    QCOMPARE(m_service->userInfo().grade, grade);
}

// --- node addresses -------------------------------------------------------

void TestNodeUpdates::addressFromPlaintext_data()
{
    QTest::addColumn<QByteArray>("plain");
    QTest::addColumn<QString>("address"); // "ip:port", empty: none
    // PKCS#7: the pad byte's value equals the pad count.
    QTest::newRow("PKCS#7 padding") << padded("10.1.2.3:8443", 3, 3) << "10.1.2.3:8443";
    // The 16-character address fills one block, so PKCS#7 adds a whole block of sixteen 0x10
    // bytes.
    QTest::newRow("a whole block of padding") << padded("192.168.100.1:44", 16, 16) << "192.168.100.1:44";
    QTest::newRow("no padding") << QByteArray("10.1.2.3:8443") << "10.1.2.3:8443";
    // Zero-byte padding is stripped as well.
    QTest::newRow("zero bytes") << padded("10.1.2.3:8443", 0, 3) << "10.1.2.3:8443";
    // Trailing whitespace and the line break after the port are dropped.
    QTest::newRow("port with a tail") << QByteArray("10.1.2.3:8443 \r\n") << "10.1.2.3:8443";
    QTest::newRow("highest port") << QByteArray("192.0.2.1:65535") << "192.0.2.1:65535";
    // Ports outside 1 to 65535 are refused: 65536 here and 0 in the next row.
    QTest::newRow("port too large") << QByteArray("192.0.2.1:65536") << "";
    QTest::newRow("port 0") << QByteArray("192.0.2.1:0") << "";
    QTest::newRow("no port") << QByteArray("192.0.2.1:") << "";
    QTest::newRow("port not a number") << QByteArray("192.0.2.1:x443") << "";
    QTest::newRow("three parts") << QByteArray("192.0.2.1:443:2") << "";
    // Only a numeric IPv4 address is accepted as host.
    QTest::newRow("host name") << QByteArray("node.example:443") << "";
    // An octet above 255 is not an address.
    QTest::newRow("not an address") << QByteArray("192.0.2.256:443") << "";
    QTest::newRow("empty") << QByteArray() << "";
    // Bytes that decrypt to no text must give no address rather than garbage.
    QTest::newRow("bytes of another key") << QByteArray::fromHex("9c11f0a2b7d3e4a5968778695a4b3c2d") << "";
}

void TestNodeUpdates::addressFromPlaintext()
{
    QFETCH(QByteArray, plain);
    QFETCH(QString, address);
    const NodeAddress a = NodeAddress::fromPlaintext(plain);
    // An invalid result compares as an empty string.
    QCOMPARE(a.isValid() ? a.ip + ':' + QString::number(a.port) : QString(), address);
    // Validity and a non-empty ip must agree, so an invalid result carries no ip.
    QCOMPARE(a.isValid(), !a.ip.isEmpty());
}

void TestNodeUpdates::nodeHash_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("given");  // what nodeHashFinished carries
    QTest::addColumn<QString>("kept");   // node 5 afterwards, model and file

    // Node 5's seed address; each row whose hash is refused expects it to stay.
    const QString known = "203.0.113.14:1443";
    QTest::newRow("a correct hash") << hashReply(NodeHashes::make("198.51.100.77:8443")) << "198.51.100.77:8443"
                                    << "198.51.100.77:8443";
    // A hash sealed with another key and IV must be refused. ":0" is what an empty ip and port 0
    // print.
    QTest::newRow("hash of another key")
        << hashReply(NodeHashes::makeWith("198.51.100.77:8443", "0123456789abcdef", "fedcba9876543210")) << ":0"
        << known;
    // Base64 that does not decode to whole cipher blocks.
    QTest::newRow("not Base64 of whole blocks") << hashReply("bm90IGEgaGFzaA==") << ":0" << known;
    QTest::newRow("host name") << hashReply(NodeHashes::make("node.example:443")) << ":0" << known;
    QTest::newRow("port 0 keeps the address") << hashReply(NodeHashes::make("198.51.100.77:0")) << ":0" << known;
    QTest::newRow("three parts") << hashReply(NodeHashes::make("198.51.100.77:8443:2")) << ":0" << known;
    QTest::newRow("empty hash") << hashReply("") << ":0" << known;
    // A nonzero errorCode discards the reply even though its hash is valid.
    QTest::newRow("refused") << envelope(3, QJsonObject{{"hash", NodeHashes::make("198.51.100.77:8443")}}) << ":0"
                             << known;
    QTest::newRow("no answer") << QByteArray() << ":0" << known;
}

void TestNodeUpdates::nodeHash()
{
    QFETCH(QByteArray, reply);
    QFETCH(QString, given);
    QFETCH(QString, kept);
    QSignalSpy finished(m_service.get(), &ProgramService::nodeHashFinished);
    // Node 5, country 1, grade 2. The grade is stored only when the address is taken, as the
    // rowMsg check below shows.
    const NodeAddress a = m_service->nodeHashConfig(5, 1, 2, reply);
    QCOMPARE(a.ip + ':' + QString::number(a.port), given);
    QCOMPARE(finished.count(), 1);
    // The signal carries node id, country id, ip and port as int; after a refusal that is an empty
    // ip and port 0.
    QCOMPARE(finished.at(0), (QVariantList{5, 1, a.ip, int(a.port)}));
    {
        // Model reads hold the service's model lock.
        QMutexLocker lock(&m_service->modelLock());
        const Node *node = m_service->findCountry(1)->findNode(5);
        QCOMPARE(node->ip + ':' + QString::number(node->port), kept);
    }
    // the grade of the request goes with a new address
    QCOMPARE(rowMsg(5), kept + (a.isValid() ? ":2" : ":1"));
}

// A free node's address is set in the model only: the node database holds
// no free nodes, and its row of the same id keeps its own address.
void TestNodeUpdates::freeNodeHashNotStored()
{
    {
        QMutexLocker lock(&m_service->modelLock());
        // Node 5 also goes into the free country with no address, so the same id exists in two
        // countries.
        m_service->freeCountry()->addOrUpdateNode(5, 0, "免费 05", "", "", 0, 1, 2, 0, 0, false, 0, 0, 0, 0);
    }
    // Country 1001 selects the free copy; the hash carries grade 1.
    m_service->nodeHashConfig(5, 1001, 1, hashReply(NodeHashes::make("198.51.100.78:443")));
    QMutexLocker lock(&m_service->modelLock());
    QCOMPARE(m_service->findCountry(1001)->findNode(5)->ip, QStringLiteral("198.51.100.78"));
    QCOMPARE(m_service->findCountry(1)->findNode(5)->ip, QStringLiteral("203.0.113.14"));
    QCOMPARE(rowMsg(5), QStringLiteral("203.0.113.14:1443:1"));
}

// --- dynamic node data ------------------------------------------------------

void TestNodeUpdates::dynamicNodeData()
{
    // toGetRecommendNodes ends the dynamic-data step. Each call below adds one emission, hence the
    // waits for 1, 2 and 3.
    QSignalSpy next(m_service.get(), &ProgramService::toGetRecommendNodes);
    const QString seven = NodeHashes::make("10.1.2.3:8443");
    // Node 7 has a valid hash and node_limit 30; node 8's hash "bad" decodes to nothing.
    // crowd_node_class is a comma list.
    m_service->dynamicNodeDataConfig(envelope(0, QJsonObject{{"free_nodes", QJsonArray{freeNode(7, "免费 07", seven, 30),
                                                                                       freeNode(8, "免费 08", "bad")}},
                                                             {"stop_time", 0},
                                                             {"limit_hour", 2},
                                                             {"crowd_node_class", "2,3"}}));
    QVERIFY(waitFor(next));
    // With stop_time 0, limit_hour 2 is taken.
    QCOMPARE(m_service->freeStopTime(), 0);
    QCOMPARE(m_service->freeLimitHour(), 2);
    QCOMPARE(m_service->crowdedNodeClasses(), (QStringList{"2", "3"}));
    {
        QMutexLocker lock(&m_service->modelLock());
        const Country *free = m_service->findCountry(1001);
        QVERIFY(free);
        // The first free-node data creates the free country under id 1001 with the name "free".
        QCOMPARE(free->name, QStringLiteral("free"));
        const Node *n7 = free->findNode(7);
        QCOMPARE(n7->ip + ':' + QString::number(n7->port), QStringLiteral("10.1.2.3:8443"));
        QCOMPARE(n7->info, QStringLiteral("免费 07 信息"));
        QCOMPARE(n7->node_limit, 30);
        QCOMPARE(n7->stop_timestamp, 1700000000);
        QCOMPARE(n7->stop_ts, 7);
        // A new free node gets a display level from 2 to 4 in ping, not a measured time.
        QVERIFY(n7->ping >= 2 && n7->ping <= 4);
        QVERIFY(n7->isEffected);
        // A node with a refused hash is still listed, with an empty ip and port 0.
        QVERIFY(free->findNode(8)->ip.isEmpty());
        QCOMPARE(free->findNode(8)->port, quint16(0));
    }
    // free nodes never reach the node database (seed rows 7 and 8 stay)
    QCOMPARE(rowMsg(7), QStringLiteral("198.51.100.16:3443:3"));
    QCOMPARE(rowMsg(8), QStringLiteral("203.0.113.17:443:0"));

    // node 7 leaves the list: it stays, not valid; the limits follow the
    // stop time; an empty list of crowded classes keeps the old one
    m_service->dynamicNodeDataConfig(envelope(
        0, QJsonObject{{"free_nodes", QJsonArray{freeNode(8, "免费 08", NodeHashes::make("10.1.2.4:443"))}},
                       {"stop_time", 5},
                       {"limit_hour", 9},
                       {"crowd_node_class", ""}}));
    QVERIFY(waitFor(next, 2));
    QCOMPARE(m_service->freeStopTime(), 5);
    // stop_time 5 is stored, but limit_hour 9 is not taken: the value stays 2.
    QCOMPARE(m_service->freeLimitHour(), 2);
    // An empty crowd_node_class keeps "2,3".
    QCOMPARE(m_service->crowdedNodeClasses(), (QStringList{"2", "3"}));
    {
        QMutexLocker lock(&m_service->modelLock());
        const Country *free = m_service->findCountry(1001);
        // Node 7 is still in the model but no longer effective.
        QVERIFY(!free->findNode(7)->isEffected);
        QVERIFY(free->findNode(8)->isEffected);
        QCOMPARE(free->findNode(8)->ip, QStringLiteral("10.1.2.4"));
    }

    // node 7 comes back with new values; a hash without an address keeps
    // the one it had
    m_service->dynamicNodeDataConfig(envelope(0, QJsonObject{{"free_nodes", QJsonArray{freeNode(7, "免费 七", "", 40)}},
                                                             {"stop_time", 0},
                                                             {"limit_hour", 3}}));
    QVERIFY(waitFor(next, 3));
    // stop_time is 0 again, so limit_hour 3 is taken.
    QCOMPARE(m_service->freeLimitHour(), 3);
    QMutexLocker lock(&m_service->modelLock());
    const Node *n7 = m_service->findCountry(1001)->findNode(7);
    QVERIFY(n7->isEffected);
    QCOMPARE(n7->name, QStringLiteral("免费 七"));
    QCOMPARE(n7->node_limit, 40);
    QCOMPARE(n7->ip + ':' + QString::number(n7->port), QStringLiteral("10.1.2.3:8443"));
    // Node 8 is absent from this list, so it loses its effective flag in turn.
    QVERIFY(!m_service->findCountry(1001)->findNode(8)->isEffected);
}

void TestNodeUpdates::dynamicNodeDataFailures_data()
{
    QTest::addColumn<QByteArray>("reply");
    // Expected number of forceLogout emissions for the reply.
    QTest::addColumn<int>("forced");
    const QJsonObject data{{"free_nodes", QJsonArray{freeNode(7, "免费 07", NodeHashes::make("10.1.2.3:8443"))}},
                           {"stop_time", 99}};
    // Only errorCode 1001 asks for a forced logout; code 4 below does not.
    QTest::newRow("forced logout") << envelope(1001, data) << 1;
    QTest::newRow("other code") << envelope(4, data) << 0;
    // A null errorCode is not taken as success, even though data carries stop_time 99.
    QTest::newRow("null code") << QByteArray("{\"errorCode\":null,\"data\":{\"stop_time\":99}}") << 0;
    QTest::newRow("no data") << envelope(0, QJsonObject()) << 0;
    QTest::newRow("not JSON") << QByteArray("Bad Gateway") << 0;
    QTest::newRow("no answer") << QByteArray() << 0;
}

// A reply that carries nothing usable changes nothing, and the chain still
// goes on.
void TestNodeUpdates::dynamicNodeDataFailures()
{
    QFETCH(QByteArray, reply);
    QFETCH(int, forced);
    QSignalSpy next(m_service.get(), &ProgramService::toGetRecommendNodes);
    QSignalSpy logout(m_service.get(), &ProgramService::forceLogout);
    m_service->dynamicNodeDataConfig(reply);
    // Every failing reply still emits toGetRecommendNodes, so the chain goes on.
    QVERIFY(waitFor(next));
    QCOMPARE(logout.count(), forced);
    // stop_time 99 from the refused replies is not applied.
    QCOMPARE(m_service->freeStopTime(), 0);
    QMutexLocker lock(&m_service->modelLock());
    // No free country exists afterwards, so none of node 7's data got in.
    QVERIFY(!m_service->findCountry(1001));
}

// --- recommended group ------------------------------------------------------

// Country 1 of the seed is replaced by: 4 (grade 1), 9 (2), 11 (3),
// 20 to 24 (2), 30 (3), 31 (1); the free country holds 50 (3).
void TestNodeUpdates::buildRankingModel(const QString &weights)
{
    QMutexLocker lock(&m_service->modelLock());
    // Only the weights given to this call count.
    m_service->nodeWeights().clear();
    Country *country = m_service->findCountry(1);
    const QList<QPair<int, int>> nodes{{4, 1},  {9, 2},  {11, 3}, {20, 2}, {21, 2},
                                       {22, 2}, {23, 2}, {24, 2}, {30, 3}, {31, 1}};
    for (const auto &n : nodes) {
        // Each node gets sort equal to its id and port 443. Node 9 is the only favourite and node
        // 11 the only one with node_limit 77; recommended() and weightsFeedTheGroup check that the
        // group's copies carry these values.
        country->addOrUpdateNode(n.first, 10 + n.first, QStringLiteral("节点 %1").arg(n.first), "信息",
                                 QStringLiteral("192.0.2.%1").arg(n.first), 443, n.second, 2, 2, n.first, n.first == 9,
                                 0, n.first == 11 ? 77 : 0, 0, 0);
        // Maps each node to its home country; recommended() follows this map to find where the
        // display level lands.
        m_service->nodeCountryIds().insert(n.first, 1);
    }
    m_service->freeCountry()->addOrUpdateNode(50, 0, "免费 50", "", "192.0.2.50", 443, 3, 2, 0, 0, false, 0, 0, 0, 0);
    m_service->nodeCountryIds().insert(50, 1001);
    // "9:1,4:2" becomes {9: 1, 4: 2}; SkipEmptyParts makes "" give no weights.
    for (const QString &w : weights.split(',', Qt::SkipEmptyParts))
        m_service->nodeWeights().insert(w.section(':', 0, 0).toInt(), w.section(':', 1).toInt());
}

QString TestNodeUpdates::group()
{
    QMutexLocker lock(&m_service->modelLock());
    const Country *r = m_service->findCountry(ProgramService::recommendedCountryId);
    if (!r)
        return QStringLiteral("none");
    QList<Node *> nodes;
    r->appendNodes(nodes);
    QStringList ids;
    for (int i = 0; i < nodes.size(); ++i) {
        // Positions must equal sort values 0, 1, 2 …, so a wrong sort shows up as a failure text
        // rather than a wrong order.
        if (nodes.at(i)->sort != i)
            return QStringLiteral("node %1 sorts as %2").arg(nodes.at(i)->id).arg(nodes.at(i)->sort);
        ids << QString::number(nodes.at(i)->id);
    }
    return ids.join(',');
}

void TestNodeUpdates::recommended_data()
{
    QTest::addColumn<int>("grade");      // the user's
    QTest::addColumn<QString>("weights"); // id:weight,...
    QTest::addColumn<QString>("ranking"); // id:display level,... as the backend sends it
    QTest::addColumn<QString>("group");   // ids in the group's order

    // Grade-3 user: weighted nodes 4 and 9 come out ordered by id, not by weight. Node 31 (grade
    // 1) from the ranking is left out.
    QTest::newRow("two most-used, by id") << 3 << "9:1,4:2" << "31:4" << "4,9";
    // Of weights 2, 7 and 5, the two heaviest (9 and 11) are kept, ordered by id; node 4 is
    // dropped.
    QTest::newRow("most-used, the heaviest two") << 3 << "4:2,9:7,11:5" << "31:4" << "9,11";
    // Grade-2 user: only four grade-2 nodes (20–23) come first, then 30 (grade 3), and the fifth
    // grade-2 node 24 comes last.
    QTest::newRow("own grade at most 4, then grade 3, then higher")
        << 2 << "" << "20:4,21:4,22:4,23:4,24:4,30:4" << "20,21,22,23,30,24";
    // Grade-1 user: grade-3 node 11 goes before grade-2 node 9.
    QTest::newRow("grade 3 for a grade-1 user before the rest") << 1 << "" << "9:4,11:4" << "11,9";
    // Weights 9 and 8 put 4 and 31 first and drop node 9 (weight 1). Four ranking nodes follow
    // (20, 21, 30, 11), and the group stops at six.
    QTest::newRow("six at most") << 2 << "4:9,31:8,9:1" << "20:4,21:4,22:4,23:4,24:4,30:4,11:4"
                                 << "4,31,20,21,30,11";
    // Free node 50 is left out, both as the heaviest weight and in the ranking.
    QTest::newRow("free nodes never") << 3 << "50:5" << "50:4,11:4" << "11";
    // Unknown id 999 is skipped, and the duplicate 11 appears once.
    QTest::newRow("unknown ids skipped") << 3 << "999:3" << "999:4,11:4,11:4" << "11";
    // Grade-3 user with only lower grades ranked: the group exists but is empty, so group()
    // returns "" and not "none".
    QTest::newRow("lower grades only for nobody") << 3 << "" << "4:4,9:4" << "";
}

void TestNodeUpdates::recommended()
{
    QFETCH(int, grade);
    QFETCH(QString, weights);
    QFETCH(QString, ranking);
    QFETCH(QString, group);
    signIn(grade);
    buildRankingModel(weights);
    QJsonArray array;
    // The ranking's second number goes into the reply's "grade" field, which here is a display
    // level.
    for (const QString &entry : ranking.split(','))
        array.append(QJsonObject{{"id", entry.section(':', 0, 0).toInt()}, {"grade", entry.section(':', 1).toInt()}});

    // updateNode is emitted once the reply has been handled.
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    m_service->recommendnodeConfig(envelope(0, array));
    QVERIFY(waitFor(updated));
    QCOMPARE(this->group(), group);
    QVERIFY(m_service->recommendedReceived());

    QMutexLocker lock(&m_service->modelLock());
    const Country *r = m_service->findCountry(ProgramService::recommendedCountryId);
    QCOMPARE(r->name, QStringLiteral("recommendedNodes"));
    // The recommended country sorts first.
    QCOMPARE(r->sort, 0);
    for (const QString &entry : ranking.split(',')) {
        const int id = entry.section(':', 0, 0).toInt();
        // Ids with no home country, such as 999, find none and are skipped.
        const Country *home = m_service->findCountry(m_service->nodeCountryIds().value(id, -1));
        // the backend's display level goes to the node in its own country
        if (const Node *node = home ? home->findNode(id) : nullptr)
            QCOMPARE(node->ping, entry.section(':', 1).toInt());
    }
    // a copy carries its node's values
    if (const Node *copy = r->findNode(11)) {
        QCOMPARE(copy->ip, QStringLiteral("192.0.2.11"));
        QCOMPARE(copy->grade, 3);
        // The copy belongs to the group while the original stays in country 1, so they are
        // separate Node objects.
        QCOMPARE(copy->country, r);
        QCOMPARE(m_service->findCountry(1)->findNode(11)->country, m_service->findCountry(1));
    }
    // Node 9 was the only favourite in the model.
    if (const Node *copy = r->findNode(9))
        QVERIFY(copy->iscollected);
}

// An empty ranking, a reply without one and, once a group came, no answer,
// all keep the group; only "Unavailable" asks again, after a while.
void TestNodeUpdates::recommendedKeptWithoutNewRanking()
{
    signIn(3);
    buildRankingModel("");
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    // A usable first reply builds the group "11".
    m_service->recommendnodeConfig(envelope(0, QJsonArray{QJsonObject{{"id", 11}, {"grade", 4}}}));
    QVERIFY(waitFor(updated));
    QCOMPARE(group(), QStringLiteral("11"));

    // An empty ranking, error code 5, a non-JSON body and an empty reply: each emits updateNode,
    // leaves the group as it was and counts no retry.
    for (const QByteArray &reply : {envelope(0, QJsonArray()), envelope(5, QJsonArray{QJsonObject{{"id", 30}}}),
                                    QByteArray("<html/>"), QByteArray()}) {
        const int before = updated.count();
        m_service->recommendnodeConfig(reply);
        QVERIFY(waitFor(updated, before + 1));
        QCOMPARE(group(), QStringLiteral("11"));
        QCOMPARE(m_service->recommendRetries(), 0);
    }
    const int before = updated.count();
    // This body alone counts a retry and emits nothing.
    m_service->recommendnodeConfig("Unavailable");
    QCOMPARE(m_service->recommendRetries(), 1);
    QCOMPARE(updated.count(), before);
    QCOMPARE(group(), QStringLiteral("11"));
}

// Using a node adds to its weight, and the weights choose the most-used
// part of the group.
void TestNodeUpdates::weightsFeedTheGroup()
{
    signIn(3);
    buildRankingModel("");
    // Node 9's stored count 3 plus two uses gives weight 5, so the weights start from the
    // database's nums.
    SqliteShell::exec(db(), "update t_node set nums=3 where id=9");
    for (int id : {9, 9, 4, 11, 11, 11, 11})
        QVERIFY(m_service->addNodeWeight(id));
    QCOMPARE(m_service->nodeWeights(), (QMap<int, int>{{4, 1}, {9, 5}, {11, 4}}));
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    m_service->recommendnodeConfig(envelope(0, QJsonArray{QJsonObject{{"id", 30}, {"grade", 4}}}));
    QVERIFY(waitFor(updated));
    // The heaviest two, 9 and 11, come first, then ranked grade-3 node 30; node 4 with weight 1 is
    // left out.
    QCOMPARE(group(), QStringLiteral("9,11,30"));
    QMutexLocker lock(&m_service->modelLock());
    QCOMPARE(m_service->findCountry(1000)->findNode(9)->nums, 5);
    // The group's copy of 11 keeps node_limit 77 from the model.
    QCOMPARE(m_service->findCountry(1000)->findNode(11)->node_limit, 77);
}

// --- favourites, unusual nodes, ping --------------------------------------

void TestNodeUpdates::favourite()
{
    // Arguments: node name, country id, node id and the new favourite flag.
    QVERIFY(m_service->nodeCollected(QStringLiteral("美国 01"), 1, 5, true));
    {
        QMutexLocker lock(&m_service->modelLock());
        QVERIFY(m_service->findCountry(1)->findNode(5)->iscollected);
    }
    QCOMPARE(SqliteShell::rows(db(), "select iscollected from t_node where id=5").first().toObject().value("iscollected").toInt(), 1);

    // a node the model does not hold changes the file alone
    QVERIFY(m_service->nodeCollected(QStringLiteral("美国 02"), 99, 6, true));
    QCOMPARE(SqliteShell::rows(db(), "select iscollected from t_node where id=6").first().toObject().value("iscollected").toInt(), 1);
    QVERIFY(m_service->nodeCollected(QStringLiteral("美国 01"), 1, 5, false));
    QMutexLocker lock(&m_service->modelLock());
    QVERIFY(!m_service->findCountry(1)->findNode(5)->iscollected);
    // Node 6 in country 1 is untouched, although its row in the file now says 1.
    QVERIFY(!m_service->findCountry(1)->findNode(6)->iscollected);
}

void TestNodeUpdates::unusualNodes_data()
{
    // The file format is "yyyy-MM-dd:id,id,…"; only a file dated today is read.
    const QByteArray today = QDate::currentDate().toString("yyyy-MM-dd").toLatin1();
    const QByteArray yesterday = QDate::currentDate().addDays(-1).toString("yyyy-MM-dd").toLatin1();
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("ids");
    QTest::addColumn<bool>("kept"); // the file is still there
    // The duplicate 12 is collapsed: the list is 12, 45.
    QTest::newRow("today") << today + ":12,12,45" << QList<int>{12, 45} << true;
    // A file from an earlier day is deleted and yields nothing.
    QTest::newRow("yesterday") << yesterday + ":12,45" << QList<int>{} << false;
    QTest::newRow("date and colon alone") << today + ":" << QList<int>{} << true;
    QTest::newRow("date alone") << today << QList<int>{} << true;
    QTest::newRow("empty and broken ids") << today + ":7,,x,8," << QList<int>{7, 8} << true;
    // Parsing stops at the zero byte, so "4,5" after it is ignored.
    QTest::newRow("zero byte ends it") << today + QByteArray(":3\0", 3) + "4,5" << QList<int>{3} << true;
    // An empty file yields nothing but is not deleted.
    QTest::newRow("empty file") << QByteArray() << QList<int>{} << true;
}

void TestNodeUpdates::unusualNodes()
{
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, ids);
    QFETCH(bool, kept);
    const QString path = m_service->paths().unusualNodeFile;
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
    file.close();
    QCOMPARE(m_service->readUnusualNodes(), ids);
    // Of these rows, only a stale file is removed.
    QCOMPARE(QFileInfo::exists(path), kept);
}

// The list read today still counts after another program deleted the file;
// a new service (a new start) has nothing.
void TestNodeUpdates::unusualNodesKeptAfterDeletion()
{
    const QString path = m_service->paths().unusualNodeFile;
    QVERIFY(m_service->readUnusualNodes().isEmpty());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QDate::currentDate().toString("yyyy-MM-dd").toLatin1() + ":21,22");
    file.close();
    QCOMPARE(m_service->readUnusualNodes(), (QList<int>{21, 22}));
    QVERIFY(QFile::remove(path));
    // The list read earlier is kept in memory and is still returned.
    QCOMPARE(m_service->readUnusualNodes(), (QList<int>{21, 22}));
    m_service.reset();
    // A new service starts with no list.
    init();
    QVERIFY(m_service->readUnusualNodes().isEmpty());
}

void TestNodeUpdates::pingHost_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("ms");
    QTest::addColumn<bool>("run"); // the command was run
    const QByteArray three = "PING 192.0.2.1 (192.0.2.1) 56(84) bytes of data.\n"
                             "64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=31.2 ms\n"
                             "64 bytes from 192.0.2.1: icmp_seq=2 ttl=64 time=12.9 ms\n"
                             "64 bytes from 192.0.2.1: icmp_seq=3 ttl=64 time=25 ms\n"
                             "rtt min/avg/max/mdev = 12.9/23.0/31.2/7.6 ms\n";
    // The smallest time, 12.9, becomes 12: the fraction is dropped, not rounded.
    QTest::newRow("smallest of three") << "192.0.2.1" << three << 12 << true;
    // 0.041 ms becomes 0.
    QTest::newRow("under a millisecond") << "192.0.2.1" << QByteArray("64 bytes from 192.0.2.1: time=0.041 ms\n") << 0
                                         << true;
    // Output without a time gives 999.
    QTest::newRow("no answer") << "192.0.2.1" << QByteArray("1 packets transmitted, 0 received, 100% packet loss\n")
                               << 999 << true;
    // Anything but a numeric address is refused before a command is built, with the same 999
    // result.
    QTest::newRow("host name") << "node.example" << three << 999 << false;
    QTest::newRow("option as host") << "-f" << three << 999 << false;
    QTest::newRow("shell text") << "192.0.2.1; reboot" << three << 999 << false;
}

void TestNodeUpdates::pingHost()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, output);
    QFETCH(int, ms);
    QFETCH(bool, run);
    m_runner.clear();
    // Every command starting with this prefix gets the given output.
    m_runner.respond("env LC_ALL=C ping", RecordingRunner::success(output));
    QCOMPARE(m_service->pingHost(host), ms);
    if (run) {
        // Four probes 0.2 s apart within one second. "--" ends the options, so the host cannot be
        // read as one.
        QCOMPARE(m_runner.lines(), QStringList{"env LC_ALL=C ping -n -c 4 -i 0.2 -w 1 -- " + host});
    } else {
        QVERIFY(m_runner.lines().isEmpty());
    }
}

// Every named node is measured and its time stored; the model keeps its
// display levels.
void TestNodeUpdates::pingEveryNode()
{
    m_runner.clear();
    m_runner.respond("env LC_ALL=C ping", RecordingRunner::success("64 bytes: time=57.3 ms\n"));
    QSignalSpy done(m_service.get(), &ProgramService::updatePingValueFinished);
    m_service->onAsyncUpdatePing();
    // The signal has already fired when onAsyncUpdatePing returns, so no wait is needed.
    QCOMPARE(done.count(), 1);
    // One command per measured node: 38 commands and 38 rows with ping 57.
    QCOMPARE(m_runner.lines().size(), 38);
    QCOMPARE(SqliteShell::rows(db(), "select count(*) as n from t_node where ping=57").first().toObject().value("n").toInt(), 38);
    QMutexLocker lock(&m_service->modelLock());
    const Node *node = m_service->findCountry(1)->findNode(5);
    // The measured 57 is written only to the database; the model's display level stays between 2
    // and 4.
    QVERIFY(node->ping >= 2 && node->ping <= 4);
}

// A core application without GUI, which gives the event loop that the signal waits use.
QTEST_GUILESS_MAIN(TestNodeUpdates)
#include "tst_nodeupdates.moc"
