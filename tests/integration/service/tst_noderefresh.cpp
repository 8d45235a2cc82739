#include <QtTest>

#include "assets/resourcebundle.h"
#include "core/apipaths.h"
#include "core/appsettings.h"
#include "crypto/stringcipher.h"
#include "fakes/backend/fakebackend.h"
#include "net/apiservice.h"
#include "platform/commandrunner.h"
#include "service/programservice.h"
#include "support/service/nodehashes.h"
#include "support/service/sqliteshell.h"
#include "support/service/tempprofile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>

// The node refresh of a signed-in client against the fake backend, in the
// test's own network namespace: node changes, dynamic node data and the
// recommended nodes, one after the other at login and on the node timer;
// node hashes that come back out of order; the recommended-node request
// while the backend answers "Unavailable"; the unusual-node report and the
// node-limit notice as the backend receives them; ping on loopback. The
// test hands replies to the service as the window's reply dispatch does.
class TestNodeRefresh : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void chainAtLoginAndOnTheTimer();
    void chainGoesOnAfterFailures();
    void unavailableThenAnswered();
    void unavailableForever();
    void replyAfterLogout();
    void nodeHashesOutOfOrder();
    void reportsAsReceived();
    void pingOnLoopback();

private:
    void setRoutes(const QJsonObject &extra);
    bool signIn();
    QList<FakeRequest> requestsTo(const QString &path) const;
    // The paths of the recorded requests, in the order they arrived.
    QStringList order() const;

    std::unique_ptr<TempProfile> m_profile;
    FakeBackend m_backend;
    ProcessRunner m_runner;
    std::unique_ptr<ProgramService> m_service;
    QMetaObject::Connection m_dispatch;
    // Replies handed to the service, by path.
    QHash<QString, int> m_dispatched;
};

namespace {

const QString kToken = QStringLiteral("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
constexpr qint64 kSeedTimestamp = 1706339008;
constexpr qint64 kNext = 1706340000;

QJsonObject answer(const QJsonValue &json, int delayMs = 0)
{
    QJsonObject a{{"json", json}};
    if (delayMs)
        a.insert("delay_ms", delayMs);
    return a;
}

QJsonObject text(const QString &body, int status = 200)
{
    return QJsonObject{{"status", status}, {"body", body}};
}

QJsonObject envelope(int code, const QJsonValue &data)
{
    return QJsonObject{{"errorCode", code}, {"msg", ""}, {"data", data}};
}

QJsonObject changes()
{
    const QJsonObject created{{"id", 900},        {"country_id", 1}, {"name", "美国 新"}, {"info", "新 线路"},
                              {"name_en", "US new"}, {"info_en", "new"}, {"hash", NodeHashes::make("198.51.100.7:8443")},
                              {"node_class", 2},  {"country_zh", "美国"}, {"country_sort", 2}, {"sort", 1},
                              {"only_recharge_show", 0}};
    return envelope(0, QJsonObject{{"timestamp", kNext},
                                   {"nodes", QJsonObject{{"create_nodes", QJsonArray{created}}, {"delete_nodes", QJsonArray()}}},
                                   {"countrys", QJsonObject()}});
}

QJsonObject dynamicData()
{
    const QJsonObject free{{"id", 70}, {"name", "免费 70"}, {"info", "免费"}, {"hash", NodeHashes::make("198.51.100.70:443")},
                           {"grade", 1}, {"node_limit", 5}};
    return envelope(0, QJsonObject{{"free_nodes", QJsonArray{free}}, {"stop_time", 0}, {"limit_hour", 4}});
}

QJsonObject ranking()
{
    // 900 has the user's grade, 7 the highest
    return envelope(0, QJsonArray{QJsonObject{{"id", 900}, {"grade", 4}}, QJsonObject{{"id", 7}, {"grade", 3}}});
}

QJsonObject loginReply()
{
    const QJsonObject info{{"id", 4711}, {"email", "a@example.org"}, {"user_name", "Ann"}, {"class", 2},
                           {"class_expire", 0}, {"recharge", 1}, {"status", 0}};
    return envelope(0, QJsonObject{{"token", kToken}, {"user_info", info}});
}

QString groupOf(ProgramService &service)
{
    QMutexLocker lock(&service.modelLock());
    const Country *group = service.findCountry(ProgramService::recommendedCountryId);
    if (!group)
        return QStringLiteral("none");
    QList<Node *> nodes;
    group->appendNodes(nodes);
    QStringList ids;
    for (const Node *n : nodes)
        ids << QString::number(n->id);
    return ids.join(',');
}

} // namespace

void TestNodeRefresh::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("VEXALO_NETNS"))
        QFAIL("runs only inside its own network namespace (scripts/netns-run)");
    m_profile = std::make_unique<TempProfile>(NodeHashes::settings()
                                              + "requestTimeoutMs=30000\nuserInfoRefreshMs=600000\n"
                                                "nodeRefreshMs=600000\nrecommendRetryFirstMs=100\n"
                                                "recommendRetryLimitMs=400\nrecommendRetries=3\n"
                                                "[discovery]\nretryFirstMs=600000\n");
    QVERIFY(m_profile->isValid());
    QString error;
    QVERIFY2(AppSettings::initialize(&error), qPrintable(error));
    initResourceBundle();
    QVERIFY(!NodeHashes::make("198.51.100.7:8443").isEmpty());
    QVERIFY(m_backend.start(QJsonObject{{"*", text("", 404)}}));
}

void TestNodeRefresh::cleanupTestCase()
{
    m_backend.stop();
}

void TestNodeRefresh::init()
{
    m_profile->wipe();
    // The node timer only ticks in the tests that wait for it: a tick while
    // a chain still runs would start another one beside it.
    AppSettings::instance().set(QStringLiteral("client/nodeRefreshMs"), 600000);
    setRoutes(QJsonObject());
    m_dispatched.clear();
    ProgramService::SystemAccess system;
    system.commandRunner = &m_runner;
    m_service = std::make_unique<ProgramService>(system);
    m_service->setChineseNames(true);
    m_service->setBaseUrl(m_backend.baseUrl());
    QCOMPARE(m_service->baseUrl(), m_backend.baseUrl());
    m_backend.clearRequests();

    ProgramService *service = m_service.get();
    m_dispatch = connect(ApiService::instance(), &ApiService::asyncFinished, this, [this, service](QNetworkReply *reply) {
        const ApiPaths &paths = ApiPaths::instance();
        const QString path = reply->objectName();
        const QByteArray body = reply->readAll();
        ++m_dispatched[path];
        if (path == paths.login)
            service->loginConfig(body);
        else if (path == paths.nodeModifyNodeData)
            service->nodeModifyNodeDataConfig(body);
        else if (path == paths.nodeDynamicNodeData)
            service->dynamicNodeDataConfig(body);
        else if (path == paths.nodeSortNode)
            service->recommendnodeConfig(body);
        reply->deleteLater();
    });
}

void TestNodeRefresh::cleanup()
{
    disconnect(m_dispatch);
    m_service.reset();
}

void TestNodeRefresh::setRoutes(const QJsonObject &extra)
{
    QJsonObject routes{
        {"POST /api/baseConfig", answer(envelope(0, QJsonObject{{"version", "1.0.7"}}))},
        {"POST /api/login", answer(loginReply())},
        {"POST /api/node/modifyNodeData/hash2", answer(changes())},
        {"POST /api/node/dynamicNodeData/hash2", answer(dynamicData())},
        {"POST /api/node/sortNode", answer(ranking())},
        {"*", text("", 404)},
    };
    for (auto it = extra.begin(); it != extra.end(); ++it)
        routes.insert(it.key(), it.value());
    m_backend.setRoutes(routes);
}

bool TestNodeRefresh::signIn()
{
    QSignalSpy finished(m_service.get(), &ProgramService::loginFinished);
    m_service->requestLogin(ApiPaths::instance().login, QStringLiteral("a@example.org"), QStringLiteral("secret"),
                            QString());
    return QTest::qWaitFor([&] { return finished.count() > 0; }, 60000) && finished.at(0).at(1).toBool();
}

QStringList TestNodeRefresh::order() const
{
    QStringList paths;
    for (const FakeRequest &r : m_backend.requests())
        paths << r.path;
    return paths;
}

QList<FakeRequest> TestNodeRefresh::requestsTo(const QString &path) const
{
    QList<FakeRequest> found;
    for (const FakeRequest &r : m_backend.requests()) {
        if (r.path == path)
            found.append(r);
    }
    return found;
}

// Login starts the chain: changes since the stored time stamp, then the
// dynamic node data, then the ranking, then the node list; the node timer
// repeats it with the new time stamp.
void TestNodeRefresh::chainAtLoginAndOnTheTimer()
{
    AppSettings::instance().set(QStringLiteral("client/nodeRefreshMs"), 5000);
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);

    const QStringList order = this->order();
    const QStringList steps{"/api/login", "/api/node/modifyNodeData/hash2", "/api/node/dynamicNodeData/hash2",
                            "/api/node/sortNode"};
    for (int i = 1; i < steps.size(); ++i)
        QVERIFY2(order.indexOf(steps.at(i - 1)) >= 0 && order.indexOf(steps.at(i - 1)) < order.indexOf(steps.at(i)),
                 qPrintable(order.join(' ')));
    const FakeRequest sync = requestsTo("/api/node/modifyNodeData/hash2").first();
    QCOMPARE(QJsonDocument::fromJson(sync.body).object(), (QJsonObject{{"timestamp", QString::number(kSeedTimestamp)}}));
    QCOMPARE(sync.header("timestamp"), QByteArray::number(kSeedTimestamp));
    for (const FakeRequest &r : m_backend.requests()) {
        if (r.path == "/api/login" || r.path == "/api/baseConfig")
            continue;
        QCOMPARE(r.header("token"), kToken.toLatin1());
        QCOMPARE(r.header("device-type"), QByteArray("windows"));
    }
    QVERIFY(requestsTo("/api/node/dynamicNodeData/hash2").first().body.isEmpty());

    QCOMPARE(m_service->lastNodeTimestamp(), kNext);
    QCOMPARE(m_service->freeLimitHour(), 4);
    QCOMPARE(groupOf(*m_service), QStringLiteral("900,7"));
    {
        QMutexLocker lock(&m_service->modelLock());
        const Node *added = m_service->findCountry(1)->findNode(900);
        QVERIFY(added);
        QCOMPARE(added->ip + ':' + QString::number(added->port), QStringLiteral("198.51.100.7:8443"));
        QCOMPARE(added->ping, 4);
        QCOMPARE(m_service->findCountry(1001)->findNode(70)->ip, QStringLiteral("198.51.100.70"));
    }

    // the next tick asks for the changes since the one applied
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 60000);
    const QList<FakeRequest> syncs = requestsTo("/api/node/modifyNodeData/hash2");
    QVERIFY(syncs.size() >= 2);
    QCOMPARE(syncs.at(1).header("timestamp"), QByteArray::number(kNext));
    QVERIFY(requestsTo("/api/node/sortNode").size() >= 2);
    QCOMPARE(groupOf(*m_service), QStringLiteral("900,7"));
    m_service->logout();
}

// Replies that fail at every step still lead to the node list.
void TestNodeRefresh::chainGoesOnAfterFailures()
{
    setRoutes(QJsonObject{{"POST /api/node/modifyNodeData/hash2", text("<html>502</html>", 502)},
                          {"POST /api/node/dynamicNodeData/hash2", answer(envelope(7, QJsonValue()))},
                          {"POST /api/node/sortNode", text("", 500)}});
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);
    // no answer before the first group: asked again a bounded number of times
    QCOMPARE(requestsTo("/api/node/sortNode").size(), 1 + 3);
    QCOMPARE(m_service->lastNodeTimestamp(), kSeedTimestamp);
    QCOMPARE(groupOf(*m_service), QStringLiteral("none"));
    m_service->logout();
}

void TestNodeRefresh::unavailableThenAnswered()
{
    const QJsonObject unavailable = text("Unavailable");
    setRoutes(QJsonObject{{"POST /api/node/sortNode",
                           QJsonObject{{"sequence", QJsonArray{unavailable, unavailable, unavailable, answer(ranking())}}}}});
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);
    // three waits, each twice the one before: 100 + 200 + 400 ms at least
    QVERIFY(clock.elapsed() >= 700);
    QCOMPARE(requestsTo("/api/node/sortNode").size(), 4);
    QCOMPARE(groupOf(*m_service), QStringLiteral("900,7"));
    QCOMPARE(m_service->recommendRetries(), 0);
    m_service->logout();
}

// A backend that answers "Unavailable" for ever gets a bounded number of
// requests, spaced out, and the node list is shown all the same.
void TestNodeRefresh::unavailableForever()
{
    setRoutes(QJsonObject{{"POST /api/node/sortNode", text("Unavailable")}});
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);
    QVERIFY(clock.elapsed() >= 700);
    QCOMPARE(requestsTo("/api/node/sortNode").size(), 4);
    QCOMPARE(groupOf(*m_service), QStringLiteral("none"));
    // and nothing more until the next refresh: the tick's first request
    // comes after the fourth and last one
    m_service->onTimeToUpdateNode();
    QTRY_VERIFY_WITH_TIMEOUT(requestsTo("/api/node/modifyNodeData/hash2").size() >= 2, 60000);
    const QStringList order = this->order();
    const int tick = order.indexOf("/api/node/modifyNodeData/hash2", order.indexOf("/api/node/modifyNodeData/hash2") + 1);
    QCOMPARE(order.mid(0, tick).count("/api/node/sortNode"), 4);
    m_service->logout();
}

// A node-change reply that arrives after the logout is dropped: the model
// the logout emptied stays empty and the chain ends.
void TestNodeRefresh::replyAfterLogout()
{
    setRoutes(QJsonObject{{"POST /api/node/modifyNodeData/hash2", answer(changes(), 700)}});
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo("/api/node/modifyNodeData/hash2").size(), 1, 30000);
    m_service->logout();
    // the late reply arrives and is handed over
    QTRY_COMPARE_WITH_TIMEOUT(m_dispatched.value(ApiPaths::instance().nodeModifyNodeData), 1, 60000);
    m_service->waitForNodeTasks();
    QCOMPARE(requestsTo("/api/node/dynamicNodeData/hash2").size(), 0);
    QCOMPARE(m_service->lastNodeTimestamp(), kSeedTimestamp);
    QMutexLocker lock(&m_service->modelLock());
    QVERIFY(m_service->countries().isEmpty());
}

// Node 7's reply comes after node 9's: each lands on its own node. (Its
// delay leaves the two requests asked after it the time to be answered
// first on a busy machine too.)
void TestNodeRefresh::nodeHashesOutOfOrder()
{
    const QJsonObject byNode{
        {"key", "node_id"},
        {"answers", QJsonObject{{"7", answer(envelope(0, QJsonObject{{"hash", NodeHashes::make("198.51.100.17:1707")}}), 5000)},
                                {"9", answer(envelope(0, QJsonObject{{"hash", NodeHashes::make("198.51.100.19:1909")}}))},
                                {"70", answer(envelope(0, QJsonObject{{"hash", NodeHashes::make("198.51.100.71:443")}}))}}}};
    setRoutes(QJsonObject{{"POST /api/node/getHash", QJsonObject{{"by_json", byNode}}}});
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);

    QSignalSpy finished(m_service.get(), &ProgramService::nodeHashFinished);
    m_service->getNodeHash(7, 1, 3);
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo("/api/node/getHash").size(), 1, 30000);
    m_service->getNodeHash(9, 1, 2);
    m_service->getNodeHash(70, 1001, 1);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 3, 60000);
    QCOMPARE(finished.last(), (QVariantList{7, 1, "198.51.100.17", 1707}));
    QVERIFY(finished.contains(QVariantList{9, 1, "198.51.100.19", 1909}));

    const QList<FakeRequest> asked = requestsTo("/api/node/getHash");
    QCOMPARE(QJsonDocument::fromJson(asked.at(0).body).object(), (QJsonObject{{"node_id", 7}, {"is_free", 0}}));
    QJsonArray bodies;
    for (const FakeRequest &r : asked)
        bodies.append(QJsonDocument::fromJson(r.body).object());
    QVERIFY(bodies.contains(QJsonObject{{"node_id", 70}, {"is_free", 1}}));
    QCOMPARE(asked.at(0).header("token"), kToken.toLatin1());

    StringCipher cipher(StringCipher::keyFromSetting(QStringLiteral("client/nodeDbCipherKey")));
    auto stored = [&](int id) {
        const QJsonArray rows = SqliteShell::rows(m_service->paths().nodeDbPath, QString("select msg from t_node where id=%1").arg(id));
        return rows.isEmpty() ? QString() : cipher.decryptText(rows.first().toObject().value("msg").toString());
    };
    QCOMPARE(stored(7), QStringLiteral("198.51.100.17:1707:3"));
    QCOMPARE(stored(9), QStringLiteral("198.51.100.19:1909:2"));
    QMutexLocker lock(&m_service->modelLock());
    QCOMPARE(m_service->findCountry(1)->findNode(7)->ip, QStringLiteral("198.51.100.17"));
    QCOMPARE(m_service->findCountry(1)->findNode(9)->port, quint16(1909));
    QCOMPARE(m_service->findCountry(1001)->findNode(70)->ip, QStringLiteral("198.51.100.71"));
    lock.unlock();
    m_service->logout();
}

void TestNodeRefresh::reportsAsReceived()
{
    setRoutes(QJsonObject{{"POST /api/node/unusual", answer(envelope(0, QJsonValue()))},
                          {"POST /api/node/notifyNodeLimit", answer(envelope(0, QJsonObject{{"stop_time", 1700000000}}))}});
    QSignalSpy updated(m_service.get(), &ProgramService::updateNode);
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 1, 60000);

    m_service->reportUnusualNodes(QStringLiteral("12,45"));
    const QList<FakeRequest> reports = requestsTo("/api/node/unusual");
    QCOMPARE(reports.size(), 1);
    QCOMPARE(QJsonDocument::fromJson(reports.first().body).object(),
             (QJsonObject{{"brand_id", 1}, {"node_id", "12,45"}}));
    QCOMPARE(reports.first().header("token"), kToken.toLatin1());
    QCOMPARE(reports.first().header("device-type"), QByteArray("windows"));
    QVERIFY(reports.first().header("Content-Type").startsWith("application/json"));

    m_service->notifyNodeLimit(70);
    QTRY_COMPARE_WITH_TIMEOUT(requestsTo("/api/node/notifyNodeLimit").size(), 1, 30000);
    const FakeRequest notice = requestsTo("/api/node/notifyNodeLimit").first();
    QCOMPARE(QJsonDocument::fromJson(notice.body).object(), (QJsonObject{{"node_id", 70}}));
    QCOMPARE(notice.header("token"), kToken.toLatin1());
    m_service->logout();
}

// The real ping command inside the namespace: loopback answers, an address
// without a route does not (and no packet leaves: there is no route).
void TestNodeRefresh::pingOnLoopback()
{
    const int ms = m_service->pingHost(QStringLiteral("127.0.0.1"));
    QVERIFY2(ms >= 0 && ms < 999, qPrintable(QString::number(ms)));
    QCOMPARE(m_service->pingHost(QStringLiteral("192.0.2.1")), 999);
}

QTEST_GUILESS_MAIN(TestNodeRefresh)
#include "tst_noderefresh.moc"
