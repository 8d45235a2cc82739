/*
 * Tests the in-memory node model: Country objects with their Node entries, and the service's
 * country list, id maps and weights. It also tests how ProgramService::loadNodeDatabase fills that
 * model from the node database file. Each test starts from a wiped temporary profile and a fresh
 * ProgramService whose commands go to a RecordingRunner. Tests on a bare Country call it directly;
 * tests on the service hold modelLock for as long as they read or change the model. Fixture rows
 * carry addresses enciphered with the key from the client/nodeDbCipherKey setting, so the service
 * can decipher them when it loads.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/sqliteshell.h"
#include "support/service/tempprofile.h"

#include <QSemaphore>
#include <QtConcurrent>

// The node model (countries and their nodes under one lock) and how the node
// database fills it. Fixtures are written into the installed seed with
// Debian's sqlite3 program.
class TestNodeModel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void addOrUpdate();
    void emptyNameNodeRefreshedTwice();
    void addressText_data();
    void addressText();
    void nodeFromDatabaseRow();
    void countries();
    void nodeMovedBetweenCountries();
    void pickRandomNode();
    void lateWorkerAfterClear();
    void loadSeed();
    void loadGroupsAndSortKeys();
    void storedBaseAddress_data();
    void storedBaseAddress();

private:
    // Enciphers a text with the test's key and quotes it as an SQL literal, so it can be spliced
    // into a fixture statement through QString::arg.
    QString enc(const QString &text) { return SqliteShell::quote(m_cipher.encryptText(text)); }
    // Runs SQL on the live service's node database file; the service must exist, so this is only
    // called between init and cleanup.
    void fixture(const QString &sql);

    // Made once for the whole run in initTestCase; init wipes it before each test instead of
    // making a new one.
    std::unique_ptr<TempProfile> m_profile;
    // Declared before m_service, so it is destroyed after it and the pointer handed to each
    // service in init stays valid for that service's whole life.
    RecordingRunner m_runner;
    std::unique_ptr<ProgramService> m_service;
    // Keyed in initTestCase from the same setting name the node database key comes from, so enc
    // and the decrypt checks match what the service writes and reads.
    StringCipher m_cipher;
};

void TestNodeModel::initTestCase()
{
    // Exists before AppSettings::initialize and the key lookup below run.
    m_profile = std::make_unique<TempProfile>();
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    // The key is taken once; it does not change when init wipes the profile.
    m_cipher.setKey(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
}

void TestNodeModel::init()
{
    // Wiping first keeps one test's fixture edits out of the next; the file checked below is the
    // one in place for this new service.
    m_profile->wipe();
    ProgramService::SystemAccess system;
    // Any command the service would run goes to m_runner instead.
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    QVERIFY(QFileInfo(m_service->paths().nodeDbPath).isFile());
}

void TestNodeModel::cleanup()
{
    // The service goes before the next init wipes the profile, so no service is left holding the
    // old profile's file.
    m_service.reset();
}

void TestNodeModel::fixture(const QString &sql)
{
    QString error;
    // QVERIFY2 returns only from this helper, so the calling test keeps running after a failed
    // fixture; the failure is still recorded against it.
    QVERIFY2(SqliteShell::exec(m_service->paths().nodeDbPath, sql, &error), qPrintable(error));
}

void TestNodeModel::addOrUpdate()
{
    Country country(3, 4, QStringLiteral("日韩"), QString());
    // Node 7 starts with ping 3 and points back at the country that holds it.
    Node *first = country.addOrUpdateNode(7, 1, "A", "a", "192.0.2.7", 443, 1, 3, 5, 6, true, 2, 10, 20, 30);
    QCOMPARE(first->ping, 3);
    QCOMPARE(first->country, &country);
    // Marked invalid here so the next call can show that an update makes the node valid again.
    first->isEffected = false;

    // the same id again: one node with the new values, valid again; ping 0
    // keeps the display level
    Node *second = country.addOrUpdateNode(7, 2, "B", "b", "192.0.2.8", 8443, 2, 0, 1, 2, false, 0, 0, 0, 0);
    // An update changes the existing Node in place, so a pointer taken earlier still points at the
    // current values.
    QCOMPARE(second, first);
    QCOMPARE(country.nodes.size(), 1);
    QCOMPARE(second->name, QStringLiteral("B"));
    QCOMPARE(second->ip, QStringLiteral("192.0.2.8"));
    QCOMPARE(second->port, quint16(8443));
    QCOMPARE(second->grade, 2);
    QCOMPARE(second->ping, 3);
    QCOMPARE(second->nums, 2);
    QVERIFY(!second->iscollected);
    QVERIFY(second->isEffected);
    QCOMPARE(second->stop_ts, 0);

    // a new node given ping 0 starts at 0
    QCOMPARE(country.addOrUpdateNode(8, 0, "C", "", "", 0, 0, 0, 0, 0, false, 0, 0, 0, 0)->ping, 0);
    // appendNodes lists named nodes in the order they were added: 7, then 8.
    QList<Node *> named;
    country.appendNodes(named);
    QCOMPARE(named.size(), 2);
    QCOMPARE(named.at(0)->id, 7);
    QCOMPARE(named.at(1)->id, 8);
}

// A node the server sends without a name stays one node however often it
// comes again, hidden from the lists until it has a name.
void TestNodeModel::emptyNameNodeRefreshedTwice()
{
    // Three refreshes of the same id 9 without a name leave one entry in nodes.
    Country country(1, 1, QStringLiteral("美国"), QString());
    for (int refresh = 0; refresh < 3; ++refresh)
        country.addOrUpdateNode(9, 0, QString(), QString(), "192.0.2.9", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    QCOMPARE(country.nodes.size(), 1);
    // The entry exists, but findNode and appendNodes both pass over a node with an empty name.
    QCOMPARE(country.findNode(9), nullptr);
    QList<Node *> named;
    country.appendNodes(named);
    QVERIFY(named.isEmpty());

    // Giving the name updates that same entry rather than adding a second one.
    country.addOrUpdateNode(9, 0, "Named", QString(), "192.0.2.9", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    QCOMPARE(country.nodes.size(), 1);
    QVERIFY(country.findNode(9));
    QCOMPARE(country.findNode(9)->name, QStringLiteral("Named"));
}

void TestNodeModel::addressText_data()
{
    // The text has to split into exactly three colon-separated parts, ip:port:grade; only a wrong
    // part count makes the parse fail.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("read");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<int>("port");
    QTest::addColumn<int>("grade");
    QTest::newRow("three parts") << "10.0.0.1:443:2" << true << "10.0.0.1" << 443 << 2;
    QTest::newRow("host name") << "node.example.test:8443:3" << true << "node.example.test" << 8443 << 3;
    QTest::newRow("port not a number") << "10.0.0.1:x:2" << true << "10.0.0.1" << 0 << 2;
    // 70000 does not fit a quint16, so the port comes back as 0 instead of a truncated value.
    QTest::newRow("port too large") << "10.0.0.1:70000:2" << true << "10.0.0.1" << 0 << 2;
    QTest::newRow("grade not a number") << "10.0.0.1:443:vip" << true << "10.0.0.1" << 443 << 0;
    // Three empty parts still count as a read, with an empty ip and zeros.
    QTest::newRow("empty parts") << "::" << true << "" << 0 << 0;
    QTest::newRow("two parts") << "10.0.0.1:443" << false << "" << 0 << 0;
    QTest::newRow("four parts") << "10.0.0.1:443:2:1" << false << "" << 0 << 0;
    QTest::newRow("empty") << "" << false << "" << 0 << 0;
}

void TestNodeModel::addressText()
{
    QFETCH(QString, text);
    QFETCH(bool, read);
    QFETCH(QString, ip);
    QFETCH(int, port);
    QFETCH(int, grade);
    QString gotIp;
    quint16 gotPort = 99;
    int gotGrade = 99;
    QCOMPARE(Country::parseAddressText(text, &gotIp, &gotPort, &gotGrade), read);
    // When the parse fails, the outputs are left unchecked.
    if (!read)
        return;
    QCOMPARE(gotIp, ip);
    QCOMPARE(int(gotPort), port);
    QCOMPARE(gotGrade, grade);
}

void TestNodeModel::nodeFromDatabaseRow()
{
    Country country(2, 3, QStringLiteral("港台"), QString());
    const QString good = m_cipher.encryptText(QStringLiteral("198.51.100.4:1443:3"));
    Node *node = country.addNodeFromDb(4, 5, "香港 01", "线路", good, 2, 6, 7, true, 1, 0, 0, m_cipher);
    QVERIFY(node);
    QCOMPARE(node->ip, QStringLiteral("198.51.100.4"));
    QCOMPARE(node->port, quint16(1443));
    QCOMPARE(node->grade, 3);
    QCOMPARE(node->nums, 5);
    QCOMPARE(node->country_sort, 6);
    QCOMPARE(node->sort, 7);
    QVERIFY(node->iscollected);
    QCOMPARE(node->stop_ts, 0);

    const QString twoParts = m_cipher.encryptText(QStringLiteral("198.51.100.5:1443"));
    // A deciphered address with only two parts, or a text that does not decipher, gives nullptr
    // and adds nothing, so the country still holds one node.
    QCOMPARE(country.addNodeFromDb(5, 0, "x", "", twoParts, 2, 0, 0, false, 0, 0, 0, m_cipher), nullptr);
    QCOMPARE(country.addNodeFromDb(6, 0, "x", "", QStringLiteral("not enciphered"), 2, 0, 0, false, 0, 0, 0, m_cipher),
             nullptr);
    QCOMPARE(country.nodes.size(), 1);
}

void TestNodeModel::countries()
{
    // Every service model call below runs under this lock.
    QMutexLocker lock(&m_service->modelLock());
    Country *us = m_service->getOrCreateCountry(1, 2, QStringLiteral("美国"), QString());
    us->addOrUpdateNode(11, 0, "US 01", "", "192.0.2.11", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    m_service->getOrCreateCountry(5, 5, QStringLiteral("欧洲"), QString());
    // an existing country keeps its values
    QCOMPARE(m_service->getOrCreateCountry(1, 9, QStringLiteral("other"), QStringLiteral("x.png")), us);
    QCOMPARE(us->name, QStringLiteral("美国"));
    QCOMPARE(us->sort, 2);
    // countryIds keeps creation order, and the second request for id 1 did not add an entry.
    QCOMPARE(m_service->countryIds(), (QList<int>{1, 5}));

    // The free country is made on first request with id 1001, sort 0 and name "free", goes to the
    // end of countryIds, and the same object comes back on later calls.
    Country *free = m_service->freeCountry();
    QCOMPARE(free->id, 1001);
    QCOMPARE(free->sort, 0);
    QCOMPARE(free->name, QStringLiteral("free"));
    QCOMPARE(m_service->freeCountry(), free);

    // Removing an unknown id changes nothing.
    m_service->removeCountry(77);
    QCOMPARE(m_service->countryIds(), (QList<int>{1, 5, 1001}));
    // Removing a country takes it out of countryIds, countries and countryMap alike, so all three
    // stay in step.
    m_service->removeCountry(1);
    QCOMPARE(m_service->findCountry(1), nullptr);
    QCOMPARE(m_service->countryIds(), (QList<int>{5, 1001}));
    QCOMPARE(m_service->countries().size(), 2);
    QCOMPARE(m_service->countryMap().size(), 2);
}

// Node 5 moves from country 2 to country 3: the copy in 2 is hidden, 3
// shows it, and the node's country follows.
void TestNodeModel::nodeMovedBetweenCountries()
{
    QMutexLocker lock(&m_service->modelLock());
    Country *from = m_service->getOrCreateCountry(2, 3, QStringLiteral("港台"), QString());
    Country *to = m_service->getOrCreateCountry(3, 4, QStringLiteral("日韩俄"), QString());
    from->addOrUpdateNode(5, 0, "HK 05", "", "192.0.2.5", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    // moveNode records the country in nodeCountryIds; the node object itself stays where it was.
    m_service->moveNode(5, 2);
    QCOMPARE(m_service->nodeCountryIds().value(5), 2);

    m_service->moveNode(5, 3);
    // With the map pointing at country 3, the add there shows that copy and hides the one left in
    // country 2; findNode still finds the hidden copy.
    to->addOrUpdateNode(5, 0, "JP 05", "", "192.0.2.5", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    QCOMPARE(m_service->nodeCountryIds().value(5), 3);
    QVERIFY(!from->findNode(5)->isEffected);
    QVERIFY(to->findNode(5)->isEffected);

    // moving it back shows it there again once the refresh adds it
    m_service->moveNode(5, 2);
    from->addOrUpdateNode(5, 0, "HK 05", "", "192.0.2.5", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    QVERIFY(from->findNode(5)->isEffected);
    QVERIFY(!to->findNode(5)->isEffected);
}

void TestNodeModel::pickRandomNode()
{
    QMutexLocker lock(&m_service->modelLock());
    // With an empty model there is nothing to pick.
    QVERIFY(!m_service->pickRandomNode());

    Country *only = m_service->getOrCreateCountry(4, 4, QStringLiteral("东南亚"), QString());
    only->addOrUpdateNode(40, 0, QString(), "", "192.0.2.40", 1, 1, 2, 0, 0, false, 0, 0, 0, 0);
    // Node 40 has no name, so it cannot be picked.
    QVERIFY(!m_service->pickRandomNode()); // no named node
    only->addOrUpdateNode(41, 0, "SG 01", "", "192.0.2.41", 2443, 1, 2, 0, 0, false, 0, 0, 0, 0);
    QVERIFY(m_service->pickRandomNode());
    // Picking sets the direct server address and port from the chosen node and adds its host to
    // triedDirectHosts.
    QCOMPARE(m_service->directServerAddress(), QStringLiteral("192.0.2.41"));
    QCOMPARE(m_service->directServerPort(), quint16(2443));
    QCOMPARE(m_service->triedDirectHosts(), QStringList{"192.0.2.41"});

    // tried already: nothing is chosen, the previous server stays
    QVERIFY(!m_service->pickRandomNode());
    QCOMPARE(m_service->directServerAddress(), QStringLiteral("192.0.2.41"));
}

// A worker that began before the logout emptied the model finds out once it
// holds the lock, and does not fill the model again.
void TestNodeModel::lateWorkerAfterClear()
{
    {
        QMutexLocker lock(&m_service->modelLock());
        m_service->getOrCreateCountry(1, 1, QStringLiteral("美国"), QString())
            ->addOrUpdateNode(1, 0, "US", "", "192.0.2.1", 443, 1, 2, 0, 0, false, 0, 0, 0, 0);
        // Weights and node-country ids are filled as well, so the checks at the end show that
        // clearModel empties them too.
        m_service->nodeWeights().insert(1, 4);
        m_service->nodeCountryIds().insert(1, 1);
    }
    QSemaphore begun;
    QSemaphore goOn;
    // A raw pointer is captured because the unique_ptr cannot be copied into the lambda; the test
    // waits for the result, so the service outlives the worker.
    ProgramService *service = m_service.get();
    QFuture<bool> worker = QtConcurrent::run([service, &begun, &goOn] {
        // The generation is read before the lock, the way a worker reads it before it parses a
        // reply.
        const quint64 generation = service->modelGeneration();
        begun.release();
        goOn.acquire(); // the reply is being parsed meanwhile
        QMutexLocker lock(&service->modelLock());
        if (service->modelGeneration() != generation)
            return false;
        service->getOrCreateCountry(2, 2, QStringLiteral("late"), QString());
        return true;
    });
    // The 10 s bound makes a worker that never starts fail the test instead of hanging it.
    QVERIFY(begun.tryAcquire(1, 10000));
    // clearModel runs between the worker's two generation reads; the false result shows that the
    // generation changed.
    m_service->clearModel();
    goOn.release();
    QVERIFY(!worker.result());
    QVERIFY(m_service->countries().isEmpty());
    QVERIFY(m_service->countryIds().isEmpty());
    QVERIFY(m_service->countryMap().isEmpty());
    QVERIFY(m_service->nodeWeights().isEmpty());
    QVERIFY(m_service->nodeCountryIds().isEmpty());
}

// The carried seed: its countries in table order with their nodes, the
// Chinese texts, the addresses deciphered under the installation's key.
void TestNodeModel::loadSeed()
{
    // Chinese names on, so the country and node texts below come from the Chinese columns.
    m_service->setChineseNames(true);
    QVERIFY(m_service->loadNodeDatabase());
    QMutexLocker lock(&m_service->modelLock());
    QCOMPARE(m_service->countryIds(), (QList<int>{10, 1, 2, 3, 4, 8, 5, 6, 7}));
    QList<int> sizes;
    QList<int> sorts;
    for (const Country *c : m_service->countries()) {
        sizes << c->nodes.size();
        sorts << c->sort;
    }
    // The sizes add up to 38, the same count as the nodeCountryIds entries checked below.
    QCOMPARE(sizes, (QList<int>{4, 6, 5, 5, 4, 3, 5, 3, 3}));
    QCOMPARE(sorts, (QList<int>{1, 2, 3, 4, 4, 4, 5, 6, 7}));
    QCOMPARE(m_service->findCountry(10)->name, QStringLiteral("影音流媒体"));

    // node 1: the first seed node, 198.51.100.10 port 1443, grade 1
    const Node *first = m_service->findCountry(10)->findNode(1);
    QVERIFY(first);
    QCOMPARE(first->name, QStringLiteral("影音 01"));
    QCOMPARE(first->info, QStringLiteral("线路 01"));
    QCOMPARE(first->ip, QStringLiteral("198.51.100.10"));
    QCOMPARE(first->port, quint16(1443));
    QCOMPARE(first->grade, 1);
    // A loaded node's ping is its display level, anywhere from 2 to 4, so only the range is
    // checked.
    QVERIFY(first->ping >= 2 && first->ping <= 4);
    QVERIFY(first->isEffected);
    QCOMPARE(m_service->nodeCountryIds().size(), 38);
    // Loading the seed gives no node weights.
    QVERIFY(m_service->nodeWeights().isEmpty());

    QCOMPARE(m_service->lastNodeTimestamp(), qint64(1706339008));
    QCOMPARE(m_service->dnsServers(), (QStringList{"223.5.5.5", "114.114.114.114", "8.8.4.4", "1.1.1.1"}));
    QCOMPARE(m_service->domainMap(), (QMap<int, QString>{{0, "api.vexalo.example"}}));
    QCOMPARE(m_service->picDomains(), QStringList{"pic.vexalo.example"});
    QVERIFY(m_service->baseIp().isEmpty());
    QVERIFY(m_service->baseUrl().isEmpty());
}

void TestNodeModel::loadGroupsAndSortKeys()
{
    // Countries 20 and 12 with nodes in interleaved rows, the free-node
    // country with a row of its own, country 30 without nodes.
    fixture(QStringLiteral(
                "delete from t_country; delete from t_node; delete from t_domain; delete from t_picurl;"
                "update t_ts set timestamp=0;"
                "insert into t_country values (20,'B','乙',5,''),(12,'A','甲',3,''),(1001,'F','免费',0,''),"
                "(30,'E','空',9,'');"
                "insert into t_node values (1,0,'一',%1,136,20,'信息一',7,2,0,'one','info one',0);"
                "insert into t_node values (2,3,'二',%2,136,12,'信息二',8,1,1,'two','info two',1);"
                "insert into t_node values (3,0,'三',%3,136,20,'信息三',7,1,0,'three','info three',2);"
                "insert into t_node values (4,0,'四',%4,136,20,'',0,0,0,'four','',0);"
                "insert into t_node values (5,0,'五',%5,136,1001,'',0,0,0,'five','',0);"
                "insert into t_node values (2,9,'二乙',%6,136,20,'',7,3,0,'two b','',0);"
                "insert into t_domain values (1,%7),(2,%8);"
                "insert into t_picurl values (1,%9),(2,%10);")
                .arg(enc("192.0.2.1:443:1"), enc("192.0.2.2:8443:2"), enc("192.0.2.3:443:3"),
                     enc("192.0.2.4:443"), enc("192.0.2.5:443:0"), enc("198.51.100.2:443:1"),
                     enc("https://api.example.test:8443"), enc("plain.example.test"),
                     enc("http://198.51.100.7/a.png,http://198.51.100.7/b.png"), enc("http://198.51.100.7/c.png")));
    // Chinese names off: node texts come from the English columns, while the checks below show
    // country 12 keeping "甲".
    m_service->setChineseNames(false);
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(m_service->loadNodeDatabase());
    QVERIFY(m_service->loadNodeDatabase()); // again, as at a login: nothing doubles

    QMutexLocker lock(&m_service->modelLock());
    // Country 30 has no nodes and does not enter the model; the free country 1001 does, with no
    // nodes.
    QCOMPARE(m_service->countryIds(), (QList<int>{20, 12, 1001}));
    QCOMPARE(m_service->findCountry(12)->sort, 14);
    QCOMPARE(m_service->findCountry(12)->name, QStringLiteral("甲"));
    QCOMPARE(m_service->findCountry(20)->sort, 5);

    QList<Node *> nodes;
    m_service->findCountry(20)->appendNodes(nodes);
    QList<int> ids;
    for (const Node *n : nodes)
        ids << n->id;
    // Node 4 is still in nodeCountryIds below, even though its two-part address keeps it out of
    // the country.
    QCOMPARE(ids, (QList<int>{1, 3, 2})); // table order; node 4's address has two parts
    const Node *one = nodes.at(0);
    QCOMPARE(one->name, QStringLiteral("one"));
    QCOMPARE(one->info, QStringLiteral("info one"));
    QCOMPARE(one->country_sort, 7);
    QCOMPARE(one->sort, 2);
    const Node *two = m_service->findCountry(12)->findNode(2);
    QCOMPARE(two->ip, QStringLiteral("192.0.2.2"));
    QCOMPARE(two->port, quint16(8443));
    QCOMPARE(two->grade, 2);
    QCOMPARE(two->country_sort, 8);
    QCOMPARE(two->sort, 1);
    QVERIFY(two->iscollected);
    QCOMPARE(two->only_recharge_show, 1);
    QCOMPARE(two->nums, 3);

    // the free nodes are never read from the file
    QVERIFY(m_service->findCountry(1001)->nodes.isEmpty());
    QVERIFY(!m_service->nodeCountryIds().contains(5));
    // node 2 was first seen in country 20, with weight 9
    QCOMPARE(m_service->nodeCountryIds(), (QMap<int, int>{{1, 20}, {2, 20}, {3, 20}, {4, 20}}));
    QCOMPARE(m_service->nodeWeights(), (QMap<int, int>{{2, 9}}));

    // The scheme and port are dropped from the first domain row; a bare host stays as it is.
    QCOMPARE(m_service->domainMap(), (QMap<int, QString>{{1, "api.example.test"}, {2, "plain.example.test"}}));
    // The first picture row is split at its comma into two entries; the second row's entry is not
    // among them.
    QCOMPARE(m_service->picDomains(),
             (QStringList{"http://198.51.100.7/a.png", "http://198.51.100.7/b.png"}));
    // The DNS list still has four entries with the domain tables emptied.
    QCOMPARE(m_service->dnsServers().size(), 4);
    // With the stored time stamp 0, the loaded one is the load time less 1800 seconds, so it must
    // lie between the time before the load and now, each less 1800.
    QVERIFY(m_service->lastNodeTimestamp() >= before - 1800);
    QVERIFY(m_service->lastNodeTimestamp() <= QDateTime::currentSecsSinceEpoch() - 1800);
}

void TestNodeModel::storedBaseAddress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("baseUrl"); // a regular expression
    // A bare address becomes an http URL with a port; the capture lets the test check that port's
    // range.
    QTest::newRow("bare address") << "192.0.2.9" << "^http://192\\.0\\.2\\.9:(\\d+)$";
    QTest::newRow("URL") << "https://api.example.test" << "^https://api\\.example\\.test$";
    // Nothing stored gives an empty base URL.
    QTest::newRow("empty") << "" << "^$";
}

void TestNodeModel::storedBaseAddress()
{
    QFETCH(QString, stored);
    QFETCH(QString, baseUrl);
    // t_ip holds a single row here, with the stored text enciphered.
    fixture(QStringLiteral("delete from t_ip; insert into t_ip values (1,%1);").arg(enc(stored)));
    QVERIFY(m_service->loadNodeDatabase());
    QCOMPARE(m_service->baseIp(), stored);
    const QRegularExpressionMatch m = QRegularExpression(baseUrl).match(m_service->baseUrl());
    QVERIFY2(m.hasMatch(), qPrintable(m_service->baseUrl()));
    // Only the bare-address pattern has a capture group, so only that row checks the port range,
    // 10000 to 10098.
    if (m.lastCapturedIndex() == 1) {
        const int port = m.captured(1).toInt();
        QVERIFY2(port >= 10000 && port <= 10098, qPrintable(m.captured(1)));
    }
}

QTEST_GUILESS_MAIN(TestNodeModel)
#include "tst_nodemodel.moc"
