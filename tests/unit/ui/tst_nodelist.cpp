/*
 * Checks NodeList::build. It turns country and node records, plus the user's grade, recharge
 * state, failed probe ids and time limits, into an Output. Output.nodes is a compact JSON object
 * keyed by country name, each value an array of node objects. Output.groups lists names in country
 * sort order, and stopTime with limitFlag describe the free nodes' limit. The helpers below build
 * records with defaults and read the JSON back, so tests compare ids or single fields.
 */
#include <QtTest>

#include "ui/private/nodelist.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

// The node list the window is given: which groups and nodes a user sees, in
// which order, and the free nodes' time limit.
class TestNodeList : public QObject
{
    Q_OBJECT
private slots:
    void orderWithinGroup_data();
    void orderWithinGroup();
    void visibilityByRecharge_data();
    void visibilityByRecharge();
    void groupsFollowCountrySort();
    void hiddenNodesLeaveAnEmptyGroup();
    void freeGroupListedOnlyWithAValidNode_data();
    void freeGroupListedOnlyWithAValidNode();
    void sameNamedCountriesAreMerged();
    void limitSortedCountry();
    void nodeObjectFields();
    void stopTimeAndFlag_data();
    void stopTimeAndFlag();
};

namespace {

// Each helper node is valid (isEffected) and named after its id; tests change other fields
// afterwards.
NodeList::Node node(int id, int grade, int ping, int countryId = 1)
{
    NodeList::Node n;
    n.id = id;
    n.countryId = countryId;
    n.name = QStringLiteral("node %1").arg(id);
    n.grade = grade;
    n.ping = ping;
    n.isEffected = true;
    return n;
}

NodeList::Country country(int id, int sort, const QString &name, const QVector<NodeList::Node> &nodes)
{
    NodeList::Country c;
    c.id = id;
    c.sort = sort;
    c.name = name;
    c.nodes = nodes;
    return c;
}

// Malformed output only logs a warning and yields an empty object, so the comparisons that follow
// fail with readable values.
QJsonObject parsed(const NodeList::Output &out)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.nodes.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qWarning() << "not a JSON object:" << out.nodes;
    return doc.object();
}

QList<int> ids(const QJsonArray &nodes)
{
    QList<int> list;
    for (const QJsonValue &v : nodes)
        list << v.toObject().value(QLatin1String("id")).toInt();
    return list;
}

} // namespace

void TestNodeList::orderWithinGroup_data()
{
    QTest::addColumn<int>("userGrade");
    QTest::addColumn<QList<int>>("order");
    // nodes: id = 10 * grade + ping level
    QTest::newRow("free user: higher grade first") << 0 << QList<int>{34, 32, 23, 14, 12, 3};
    // Grade 1 sorts grades upward from 0, higher ping level first within a grade: 3, then 14 and
    // 12, 23, then 34 and 32.
    QTest::newRow("grade 1: lower grade first") << 1 << QList<int>{3, 14, 12, 23, 34, 32};
    // Grade 2 starts with its own grade, goes down through 1 and 0, and puts grade 3 after all of
    // them.
    QTest::newRow("grade 2: own grades down, grade 3 last") << 2 << QList<int>{23, 14, 12, 3, 34, 32};
    QTest::newRow("grade 3: higher grade first") << 3 << QList<int>{34, 32, 23, 14, 12, 3};
}

void TestNodeList::orderWithinGroup()
{
    QFETCH(int, userGrade);
    QFETCH(QList<int>, order);
    NodeList::Input input;
    input.userGrade = userGrade;
    // The nodes are given out of order, so the result must come from sorting.
    input.countries = {country(1, 1, QStringLiteral("美国"),
                               {node(12, 1, 2), node(3, 0, 3), node(34, 3, 4), node(23, 2, 3), node(14, 1, 4),
                                node(32, 3, 2)})};
    const NodeList::Output out = NodeList::build(input);
    QCOMPARE(ids(parsed(out).value(QStringLiteral("美国")).toArray()), order);
}

void TestNodeList::visibilityByRecharge_data()
{
    QTest::addColumn<int>("recharge");
    QTest::addColumn<QList<int>>("shown");
    // node 1: everyone, 2: paying users only, 3: those who never paid only
    QTest::newRow("never paid") << 0 << QList<int>{1, 3};
    QTest::newRow("paying") << 1 << QList<int>{1, 2};
    // With recharge 2 nothing is hidden. All three nodes are grade 1 with ping levels 4, 3 and 2,
    // so the ids come out 1, 2, 3.
    QTest::newRow("recharge 2 sees both") << 2 << QList<int>{1, 2, 3};
}

void TestNodeList::visibilityByRecharge()
{
    QFETCH(int, recharge);
    QFETCH(QList<int>, shown);
    NodeList::Node everyone = node(1, 1, 4), paying = node(2, 1, 3), unpaid = node(3, 1, 2);
    paying.onlyRechargeShow = 1;
    unpaid.onlyRechargeShow = 2;
    NodeList::Input input;
    input.userRecharge = recharge;
    input.countries = {country(1, 1, QStringLiteral("日本"), {everyone, paying, unpaid})};
    QCOMPARE(ids(parsed(NodeList::build(input)).value(QStringLiteral("日本")).toArray()), shown);
}

void TestNodeList::groupsFollowCountrySort()
{
    NodeList::Input input;
    input.countries = {country(3, 30, QStringLiteral("日本"), {node(1, 0, 1, 3)}),
                       country(4, 5, QStringLiteral("美国"), {node(2, 0, 1, 4)}),
                       country(5, 10, QStringLiteral("无节点"), {}),
                       country(6, 20, QStringLiteral("香港"), {node(3, 0, 1, 6)})};
    const NodeList::Output out = NodeList::build(input);
    // Groups follow ascending sort, 5, 20, 30, not the input order.
    QCOMPARE(out.groups, (QStringList{"美国", "香港", "日本"}));
    // a country without named nodes is left out entirely
    QVERIFY(!parsed(out).contains(QStringLiteral("无节点")));
    QCOMPARE(parsed(out).keys().size(), 3);
}

void TestNodeList::hiddenNodesLeaveAnEmptyGroup()
{
    NodeList::Node paying = node(1, 1, 4);
    paying.onlyRechargeShow = 1;
    NodeList::Input input;
    input.userRecharge = 0;
    input.countries = {country(1, 1, QStringLiteral("日本"), {paying})};
    const NodeList::Output out = NodeList::build(input);
    // A country with no nodes is dropped, but one whose nodes are all hidden stays in groups and
    // maps to an empty array.
    QCOMPARE(out.groups, QStringList{"日本"});
    QVERIFY(parsed(out).value(QStringLiteral("日本")).isArray());
    QCOMPARE(parsed(out).value(QStringLiteral("日本")).toArray().size(), 0);
}

void TestNodeList::freeGroupListedOnlyWithAValidNode_data()
{
    QTest::addColumn<bool>("validShown");
    QTest::addColumn<bool>("validHidden");
    QTest::addColumn<bool>("listed");
    QTest::newRow("a valid node") << true << false << true;
    QTest::newRow("no valid node") << false << false << false;
    QTest::newRow("the valid node is hidden") << false << true << false;
}

void TestNodeList::freeGroupListedOnlyWithAValidNode()
{
    QFETCH(bool, validShown);
    QFETCH(bool, validHidden);
    QFETCH(bool, listed);
    // Both nodes belong to country 1001; the hidden one is paying-only and the user has not paid.
    NodeList::Node shown = node(70, 0, 3, 1001), hidden = node(71, 0, 2, 1001);
    shown.isEffected = validShown;
    hidden.isEffected = validHidden;
    hidden.onlyRechargeShow = 1;
    NodeList::Input input;
    input.userRecharge = 0;
    input.countries = {country(1001, 0, QStringLiteral("free"), {shown, hidden}),
                       country(1, 1, QStringLiteral("美国"), {node(1, 1, 4)})};
    const NodeList::Output out = NodeList::build(input);
    // The free group enters groups only when a node the user can see is valid; a valid but hidden
    // node does not count.
    QCOMPARE(out.groups.contains(QStringLiteral("free")), listed);
    // The sort-1 country is last in every row, so when the free group is listed it comes first.
    QCOMPARE(out.groups.last(), QStringLiteral("美国"));
    // in the node list in any case
    QCOMPARE(ids(parsed(out).value(QStringLiteral("free")).toArray()), QList<int>{70});
}

void TestNodeList::sameNamedCountriesAreMerged()
{
    NodeList::Input input;
    input.countries = {country(2, 20, QStringLiteral("美国"), {node(21, 1, 2, 2), node(22, 2, 4, 2)}),
                       country(1, 10, QStringLiteral("美国"), {node(11, 1, 4, 1)}),
                       country(3, 15, QStringLiteral("日本"), {node(31, 1, 1, 3)})};
    const NodeList::Output out = NodeList::build(input);
    // one group, in the place of the first by sort, with the nodes of both
    QCOMPARE(out.groups, (QStringList{"美国", "日本"}));
    // The merged nodes sort as one list: 22 (grade 2) first, then grade 1 by ping level, 11 (level
    // 4) before 21 (level 2).
    QCOMPARE(ids(parsed(out).value(QStringLiteral("美国")).toArray()), (QList<int>{22, 11, 21}));
    // A merged node keeps its own country id, so node 11 reports c_id 1 inside the merged group.
    QCOMPARE(parsed(out).value(QStringLiteral("美国")).toArray().at(1).toObject().value("c_id").toInt(), 1);
}

void TestNodeList::limitSortedCountry()
{
    // Under grade sorting, grades 3, 0 and 1 would give a different order, so the expected ids
    // show this country sorts by limit.
    NodeList::Node a = node(1, 3, 2, 14), b = node(2, 0, 4, 14), c = node(3, 1, 3, 14);
    a.nodeLimit = 5;
    b.nodeLimit = 10;
    c.nodeLimit = 5;
    NodeList::Input input;
    input.countries = {country(14, 1, QStringLiteral("限时"), {a, b, c})};
    // by limit, more first; equal limits: higher ping level first
    QCOMPARE(ids(parsed(NodeList::build(input)).value(QStringLiteral("限时")).toArray()), (QList<int>{2, 3, 1}));
}

void TestNodeList::nodeObjectFields()
{
    NodeList::Node n = node(5, 2, 3);
    n.info = QStringLiteral("线路说明");
    n.ip = QStringLiteral("192.0.2.9");
    n.port = 8443;
    n.iscollected = true;
    n.nodeLimit = 7;
    n.stopTs = 99;
    n.stopTimestamp = 1700000000;
    NodeList::Node failed = node(6, 2, 4), favouriteless = node(7, 2, 1);
    NodeList::Input input;
    // Node 6 has a failed probe. It still sorts by its stored ping level 4, ahead of 5 (level 3)
    // and 7 (level 1), but its JSON shows ping 1.
    input.failedIds = {6};
    input.countries = {country(1, 1, QStringLiteral("美国"), {n, failed, favouriteless})};
    const NodeList::Output out = NodeList::build(input);
    const QJsonArray nodes = parsed(out).value(QStringLiteral("美国")).toArray();
    // the stored ping level orders; a failed probe shows ping 1
    QCOMPARE(ids(nodes), (QList<int>{6, 5, 7}));
    QCOMPARE(nodes.at(0).toObject().value("ping").toInt(), 1);
    const QJsonObject o = nodes.at(1).toObject();
    // The key set is fixed and listed in the ascending order QJsonObject keeps.
    QCOMPARE(o.keys(), (QStringList{"c_id", "desc", "freenodelimit", "grade", "id", "ip", "isEffected",
                                    "iscollected", "name", "nodelimit", "ping", "port", "stop_ts"}));
    QCOMPARE(o.value("desc").toString(), QStringLiteral("线路说明"));
    QCOMPARE(o.value("ip").toString(), QStringLiteral("192.0.2.9"));
    QCOMPARE(o.value("port").toInt(), 8443);
    QCOMPARE(o.value("ping").toInt(), 3);
    QCOMPARE(o.value("iscollected").toBool(), true);
    QCOMPARE(o.value("nodelimit").toInt(), 7);
    QCOMPARE(o.value("stop_ts").toInt(), 99);
    // freenodelimit is stopTimestamp formatted as local time. A node left at the helper's defaults
    // gets the number 0 instead of a string.
    QCOMPARE(o.value("freenodelimit").toString(),
             QDateTime::fromSecsSinceEpoch(1700000000).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    QCOMPARE(nodes.at(2).toObject().value("iscollected").toBool(), false);
    QCOMPARE(nodes.at(2).toObject().value("freenodelimit"), QJsonValue(0));
    // compact, keys in ascending order
    QVERIFY(out.nodes.startsWith(QStringLiteral("{\"美国\":[{\"c_id\":1,\"desc\":")));
}

void TestNodeList::stopTimeAndFlag_data()
{
    QTest::addColumn<qint64>("stopTime");
    QTest::addColumn<qint64>("limitHours");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("flag");
    const qint64 at = 1706340000;
    // A stop time wins over limit hours: the text is the formatted time and the flag is 0.
    QTest::newRow("stop time") << at << qint64(5)
                               << QDateTime::fromSecsSinceEpoch(at).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                               << "0";
    // With no stop time, the hours become the text and the flag is 1.
    QTest::newRow("limit hours") << qint64(0) << qint64(5) << "5" << "1";
    QTest::newRow("neither") << qint64(0) << qint64(0) << "0" << "2";
}

void TestNodeList::stopTimeAndFlag()
{
    QFETCH(qint64, stopTime);
    QFETCH(qint64, limitHours);
    QFETCH(QString, text);
    QFETCH(QString, flag);
    NodeList::Input input;
    input.stopTime = stopTime;
    input.limitHours = limitHours;
    const NodeList::Output out = NodeList::build(input);
    QCOMPARE(out.stopTime, text);
    QCOMPARE(out.limitFlag, flag);
    // No countries give an empty JSON object and no groups.
    QCOMPARE(out.nodes, QStringLiteral("{}"));
    QVERIFY(out.groups.isEmpty());
}

QTEST_APPLESS_MAIN(TestNodeList)
#include "tst_nodelist.moc"
