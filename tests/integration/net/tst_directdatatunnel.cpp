/*
 * Integration tests that drive DirectDataTunnel against a FakeNodeProcess on localhost, each node
 * shaped by --opt switches such as delays, pushed frames, split writes, silence or canned replies
 * read from a JSON file. Tests call setServer first and then issue requests; requests made before
 * the node's answer wait in the tunnel's queue, which queuedRequests exposes. Results are checked
 * two ways: QSignalSpy on the tunnel's signals, and the node's own event log (direct-open,
 * direct-request and others). requestFrames and part of oversizeBodyRefused call the static
 * requestObject and frame helpers without any socket. The dispatch rows share one node, created
 * lazily in m_dispatchNode, and every replies file gets a fresh numbered name inside m_dir.
 */
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>

#include "fakes/node/launcher/fakenodeprocess.h"
#include "net/directdatatunnel.h"

// The direct JSON channel against the fake node's kind 13.
class TestDirectDataTunnel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void requestFrames_data();
    void requestFrames();
    void preambleAndQueueUntilAnswer();
    void answerAndFirstFrameInOneWrite();
    void replyArrivesInPieces();
    void dispatch_data();
    void dispatch();
    void watchdogReportsSilence_data();
    void watchdogReportsSilence();
    void oversizeBodyRefused();
    void setServerKeepsQueue();
    void noServerNoRequest();

private:
    // Writes a replies object to a new file under m_dir and returns its path, which a node
    // receives through its direct.replies option.
    QString writeReplies(const QJsonObject &replies);
    QTemporaryDir m_dir;
    // Numbers the replies files so that each call writes a distinct name.
    int m_files = 0;
    // Lives across all dispatch rows, so the node starts once and is destroyed together with the
    // test object.
    QScopedPointer<FakeNodeProcess> m_dispatchNode;
};

using Headers = QMap<QString, QString>;

// Longer than any wait of these tests.
constexpr int kNoWatchdogMs = 600000;

void TestDirectDataTunnel::initTestCase()
{
    // prepare reports failure as a non-empty text; when initTestCase fails, Qt Test runs none of
    // the other tests.
    const QString err = FakeNodeProcess::prepare();
    QVERIFY2(err.isEmpty(), qPrintable(err));
}

QString TestDirectDataTunnel::writeReplies(const QJsonObject &replies)
{
    // The counter is pre-incremented, so the first file is replies1.json and later calls never
    // reuse a name.
    const QString path = m_dir.filePath(QStringLiteral("replies%1.json").arg(++m_files));
    QFile f(path);
    // qFatal ends the process, because this helper returns a path and has no failure value a test
    // could check.
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(QJsonDocument(replies).toJson());
    return path;
}

// The request object as built, checked without sockets.
void TestDirectDataTunnel::requestFrames_data()
{
    QTest::addColumn<QString>("params");
    QTest::addColumn<Headers>("headers");
    QTest::addColumn<QByteArray>("expected");
    // Key order in the expected text is alphabetical, as QJsonObject keeps it, and the header with
    // an empty value is left out of meta.
    QTest::newRow("params and headers")
        << QStringLiteral("{\"b\":2,\"a\":\"x\"}") << Headers{{"token", "T"}, {"device-type", "windows"}, {"empty", ""}}
        << QByteArray("{\"meta\":{\"device-type\":\"windows\",\"token\":\"T\"},\"method\":\"POST\",\"param\":{\"a\":\"x\",\"b\":2},\"path\":\"/api/x\"}");
    // No params text means no param key, and a header map holding only empty values produces no
    // meta key at all.
    QTest::newRow("no params, empty headers")
        << QString() << Headers{{"token", ""}} << QByteArray("{\"method\":\"POST\",\"path\":\"/api/x\"}");
    // Non-empty text that parses to an empty object still yields "param":{}, because the flag
    // comes from the text, not from the object.
    QTest::newRow("empty object text still has param")
        << QStringLiteral("{}") << Headers() << QByteArray("{\"method\":\"POST\",\"param\":{},\"path\":\"/api/x\"}");
}

void TestDirectDataTunnel::requestFrames()
{
    QFETCH(QString, params);
    QFETCH(Headers, headers);
    QFETCH(QByteArray, expected);
    // An empty params string parses to an empty object; the third argument passed below, whether
    // text was given, decides if param appears.
    const QJsonObject p = QJsonDocument::fromJson(params.toUtf8()).object();
    const QByteArray frame = DirectDataTunnel::frame(
        DirectDataTunnel::requestObject(QStringLiteral("/api/x"), p, !params.isEmpty(), headers));
    // A frame is a two-byte length prefix followed by the compact JSON body; for the third row the
    // body is 44 bytes, so the prefix is 0x00 0x2C.
    QCOMPARE(frame.mid(2), expected);
    // Rebuilds the prefix big-endian: the high byte is shifted by 8 and the low byte is ORed in,
    // and the result must equal the body size.
    QCOMPARE(int(quint8(frame.at(0))) << 8 | quint8(frame.at(1)), expected.size());
}

void TestDirectDataTunnel::preambleAndQueueUntilAnswer()
{
    FakeNodeProcess node;
    // Delays the node's answer by 300 ms, so all three requests below are issued while the tunnel
    // is still waiting and must queue.
    QString err = node.start({"--opt", "direct.answerDelayMs=300"});
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    // The watchdog speaks of silence on real time: here only a fault may
    // report a failure, not a busy machine that took its time.
    tunnel.setWatchdogInterval(kNoWatchdogMs);
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    QSignalSpy failed(&tunnel, &DirectDataTunnel::failed);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    tunnel.request(QStringLiteral("/api/one"), QStringLiteral("{\"n\":1}"), Headers{{"token", "T"}});
    tunnel.requestJson(QStringLiteral("/api/two"), QJsonObject{{"n", 2}}, Headers());
    tunnel.requestJson(QStringLiteral("/api/three"), QJsonObject(), Headers{{"device-type", "windows"}});
    // All three are queued because the node has not answered yet.
    QCOMPARE(tunnel.queuedRequests(), 3);

    // The first argument of onDataReceived is the request path, which shows the replies came back
    // in the order the requests were issued.
    QTRY_COMPARE_WITH_TIMEOUT(data.size(), 3, 60000);
    QCOMPARE(data.at(0).at(0).toString(), QStringLiteral("/api/one"));
    QCOMPARE(data.at(1).at(0).toString(), QStringLiteral("/api/two"));
    QCOMPARE(data.at(2).at(0).toString(), QStringLiteral("/api/three"));
    QCOMPARE(tunnel.queuedRequests(), 0);
    QCOMPARE(failed.size(), 0);

    const QList<QJsonObject> open = node.log(QStringLiteral("direct-open"));
    // Three requests but a single open shows that they shared one connection.
    QCOMPARE(open.size(), 1);
    // Compared exactly as the node logged it, in hex text.
    QCOMPARE(open.at(0).value("preamble").toString(),
             QStringLiteral("00000000" "00000001" "000102030405060708090a0b0c0d0e0f" "0d"));
    QVERIFY(open.at(0).value("fixedIdentity").toBool());

    const QList<QJsonObject> requests = node.log(QStringLiteral("direct-request"));
    QCOMPARE(requests.size(), 3);
    // The node sets beforeAnswer when request bytes reach it before it has sent its answer.
    for (const QJsonObject &r : requests)
        QVERIFY2(!r.value("beforeAnswer").toBool(), "a request went out before the answer");
    // The first request was given as text, yet its param reaches the node as a parsed object;
    // headers travel under meta.
    QCOMPARE(requests.at(0).value("frame").toObject(),
             (QJsonObject{{"path", "/api/one"}, {"method", "POST"}, {"param", QJsonObject{{"n", 1}}},
                          {"meta", QJsonObject{{"token", "T"}}}}));
    QCOMPARE(requests.at(1).value("frame").toObject(),
             (QJsonObject{{"path", "/api/two"}, {"method", "POST"}, {"param", QJsonObject{{"n", 2}}}}));
    // An empty object passed to requestJson leaves param out entirely, unlike the text "{}" in
    // requestFrames.
    QCOMPARE(requests.at(2).value("frame").toObject(),
             (QJsonObject{{"path", "/api/three"}, {"method", "POST"}, {"meta", QJsonObject{{"device-type", "windows"}}}}));
}

void TestDirectDataTunnel::answerAndFirstFrameInOneWrite()
{
    FakeNodeProcess node;
    // The push option makes the node send an unrequested frame right after its answer; the tunnel
    // must split both out of one read.
    QString err = node.start({"--opt", "direct.push={\"path\":\"/api/faq\",\"data\":\"pushed\"}"});
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    // No request was made, so this frame can only be the pushed one, delivered under its own path.
    QTRY_COMPARE_WITH_TIMEOUT(data.size(), 1, 60000);
    QCOMPARE(data.at(0).at(0).toString(), QStringLiteral("/api/faq"));
    QCOMPARE(QJsonDocument::fromJson(data.at(0).at(1).toByteArray()).object().value("data").toString(),
             QStringLiteral("pushed"));
    // the stream stays in step: a request afterwards is answered
    tunnel.requestJson(QStringLiteral("/api/after"), QJsonObject(), Headers());
    QTRY_COMPARE_WITH_TIMEOUT(data.size(), 2, 60000);
    QCOMPARE(data.at(1).at(0).toString(), QStringLiteral("/api/after"));
}

void TestDirectDataTunnel::replyArrivesInPieces()
{
    // The 40-character token makes the reply long enough to arrive in several pieces under the
    // node's split option.
    const QJsonObject reply{{"path", "/api/login"}, {"errorCode", 0}, {"msg", "ok"},
                            {"data", QJsonObject{{"token", QString(40, QLatin1Char('a'))}}}};
    FakeNodeProcess node;
    QString err = node.start({"--opt", "direct.split=1", "--opt",
                              "direct.replies=" + writeReplies({{"/api/login", reply}})});
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    QSignalSpy login(&tunnel, &DirectDataTunnel::onLogin);
    QSignalSpy other(&tunnel, &DirectDataTunnel::onDataReceived);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    tunnel.requestJson(QStringLiteral("/api/login"), QJsonObject{{"email", "a@b.test"}}, Headers());
    tunnel.requestJson(QStringLiteral("/api/faq"), QJsonObject(), Headers());
    // Waiting for the faq reply suffices, since it was queued after login and arrives only once
    // login's reply has been fully parsed.
    QTRY_COMPARE_WITH_TIMEOUT(other.size(), 1, 60000);
    QCOMPARE(login.size(), 1);
    // onLogin carries the whole reply as compact JSON; QJsonObject key order makes both sides
    // serialise the same way.
    QCOMPARE(login.at(0).at(0).toByteArray(), QJsonDocument(reply).toJson(QJsonDocument::Compact));
    QCOMPARE(other.at(0).at(0).toString(), QStringLiteral("/api/faq"));
}

void TestDirectDataTunnel::dispatch_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("signal");
    QTest::newRow("login") << "/api/login" << "onLogin";
    // Register shares onLogin with login.
    QTest::newRow("register") << "/api/register" << "onLogin";
    QTest::newRow("user info") << "/api/user/getUserInfo" << "onUserGetUserInfo";
    QTest::newRow("base config") << "/api/baseConfig" << "onBaseConfig";
    // Paths with a trailing segment still reach their signal.
    QTest::newRow("modify node data") << "/api/node/modifyNodeData/hash2" << "onNodeModifyNodeData";
    QTest::newRow("dynamic node data") << "/api/node/dynamicNodeData/hash2" << "onDynamicNodeData";
    QTest::newRow("sort node") << "/api/node/sortNode" << "onGetrecommendnode";
    QTest::newRow("faq") << "/api/faq" << "onDataReceived";
    // Routing is case-sensitive: /api/Login matches none of the login routes and falls through to
    // onDataReceived.
    QTest::newRow("case differs") << "/api/Login" << "onDataReceived";
}

void TestDirectDataTunnel::dispatch()
{
    QFETCH(QString, path);
    QFETCH(QString, signal);
    // Each reply echoes its own path under data.k, so the payload shows which request it answers.
    const auto replyFor = [](const QString &p) {
        return QJsonObject{{"path", p}, {"errorCode", 0}, {"data", QJsonObject{{"k", p}}}};
    };
    const QJsonObject reply = replyFor(path);
    // one node serves every row
    if (!m_dispatchNode) {
        QJsonObject replies;
        for (const char *p : {"/api/login", "/api/register", "/api/user/getUserInfo", "/api/baseConfig",
                              "/api/node/modifyNodeData/hash2", "/api/node/dynamicNodeData/hash2",
                              "/api/node/sortNode", "/api/faq", "/api/Login"})
            replies.insert(QLatin1String(p), replyFor(QLatin1String(p)));
        m_dispatchNode.reset(new FakeNodeProcess);
        const QString err = m_dispatchNode->start({"--opt", "direct.replies=" + writeReplies(replies)});
        QVERIFY2(err.isEmpty(), qPrintable(err));
    }
    FakeNodeProcess &node = *m_dispatchNode;

    // A fresh tunnel per row starts every spy at zero while the node is reused.
    DirectDataTunnel tunnel;
    QSignalSpy login(&tunnel, &DirectDataTunnel::onLogin);
    QSignalSpy userInfo(&tunnel, &DirectDataTunnel::onUserGetUserInfo);
    QSignalSpy baseConfig(&tunnel, &DirectDataTunnel::onBaseConfig);
    QSignalSpy modify(&tunnel, &DirectDataTunnel::onNodeModifyNodeData);
    QSignalSpy dynamic(&tunnel, &DirectDataTunnel::onDynamicNodeData);
    QSignalSpy sort(&tunnel, &DirectDataTunnel::onGetrecommendnode);
    QSignalSpy other(&tunnel, &DirectDataTunnel::onDataReceived);
    const QMap<QString, QSignalSpy *> spies{{"onLogin", &login}, {"onUserGetUserInfo", &userInfo},
                                            {"onBaseConfig", &baseConfig}, {"onNodeModifyNodeData", &modify},
                                            {"onDynamicNodeData", &dynamic}, {"onGetrecommendnode", &sort},
                                            {"onDataReceived", &other}};
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    tunnel.requestJson(path, QJsonObject(), Headers());
    // The row's signal name must be a key of spies, otherwise value returns null; every data row
    // uses such a key.
    QTRY_COMPARE_WITH_TIMEOUT(spies.value(signal)->size(), 1, 60000);
    // A second request through the same tunnel, answered with a signal of
    // its own: once it is in, a second signal for the first answer would
    // have come before.
    const bool markerIsFaq = signal != QLatin1String("onDataReceived");
    const QString markerSignal = markerIsFaq ? QStringLiteral("onDataReceived") : QStringLiteral("onBaseConfig");
    tunnel.requestJson(markerIsFaq ? QStringLiteral("/api/faq") : QStringLiteral("/api/baseConfig"), QJsonObject(),
                       Headers());
    QTRY_COMPARE_WITH_TIMEOUT(spies.value(markerSignal)->size(), 1, 60000);
    // Only the row's signal and the marker's signal may have fired, each exactly once, so each
    // reply reached exactly one signal.
    for (auto it = spies.cbegin(); it != spies.cend(); ++it)
        QCOMPARE(it.value()->size(), it.key() == signal || it.key() == markerSignal ? 1 : 0);

    const QByteArray whole = QJsonDocument(reply).toJson(QJsonDocument::Compact);
    const QList<QVariant> args = spies.value(signal)->at(0);
    // The payload differs by signal: onBaseConfig gets only the data value, onDataReceived gets
    // the path plus the whole reply, and the others get the whole reply.
    if (signal == QLatin1String("onBaseConfig")) {
        QCOMPARE(args.at(0).value<QJsonValue>(), QJsonValue(QJsonObject{{"k", path}}));
    } else if (signal == QLatin1String("onDataReceived")) {
        QCOMPARE(args.at(0).toString(), path);
        QCOMPARE(args.at(1).toByteArray(), whole);
    } else {
        QCOMPARE(args.at(0).toByteArray(), whole);
    }
}

void TestDirectDataTunnel::watchdogReportsSilence_data()
{
    QTest::addColumn<QStringList>("nodeArgs");
    // An empty stall event means there is nothing to wait for, as in the row whose node gets no
    // TLS handshake.
    QTest::addColumn<QString>("stallEvent"); // logged by the node before it stalls
    // One when the stall comes before the answer and the request is still queued; zero once it has
    // already been sent.
    QTest::addColumn<int>("queued");
    // These rows make the node stop at different stages: after the preamble, before the handshake,
    // midway through the answer, and midway through a reply.
    QTest::newRow("no answer to the preamble") << QStringList{"--opt", "direct.silent=1"} << "direct-open" << 1;
    QTest::newRow("no TLS handshake") << QStringList{"--no-answer"} << "" << 1;
    QTest::newRow("part of the answer, then silence")
        << QStringList{"--opt", "direct.partialAnswer=7"} << "direct-partial-answer" << 1;
    QTest::newRow("one length byte of a reply, then silence")
        << QStringList{"--opt", "direct.partialReply=1"} << "direct-partial-reply" << 0;
    QTest::newRow("part of a reply body, then silence")
        << QStringList{"--opt", "direct.partialReply=9"} << "direct-partial-reply" << 0;
}

void TestDirectDataTunnel::watchdogReportsSilence()
{
    QFETCH(QStringList, nodeArgs);
    QFETCH(QString, stallEvent);
    QFETCH(int, queued);
    FakeNodeProcess node;
    QString err = node.start(nodeArgs);
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    // A 200 ms interval lets two silence reports arrive well within the wait.
    tunnel.setWatchdogInterval(200);
    QSignalSpy failed(&tunnel, &DirectDataTunnel::failed);
    QSignalSpy data(&tunnel, &DirectDataTunnel::onBaseConfig);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    tunnel.requestJson(QStringLiteral("/api/baseConfig"), QJsonObject(), Headers());
    // Waiting until the node logs its stall ensures that the failures counted next come from the
    // silence that follows.
    if (!stallEvent.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(node.log(stallEvent).size(), 1, 60000);
    // Counted from the node's last bytes on: silence is reported, and again
    // until the owner moves the tunnel elsewhere.
    const int before = failed.size();
    // At least two reports show that the watchdog keeps firing rather than reporting silence once
    // and stopping.
    QTRY_VERIFY_WITH_TIMEOUT(failed.size() >= before + 2, 60000);
    QCOMPARE(tunnel.queuedRequests(), queued);
    QCOMPARE(data.size(), 0);
}

void TestDirectDataTunnel::oversizeBodyRefused()
{
    FakeNodeProcess node;
    QString err = node.start({});
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), node.port());
    // 70000 characters cannot fit under a two-byte length, so both requests are refused at once
    // and nothing is queued.
    const QString big(70000, QLatin1Char('x'));
    tunnel.requestJson(QStringLiteral("/api/big"), QJsonObject{{"blob", big}}, Headers());
    tunnel.request(QStringLiteral("/api/big2"), QStringLiteral("{\"blob\":\"%1\"}").arg(big), Headers());
    QCOMPARE(tunnel.queuedRequests(), 0);
    // the largest body that fits goes out
    const QString fits(65535 - int(qstrlen("{\"method\":\"POST\",\"param\":{\"b\":\"\"},\"path\":\"/api/fits\"}")), QLatin1Char('y'));
    // The largest body a two-byte prefix can state, plus two prefix bytes, gives 65537.
    QCOMPARE(DirectDataTunnel::frame(DirectDataTunnel::requestObject(QStringLiteral("/api/fits"), QJsonObject{{"b", fits}},
                                                                     true, Headers()))
                 .size(),
             65537);
    tunnel.requestJson(QStringLiteral("/api/fits"), QJsonObject{{"b", fits}}, Headers());
    tunnel.requestJson(QStringLiteral("/api/small"), QJsonObject(), Headers());
    // Only the fitting and small requests are answered, in order; the refused ones never reach the
    // node.
    QTRY_COMPARE_WITH_TIMEOUT(data.size(), 2, 60000);
    QCOMPARE(data.at(0).at(0).toString(), QStringLiteral("/api/fits"));
    QCOMPARE(data.at(1).at(0).toString(), QStringLiteral("/api/small"));
    const QList<QJsonObject> requests = node.log(QStringLiteral("direct-request"));
    QCOMPARE(requests.size(), 2);
    // The node saw a body of exactly the maximum length.
    QCOMPARE(requests.at(0).value("length").toInt(), 65535);
}

void TestDirectDataTunnel::setServerKeepsQueue()
{
    FakeNodeProcess silent, good;
    // This node opens the connection and then stays silent, so a request sent to it stays queued.
    QString err = silent.start({"--opt", "direct.silent=1"});
    QVERIFY2(err.isEmpty(), qPrintable(err));
    err = good.start({});
    QVERIFY2(err.isEmpty(), qPrintable(err));

    DirectDataTunnel tunnel;
    QSignalSpy data(&tunnel, &DirectDataTunnel::onDataReceived);
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), silent.port());
    tunnel.requestJson(QStringLiteral("/api/moved"), QJsonObject(), Headers());
    QTRY_COMPARE_WITH_TIMEOUT(silent.log(QStringLiteral("direct-open")).size(), 1, 60000);
    QCOMPARE(tunnel.queuedRequests(), 1);
    // Moving to a working node carries the queued request over, and it is answered there.
    tunnel.setServer(QHostAddress(QStringLiteral("127.0.0.1")), good.port());
    QTRY_COMPARE_WITH_TIMEOUT(data.size(), 1, 60000);
    QCOMPARE(data.at(0).at(0).toString(), QStringLiteral("/api/moved"));
    QCOMPARE(good.log(QStringLiteral("direct-open")).size(), 1);
    // The silent node never received the request, so it was sent once and not duplicated.
    QVERIFY(silent.log(QStringLiteral("direct-request")).isEmpty());
}

void TestDirectDataTunnel::noServerNoRequest()
{
    DirectDataTunnel tunnel;
    // Without setServer, requests are dropped rather than queued, in both the object form and the
    // text form.
    tunnel.requestJson(QStringLiteral("/api/x"), QJsonObject(), Headers());
    tunnel.request(QStringLiteral("/api/x"), QString(), Headers());
    QCOMPARE(tunnel.queuedRequests(), 0);
}

// Runs the tests under QCoreApplication without a GUI; the .moc include is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestDirectDataTunnel)
#include "tst_directdatatunnel.moc"
