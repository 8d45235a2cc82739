/*
 * Runs ProgramService's node-database writers and NodeDatabase change sets against the seed
 * database of a freshly wiped TempProfile. Each result is checked through SqliteShell queries on
 * the file rather than through the service. init wipes the profile, builds a new ProgramService
 * with a RecordingRunner as its command runner, and requires the database file to exist; cleanup
 * destroys the service. Enciphered columns are read back with the key from the
 * client/nodeDbCipherKey setting. Model checks first reload through loadNodeDatabase and hold
 * modelLock while reading countries and nodes.
 */
#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "service/nodedatabase.h"
#include "service/programservice.h"
#include "support/platform/recordingrunner.h"
#include "support/service/sqliteshell.h"
#include "support/service/tempprofile.h"

#include <QSqlDatabase>
#include <QtConcurrent>

// The node database's writers on the installed seed, read back with Debian's
// sqlite3 program: every statement, texts that look like SQL, change sets
// that fail half-way, and writers on several threads at once.
class TestNodeDatabase : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nodeWeight();
    void collected_data();
    void collected();
    void nodeAddressAndPing();
    void baseIpAndPictureDomain();
    void addAndDeleteNode();
    void hostileText_data();
    void hostileText();
    void failedStatementRollsBack();
    void failedWriterKeepsModel();
    void workersWriteAtOnce();
    void isIP_data();
    void isIP();
    void missingFile();

private:
    // Comes from the service's paths, so it is only usable between init and cleanup.
    QString db() const { return m_service->paths().nodeDbPath; }
    // Each row comes back as a JSON object keyed by column name.
    QJsonArray rows(const QString &query) const { return SqliteShell::rows(db(), query); }
    // Gives the value of a query that yields exactly one row with one column.
    QJsonValue one(const QString &query) const;
    // Runs raw SQL on the file through the shell and fails the test with the shell's error text.
    void fixture(const QString &sql);

    // Created once in initTestCase and wiped before each test.
    std::unique_ptr<TempProfile> m_profile;
    RecordingRunner m_runner;
    std::unique_ptr<ProgramService> m_service;
    // Its key is set in initTestCase and used to read the msg, ip and domain columns.
    StringCipher m_cipher;
};

void TestNodeDatabase::initTestCase()
{
    m_profile = std::make_unique<TempProfile>();
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    m_cipher.setKey(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
}

void TestNodeDatabase::init()
{
    // Wipes before building the service, so each test works on a newly installed seed file.
    m_profile->wipe();
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    QVERIFY(QFileInfo(db()).isFile());
}

void TestNodeDatabase::cleanup()
{
    m_service.reset();
}

QJsonValue TestNodeDatabase::one(const QString &query) const
{
    const QJsonArray result = rows(query);
    // Zero rows, several rows or several columns all give Undefined.
    if (result.size() != 1 || result.first().toObject().size() != 1)
        return QJsonValue(QJsonValue::Undefined);
    return *result.first().toObject().begin();
}

void TestNodeDatabase::fixture(const QString &sql)
{
    QString error;
    QVERIFY2(SqliteShell::exec(db(), sql, &error), qPrintable(error));
}

void TestNodeDatabase::nodeWeight()
{
    // In the seed every other row's nums is 0; the later sum check depends on that.
    fixture("update t_node set nums=3 where id=7");
    QVERIFY(m_service->addNodeWeight(7));
    QVERIFY(m_service->addNodeWeight(7));
    // Starts at 3 and gets two increments: 3 + 1 + 1 = 5, both in the file and in the model.
    QCOMPARE(one("select nums from t_node where id=7").toInt(), 5);
    QCOMPARE(m_service->nodeWeights().value(7), 5);
    // the other rows keep theirs
    QCOMPARE(one("select sum(nums) from t_node").toInt(), 5);

    // no such row: nothing written, the weight still counts from 0
    QVERIFY(m_service->addNodeWeight(4242));
    // The model counts 0 + 1 = 1 for an id that has no row.
    QCOMPARE(m_service->nodeWeights().value(4242), 1);
    QCOMPARE(one("select count(*) from t_node where id=4242").toInt(), 0);
}

void TestNodeDatabase::collected_data()
{
    QTest::addColumn<bool>("chinese");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("marked");
    // Node 5 is marked only when the name given matches its name in the list's language. Chinese
    // list with "美国 01" gives 1, English list with "USA 01" gives 1, English list with the Chinese
    // name gives 0, and "美国 02" gives 0.
    QTest::newRow("Chinese name") << true << "美国 01" << 1;
    QTest::newRow("English name") << false << "USA 01" << 1;
    QTest::newRow("Chinese name, English list") << false << "美国 01" << 0;
    QTest::newRow("other name") << true << "美国 02" << 0;
}

void TestNodeDatabase::collected()
{
    QFETCH(bool, chinese);
    QFETCH(QString, name);
    QFETCH(int, marked);
    // node 5 is the first node of country 1 ("美国 01", "USA 01")
    m_service->setChineseNames(chinese);
    // The second argument is 99 when marking and 1 when unmarking, yet both calls act on node 5.
    QVERIFY(m_service->updateNodeCollected(name, 99, 5, true));
    QCOMPARE(one("select iscollected from t_node where id=5").toInt(), marked);
    if (marked) {
        QVERIFY(m_service->updateNodeCollected(name, 1, 5, false));
        QCOMPARE(one("select iscollected from t_node where id=5").toInt(), 0);
    }
}

void TestNodeDatabase::nodeAddressAndPing()
{
    QVERIFY(m_service->saveNodeAddress(9, QStringLiteral("203.0.113.99"), 8443, 3));
    QCOMPARE(m_cipher.decryptText(one("select msg from t_node where id=9").toString()),
             QStringLiteral("203.0.113.99:8443:3"));
    QVERIFY(m_service->updateNodePing(9, 57));
    QCOMPARE(one("select ping from t_node where id=9").toInt(), 57);
    // The new ping lands on row 9 only.
    QCOMPARE(one("select count(*) from t_node where ping=57").toInt(), 1);

    // the model reads it back as the node's address
    m_service->setChineseNames(true);
    QVERIFY(m_service->loadNodeDatabase());
    // Node pointers belong to the model, so they are read only while holding its lock.
    QMutexLocker lock(&m_service->modelLock());
    const Node *node = m_service->findCountry(m_service->nodeCountryIds().value(9))->findNode(9);
    QCOMPARE(node->ip, QStringLiteral("203.0.113.99"));
    QCOMPARE(node->port, quint16(8443));
    QCOMPARE(node->grade, 3);
}

void TestNodeDatabase::baseIpAndPictureDomain()
{
    // The seed has no t_ip row, so the first save inserts id 1.
    QCOMPARE(one("select count(*) from t_ip").toInt(), 0);
    QVERIFY(m_service->saveBaseIp(QStringLiteral("198.51.100.20")));
    QCOMPARE(one("select id from t_ip").toInt(), 1);
    QVERIFY(m_service->saveBaseIp(QStringLiteral("198.51.100.21")));
    // The second save replaces the value in place instead of adding a row.
    QCOMPARE(one("select count(*) from t_ip").toInt(), 1);
    QCOMPARE(m_cipher.decryptText(one("select ip from t_ip where id=1").toString()), QStringLiteral("198.51.100.21"));

    QVERIFY(m_service->savePicDomain(QStringLiteral("http://198.51.100.7/logo.png")));
    QCOMPARE(one("select count(*) from t_picurl").toInt(), 1);
    QCOMPARE(m_cipher.decryptText(one("select domain from t_picurl where id=1").toString()),
             QStringLiteral("http://198.51.100.7/logo.png"));
    // With the row deleted, the next save inserts again with id 1.
    fixture("delete from t_picurl");
    QVERIFY(m_service->savePicDomain(QStringLiteral("http://198.51.100.8/logo.png")));
    QCOMPARE(one("select id from t_picurl").toInt(), 1);

    QVERIFY(m_service->loadNodeDatabase());
    QCOMPARE(m_service->baseIp(), QStringLiteral("198.51.100.21"));
    QCOMPARE(m_service->picDomains(), QStringList{"http://198.51.100.8/logo.png"});
}

void TestNodeDatabase::addAndDeleteNode()
{
    QVERIFY(m_service->addDbNode(500, QStringLiteral("新 01"), QStringLiteral("192.0.2.50"), 443, 2, 3, 1,
                                 QStringLiteral("two words"), 4, 5, true, QStringLiteral("New 01"),
                                 QStringLiteral("info en"), 1));
    const QJsonArray added = rows("select * from t_node where id=500");
    QCOMPARE(added.size(), 1);
    const QJsonObject row = added.first().toObject();
    // A new node starts with weight 0.
    QCOMPARE(row.value("nums").toInt(), 0);
    QCOMPARE(row.value("name").toString(), QStringLiteral("新 01"));
    QCOMPARE(m_cipher.decryptText(row.value("msg").toString()), QStringLiteral("192.0.2.50:443:2"));
    QCOMPARE(row.value("ping").toInt(), 3);
    QCOMPARE(row.value("country_id").toInt(), 1);
    QCOMPARE(row.value("info").toString(), QStringLiteral("two words")); // blanks stay blanks
    QCOMPARE(row.value("country_sort").toInt(), 4);
    QCOMPARE(row.value("sort").toInt(), 5);
    QCOMPARE(row.value("iscollected").toInt(), 1);
    QCOMPARE(row.value("name_en").toString(), QStringLiteral("New 01"));
    QCOMPARE(row.value("info_en").toString(), QStringLiteral("info en"));
    QCOMPARE(row.value("only_recharge_show").toInt(), 1);

    // a null name is stored as ""
    QVERIFY(m_service->addDbNode(501, QString(), QStringLiteral("192.0.2.51"), 443, 1, 0, 1, QString(), 0, 0,
                                 false, QString(), QString(), 0));
    QCOMPARE(one("select name from t_node where id=501").toString(), QString(""));

    // only the row of that id and country goes
    fixture("insert into t_node select 500,nums,name,msg,ping,2,info,country_sort,sort,iscollected,name_en,"
            "info_en,only_recharge_show from t_node where id=500");
    // Arguments are the country and then the id, so only country 1's copy is deleted.
    QVERIFY(m_service->deleteDbNode(1, 500));
    QCOMPARE(one("select country_id from t_node where id=500").toInt(), 2);
}

void TestNodeDatabase::hostileText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("quotes") << R"(O'Brien "the" node)";
    QTest::newRow("statement end") << "'; DROP TABLE t_node; --";
    QTest::newRow("placeholders") << "?, :id, @x, $y";
    QTest::newRow("comma and blanks") << " a, b ;\n c ";
    QTest::newRow("non-ASCII") << QStringLiteral("日本 東京 🚀");
}

// Texts are bound, not pasted: whatever they hold is stored and read back
// as it is, and every table is still there.
void TestNodeDatabase::hostileText()
{
    QFETCH(QString, text);
    // The same text goes into all four text columns.
    QVERIFY(m_service->addDbNode(600, text, QStringLiteral("192.0.2.60"), 443, 1, 2, 1, text, 0, 0, false, text,
                                 text, 0));
    const QJsonObject row = rows("select name, info, name_en, info_en from t_node where id=600").first().toObject();
    for (const char *column : {"name", "info", "name_en", "info_en"})
        QCOMPARE(row.value(QLatin1String(column)).toString(), text);
    // The count of tables whose names match 't_%' must stay at the seed's seven; in LIKE, '_'
    // matches any one character.
    QCOMPARE(one("select count(*) from sqlite_master where type='table' and name like 't_%'").toInt(), 7);

    // a name that only looks like a condition matches its own row only
    m_service->setChineseNames(true);
    QVERIFY(m_service->updateNodeCollected(text, 1, 600, true));
    // The condition-shaped name matches no row, so node 600 stays marked.
    QVERIFY(m_service->updateNodeCollected(QStringLiteral("x' or '1'='1"), 1, 600, false));
    QCOMPARE(one("select iscollected from t_node where id=600").toInt(), 1);
    // No seed row is marked, so a sum of 1 means only node 600 changed.
    QCOMPARE(one("select sum(iscollected) from t_node").toInt(), 1);

    // Any text is stored as the base IP; it is not checked for being an address.
    QVERIFY(m_service->saveBaseIp(text));
    QVERIFY(m_service->loadNodeDatabase());
    QCOMPARE(m_service->baseIp(), text);
    QMutexLocker lock(&m_service->modelLock());
    QCOMPARE(m_service->findCountry(1)->findNode(600)->name, text);
}

// A change set with a failing statement leaves nothing behind.
void TestNodeDatabase::failedStatementRollsBack()
{
    const int before = one("select count(*) from t_node").toInt();
    {
        NodeDatabase handle(db());
        QVERIFY(handle.begin());
        QVERIFY(handle.exec("update t_node set nums=77 where id=1"));
        // Inserts id 99; the next insert reuses that id and must fail.
        QVERIFY(handle.exec("insert into t_country values (?,?,?,?,?)", {99, "X", "X", 1, ""}));
        QVERIFY(!handle.exec("insert into t_country values (?,?,?,?,?)", {99, "dup", "dup", 1, ""}));
        // A statement after the failure still reports success, but the set stays marked as failed.
        QVERIFY(handle.exec("delete from t_node where id=2"));
        QVERIFY(handle.failed());
        // A failed set refuses to commit and is rolled back, leaving no set open.
        QVERIFY(!handle.commit());
        QVERIFY(!handle.inChangeSet());
    }
    // Row 1 is back at its seed value of 0.
    QCOMPARE(one("select nums from t_node where id=1").toInt(), 0);
    QCOMPARE(one("select count(*) from t_country where id=99").toInt(), 0);
    QCOMPARE(one("select count(*) from t_node").toInt(), before);

    // an unfinished set is rolled back when its handle goes, and the next
    // set on the same connection works
    {
        // This handle is never committed, so closing it must roll the change back.
        NodeDatabase handle(db());
        QVERIFY(handle.begin());
        QVERIFY(handle.exec("update t_node set nums=78 where id=1"));
    }
    QCOMPARE(one("select nums from t_node where id=1").toInt(), 0);
    NodeDatabase handle(db());
    QVERIFY(handle.begin());
    QVERIFY(handle.exec("update t_node set nums=79 where id=1"));
    QVERIFY(handle.commit());
    QCOMPARE(one("select nums from t_node where id=1").toInt(), 79);
}

// A writer whose statement the database refuses reports it and changes
// neither the file nor the model.
void TestNodeDatabase::failedWriterKeepsModel()
{
    // Triggers refuse any update of node 7 and any insert into t_ip.
    fixture("update t_node set nums=3 where id=7;"
            "create trigger refuse before update on t_node when new.id=7 begin select raise(abort,'refused'); end;"
            "create trigger refuse_ip before insert on t_ip begin select raise(abort,'refused'); end;");
    QVERIFY(!m_service->addNodeWeight(7));
    // A refused write leaves the in-memory weight untouched as well.
    QVERIFY(!m_service->nodeWeights().contains(7));
    QCOMPARE(one("select nums from t_node where id=7").toInt(), 3);
    // Saving an address updates row 7, so the trigger refuses it too.
    QVERIFY(!m_service->saveNodeAddress(7, "192.0.2.1", 1, 1));
    QVERIFY(!m_service->saveBaseIp(QStringLiteral("198.51.100.1")));
    QCOMPARE(one("select count(*) from t_ip").toInt(), 0);
}

// Two pool threads and the main thread write at once, each on a connection
// of its own thread: no increment is lost, no set fails, and the workers'
// connections are gone afterwards.
void TestNodeDatabase::workersWriteAtOnce()
{
    constexpr int kRounds = 150;
    const QString path = db();
    // Each round opens a new handle and records its connection name. It then reads node id's
    // weight and writes it back plus one, inside one change set.
    const auto worker = [path](int id) {
        QStringList names;
        for (int round = 0; round < kRounds; ++round) {
            NodeDatabase handle(path);
            names << handle.connectionName();
            handle.begin();
            QSqlQuery q = handle.query();
            // If the read fails, -1000 makes the final total come out wrong.
            int nums = -1000;
            if (handle.run(q, QStringLiteral("select nums from t_node where id=?"), {id}) && q.next())
                nums = q.value(0).toInt();
            // Finishes the read statement before the update on the same handle.
            q.finish();
            handle.exec(QStringLiteral("update t_node set nums=? where id=?"), {nums + 1, id});
            // A commit that fails ends the worker with the "failed" marker.
            if (!handle.commit())
                return QStringList{QStringLiteral("failed")};
        }
        return names;
    };
    // Both workers increment node 1 while the main thread increments node 2 through the service.
    QFuture<QStringList> a = QtConcurrent::run(worker, 1);
    QFuture<QStringList> b = QtConcurrent::run(worker, 1);
    for (int round = 0; round < kRounds; ++round)
        QVERIFY(m_service->addNodeWeight(2));
    const QStringList namesA = a.result();
    const QStringList namesB = b.result();
    QVERIFY(!namesA.contains("failed") && !namesB.contains("failed"));
    // Pool threads never use the kept connection.
    QVERIFY(!namesA.contains(NodeDatabase::keptConnectionName));
    // The two threads never share a connection name.
    QVERIFY(!QSet<QString>(namesA.begin(), namesA.end()).intersects(QSet<QString>(namesB.begin(), namesB.end())));
    // 2 × 150 = 300: no increment on node 1 is lost, even though each one reads and then writes
    // the same row.
    QCOMPARE(one("select nums from t_node where id=1").toInt(), 2 * kRounds);
    QCOMPARE(one("select nums from t_node where id=2").toInt(), kRounds);
    // Once the workers finish, only the kept connection is left registered.
    QCOMPARE(QSqlDatabase::connectionNames(), QStringList{NodeDatabase::keptConnectionName});
}

void TestNodeDatabase::isIP_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ip");
    // Four dot-separated parts, each from 0 to 255, with nothing before or after them.
    QTest::newRow("address") << "10.0.0.1" << true;
    QTest::newRow("all 255") << "255.255.255.255" << true;
    QTest::newRow("part above 255") << "10.0.0.256" << false;
    QTest::newRow("three parts") << "10.0.0" << false;
    QTest::newRow("leading blank") << " 10.0.0.1" << false;
    QTest::newRow("trailing text") << "10.0.0.1x" << false;
    QTest::newRow("host name") << "example.test" << false;
    QTest::newRow("empty") << "" << false;
}

void TestNodeDatabase::isIP()
{
    QFETCH(QString, text);
    QFETCH(bool, ip);
    QCOMPARE(ProgramService::isIP(text), ip);
}

// With the file gone (removed by the user), loading and writing fail
// without making a new, empty file.
void TestNodeDatabase::missingFile()
{
    // Closes the service's own connection before removing the file.
    m_service->closeRuntimeDatabase();
    QVERIFY(QFile::remove(db()));
    QVERIFY(!m_service->loadNodeDatabase());
    QVERIFY(!m_service->addNodeWeight(1));
    QVERIFY(!m_service->saveBaseIp(QStringLiteral("198.51.100.1")));
    // None of the failed calls brings the file back.
    QVERIFY(!QFileInfo::exists(db()));
    QMutexLocker lock(&m_service->modelLock());
    // After a failed load the model holds no countries.
    QVERIFY(m_service->countries().isEmpty());
}

QTEST_GUILESS_MAIN(TestNodeDatabase)
#include "tst_nodedatabase.moc"
