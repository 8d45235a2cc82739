/*
 * Integration tests that drive the real window and its bridge object against a fake backend,
 * sharing one WindowSession that initTestCase starts and cleanupTestCase tears down. Before each
 * test, init restores the backend's default routes and empties the list of addresses sent to the
 * browser, so no test depends on the one before it. Each test triggers requests through roundTrip,
 * a window method or a bridge call. It then checks signal spies, the backend's request log, the
 * stored announcement stamp or the counts in the window's models. SoleHandler temporarily moves
 * reply handling from the window's bridge object to a fresh one, so one test can read that
 * object's state.
 */
#include <QtTest>

#include "core/apipaths.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "support/ui/windowsession.h"

#include <QJsonArray>
#include <QJsonDocument>

// The content side of the bridge object with the real window and service
// core against the fake backend (tests/fakes/backend/shop-routes.json):
// the first requests after a login, advertisement pictures, announcements
// and the new-announcement mark, backend rich text, the terms, the help
// page and the addresses handed to the browser.
class TestContent : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void firstRequestsAfterLogin();
    void newAnnouncementMark_data();
    void newAnnouncementMark();
    void resetKeepsTheSeenStamp();
    void advertPictures();
    void richTextReachesWindowReduced_data();
    void richTextReachesWindowReduced();
    void browserGetsOnlyWebAddresses_data();
    void browserGetsOnlyWebAddresses();
    void helpPageAddress_data();
    void helpPageAddress();

private:
    // root, roundTrip and stateFile all go through the session, so they are valid only between
    // initTestCase and cleanupTestCase; stateFile is the file in which the seen announcement stamp
    // is kept.
    QObject *root() const { return m_session->window(); }
    bool roundTrip(const QString &path) { return m_session->roundTrip(path); }
    QString stateFile() const { return ProgramService::instance()->paths().runtimeConfigFile; }

    // The session owns the window; m_fixture and m_middleware are borrowed from it and dangle once
    // m_session is reset.
    std::unique_ptr<WindowSession> m_session;
    ClientFixture *m_fixture = nullptr;
    MiddlewareWidget *m_middleware = nullptr;
};

namespace {

// The token that requests for the account's content are expected to carry in their "token" header
// after signIn.
const char kToken[] = "0123456789ABCDEF0123456789ABCDEF";

// Wraps the text in brackets so that scalars and objects parse alike, then takes the first
// element; for example "5" becomes "[5]" and yields 5. Text that does not parse gives an empty
// array, so at(0) is undefined.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// Wraps data in the fixture's reply envelope so that a route can answer with it.
QJsonObject ok(const QJsonValue &data)
{
    return ClientFixture::envelope(data);
}

// Signal arguments arrive as QVariant; converting them to JSON lets the test compare them with
// JSON values.
QJsonValue asJson(const QVariant &value)
{
    return QJsonValue::fromVariant(value);
}

// A file that cannot be opened reads as "<missing>", the same marker newAnnouncementMark_data
// uses, so a missing file and an empty one stay distinct.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// QVERIFY inside a void helper returns only from the helper; the failure is still recorded, but
// the caller keeps running.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// A bridge object that alone handles the backend's replies while it lives
// (a reply's body is read once): the window's own bridge object steps aside.
class SoleHandler
{
public:
    // The usual object is disconnected before the probe is connected, so only one handler consumes
    // the reply's body.
    explicit SoleHandler(MiddlewareWidget *usual) : m_usual(usual)
    {
        QObject::disconnect(ApiService::instance(), &ApiService::asyncFinished, m_usual,
                            &MiddlewareWidget::asyncFinished);
        QObject::connect(ApiService::instance(), &ApiService::asyncFinished, &m_probe,
                         &MiddlewareWidget::asyncFinished);
    }
    // Handlers can nest, and then two destructors reconnect the usual object; Qt::UniqueConnection
    // keeps that to a single connection.
    ~SoleHandler()
    {
        QObject::disconnect(ApiService::instance(), &ApiService::asyncFinished, &m_probe,
                            &MiddlewareWidget::asyncFinished);
        QObject::connect(ApiService::instance(), &ApiService::asyncFinished, m_usual,
                         &MiddlewareWidget::asyncFinished, Qt::UniqueConnection);
    }
    MiddlewareWidget *operator->() { return &m_probe; }

private:
    MiddlewareWidget *m_usual;
    // A new MiddlewareWidget for each SoleHandler, so its announcement mark starts unset for each
    // case.
    MiddlewareWidget m_probe;
};

// What makes rich text unsafe to show or to follow.
void verifyHarmless(const QString &text)
{
    // Lowercasing makes the checks case-insensitive, so "<SCRIPT" is caught as well.
    const QString lower = text.toLower();
    for (const char *bad : {"<img", "<script", "javascript:", "file:", "alert("})
        QVERIFY2(!lower.contains(QLatin1String(bad)), qPrintable(bad + QStringLiteral(" in ") + text));
}

} // namespace

void TestContent::initTestCase()
{
    // A request limit a loaded machine meets; no row waits it out.
    m_session = std::make_unique<WindowSession>("[client]\nrequestTimeoutMs=60000\n");
    QVERIFY(m_session->start({QStringLiteral("shop-routes.json")}));
    m_fixture = &m_session->fixture();
    m_middleware = m_session->bridge();
}

void TestContent::init()
{
    // Drops any routes that setRoute changed in the previous test, leaving those of
    // shop-routes.json.
    m_fixture->resetRoutes();
    m_session->clearBrowsed();
}

void TestContent::cleanupTestCase()
{
    // Waits for outstanding requests to finish before the window and the fake backend are
    // destroyed.
    QVERIFY(m_fixture->waitUntilQuiet());
    m_session.reset();
}

void TestContent::firstRequestsAfterLogin()
{
    const ApiPaths &p = ApiPaths::instance();
    // The spies are created before signIn so that signals emitted during the login are counted.
    QSignalSpy purchasePictures(root(), SIGNAL(receivePurAdverise(QVariant,QVariant)));
    QSignalSpy shop(root(), SIGNAL(receiveShop(QVariant,QVariant,QVariant,QVariant)));
    QSignalSpy card(root(), SIGNAL(getCard(QVariant)));
    QSignalSpy road(root(), SIGNAL(getCardRoad(QVariant)));
    QSignalSpy coupon(root(), SIGNAL(haveNewCoupon()));
    QVERIFY(m_session->signIn());
    // Waits until the backend falls quiet, so that every request following the login is in the log
    // before it is read.
    QVERIFY(m_fixture->waitUntilQuiet(300));

    // The time stamp is asked with the click, with the login. The two go out
    // side by side, each on a connection of its own, so the backend may see
    // them in either order.
    const QList<FakeRequest> all = m_fixture->backend().requests();
    // Each index ends at the last matching request and stays -1 when none was made.
    int stamp = -1, login = -1;
    for (int i = 0; i < all.size(); ++i) {
        if (all.at(i).path == p.announcementGetTS)
            stamp = i;
        if (all.at(i).path == p.login)
            login = i;
    }
    QVERIFY(stamp >= 0 && login >= 0);
    // The stamp request goes out together with the login, before a token exists, so it carries no
    // token header.
    QCOMPARE(all.at(stamp).header("token"), QByteArray());
    QCOMPARE(all.at(stamp).header("device-type"), QByteArray("windows"));

    // public content carries the device type only; the account's content
    // the session as well
    const FakeRequest picture = m_fixture->requests(p.ad).last();
    QCOMPARE(QJsonValue(QJsonDocument::fromJson(picture.body).object()), json(R"({"position":"buy"})"));
    QCOMPARE(picture.header("token"), QByteArray());
    for (const QString &path : {p.couponCheck, p.inviteInviteInfo, p.activityCard, p.shopGetShopV2}) {
        QVERIFY2(!m_fixture->requests(path).isEmpty(), qPrintable(path));
        QCOMPARE(m_fixture->requests(path).last().header("token"), QByteArray(kToken));
    }
    QCOMPARE(purchasePictures.count(), 1);
    QCOMPARE(shop.count(), 1);
    QCOMPARE(card.count(), 1);
    QCOMPARE(road.count(), 1);
    QCOMPARE(coupon.count(), 1);
    // the window keeps what it got
    QCOMPARE(root()->findChild<QObject *>(QStringLiteral("vipModel"))->property("count").toInt(), 3);
    QCOMPARE(root()->findChild<QObject *>(QStringLiteral("purShowImglist"))->property("count").toInt(), 1);
}

void TestContent::newAnnouncementMark_data()
{
    QTest::addColumn<QByteArray>("stored"); // "<missing>": no state file
    QTest::addColumn<QJsonValue>("received");
    QTest::addColumn<bool>("marked");
    QTest::addColumn<QByteArray>("storedAfter");

    // The rows show that a stamp arriving leaves the file as it was; it is written only by
    // resetAnnTs. With no file, the file holds "0" afterwards. The stamps compare as numbers, even
    // when sent as text ("9" is older than "10"). An empty file or a missing stamp never raises
    // the mark.
    QTest::newRow("first start") << QByteArray("<missing>") << QJsonValue(1767225600) << true << QByteArray("0");
    QTest::newRow("newer") << QByteArray("1234") << QJsonValue(1235) << true << QByteArray("1234");
    QTest::newRow("the same") << QByteArray("1234") << QJsonValue(1234) << false << QByteArray("1234");
    QTest::newRow("older") << QByteArray("1235") << QJsonValue(1234) << false << QByteArray("1235");
    QTest::newRow("more digits is newer") << QByteArray("999") << QJsonValue(1000) << true << QByteArray("999");
    QTest::newRow("9 before 10") << QByteArray("9") << QJsonValue(10) << true << QByteArray("9");
    QTest::newRow("10 after 9") << QByteArray("10") << QJsonValue(9) << false << QByteArray("10");
    QTest::newRow("stamp as text") << QByteArray("9") << QJsonValue("10") << true << QByteArray("9");
    QTest::newRow("empty file") << QByteArray("") << QJsonValue(1235) << false << QByteArray("");
    QTest::newRow("no stamp") << QByteArray("1234") << QJsonValue() << false << QByteArray("1234");
}

void TestContent::newAnnouncementMark()
{
    QFETCH(QByteArray, stored);
    QFETCH(QJsonValue, received);
    QFETCH(bool, marked);
    QFETCH(QByteArray, storedAfter);

    // Removing the file first keeps the previous row's file from affecting this one.
    QFile::remove(stateFile());
    if (stored != "<missing>")
        writeFile(stateFile(), stored);
    QJsonObject data;
    // A null value leaves out the "timestamp" key entirely rather than sending null.
    if (!received.isNull())
        data.insert(QStringLiteral("timestamp"), received);
    const QString &path = ApiPaths::instance().announcementGetTS;
    // Route keys take the form "METHOD path".
    m_fixture->setRoute(QStringLiteral("POST ") + path, ok(data));

    // The mark is only ever raised: a bridge object of its own for each
    // case, the only one that handles the reply.
    SoleHandler probe(m_middleware);
    QVERIFY(roundTrip(path));
    QCOMPARE(probe->hasNewAnnouncement(), marked);
    QCOMPARE(readFile(stateFile()), storedAfter);
}

void TestContent::resetKeepsTheSeenStamp()
{
    const QString &path = ApiPaths::instance().announcementGetTS;
    writeFile(stateFile(), "1700000000");
    SoleHandler probe(m_middleware);
    // nothing received yet: the stamp the user saw stays
    probe->resetAnnTs();
    QCOMPARE(readFile(stateFile()), QByteArray("1700000000"));

    // a reply without a stamp does not make "0" the one to store
    m_fixture->setRoute(QStringLiteral("POST ") + path, ok(QJsonObject()));
    QVERIFY(roundTrip(path));
    probe->resetAnnTs();
    QCOMPARE(readFile(stateFile()), QByteArray("1700000000"));

    // the newest one received is stored when the user opens the
    // announcements
    m_fixture->resetRoutes();
    QVERIFY(roundTrip(path));
    QCOMPARE(probe->announcementStamp(), QStringLiteral("1767225600"));
    QVERIFY(probe->hasNewAnnouncement());
    probe->resetAnnTs();
    QCOMPARE(readFile(stateFile()), QByteArray("1767225600"));

    // and the next reply of the same stamp is nothing new
    SoleHandler later(m_middleware);
    QVERIFY(roundTrip(path));
    QVERIFY(!later->hasNewAnnouncement());
}

void TestContent::advertPictures()
{
    const ApiPaths &p = ApiPaths::instance();
    const WorkPaths &paths = ProgramService::instance()->paths();
    // Four pictures: an ordinary one, one the backend does not have, one whose path climbs out
    // with "..", and one that ends in "..".
    m_fixture->setRoute(QStringLiteral("POST ") + p.ads,
                        ok(json(R"([{"id":1,"img":"/img/ad1.png","url":"http://127.0.0.1/ad1","sort":1},
                                    {"id":2,"img":"/img/missing.png","url":"u2","sort":2},
                                    {"id":3,"img":"/img/../../outside.png","url":"u3","sort":3},
                                    {"id":4,"img":"/img/..","url":"u4","sort":4}])")));
    // The pictures are removed first so that this round trip really downloads them.
    for (const char *name : {"ad1.png", "missing.png", "outside.png"})
        QFile::remove(paths.advDir + "/" + name);
    QSignalSpy ads(root(), SIGNAL(receiveAdverise(QVariant,QVariant)));
    QVERIFY(roundTrip(p.ads));
    QCOMPARE(ads.count(), 1);
    const QJsonArray items = asJson(ads.first().at(0)).toArray();
    QCOMPARE(items.size(), 4);
    QCOMPARE(items.at(0).toObject().value("local_img_path").toString(), paths.advDir + "/ad1.png");
    QCOMPARE(items.at(0).toObject().value("url").toString(), QStringLiteral("http://127.0.0.1/ad1"));
    // A picture that could not be fetched, or whose path ends in "..", gets an empty local path;
    // the climbing path is stored under advDir by its file name alone.
    QCOMPARE(items.at(1).toObject().value("local_img_path").toString(), QString());
    QCOMPARE(items.at(2).toObject().value("local_img_path").toString(), paths.advDir + "/outside.png");
    QCOMPARE(items.at(3).toObject().value("local_img_path").toString(), QString());
    QCOMPARE(ads.first().at(1).toString(), m_fixture->backend().baseUrl());
    // The climbing path must not place a file outside the advertisement folder.
    QVERIFY(!QFileInfo::exists(paths.workDir + "/outside.png"));
    // the window lists the pictures it has
    QCOMPARE(root()->findChild<QObject *>(QStringLiteral("imagelist"))->property("count").toInt(), 2);

    // a picture already stored is not fetched again
    const auto fetches = [this] {
        int n = 0;
        for (const FakeRequest &r : m_fixture->backend().requests())
            n += r.path == QLatin1String("/img/ad1.png");
        return n;
    };
    const int before = fetches();
    QVERIFY(roundTrip(p.ads));
    // A second round trip emits again, but the count of picture requests stays the same.
    QCOMPARE(ads.count(), 2);
    QCOMPARE(fetches(), before);
    QCOMPARE(asJson(ads.last().at(0)).toArray().at(0).toObject().value("local_img_path").toString(),
             paths.advDir + "/ad1.png");

    // the purchase page's pictures go to the resource folder
    QFile::remove(paths.resourceDir + "/buy1.png");
    QSignalSpy purchase(root(), SIGNAL(receivePurAdverise(QVariant,QVariant)));
    QVERIFY(roundTrip(p.ad));
    QCOMPARE(purchase.count(), 1);
    QCOMPARE(asJson(purchase.first().at(0)).toArray().at(0).toObject().value("local_img_path").toString(),
             paths.resourceDir + "/buy1.png");

    // nothing to show, nothing emitted
    m_fixture->setRoute(QStringLiteral("POST ") + p.ads, ok(QJsonArray()));
    QVERIFY(roundTrip(p.ads));
    // An empty list emits nothing, so the count stays at 2.
    QCOMPARE(ads.count(), 2);
}

void TestContent::richTextReachesWindowReduced_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("announcements") << "announcements";
    QTest::newRow("answers") << "answers";
    QTest::newRow("terms") << "terms";
}

// For each kind, the test calls the window method that loads the text, waits for the matching
// signal, extracts the backend's rich text and runs verifyHarmless on it.
void TestContent::richTextReachesWindowReduced()
{
    QFETCH(QString, kind);
    const ApiPaths &p = ApiPaths::instance();
    QString shown;
    if (kind == QLatin1String("announcements")) {
        QSignalSpy got(root(), SIGNAL(getAnnouce(QVariant)));
        QMetaObject::invokeMethod(root(), "togetAnnouce");
        QTRY_COMPARE_WITH_TIMEOUT(got.count(), 1, 60000);
        const QJsonArray list = asJson(got.first().at(0)).toArray();
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(0).toObject().value("title").toString(), QStringLiteral("维护通知"));
        shown = list.at(0).toObject().value("content").toString();
        // the formatting and the web link stay
        QVERIFY2(shown.contains(QLatin1String("<b>23:00</b>")), qPrintable(shown));
        QVERIFY2(shown.contains(QLatin1String("<a href=\"http://127.0.0.1/news\">")), qPrintable(shown));
        QVERIFY(list.at(1).toObject().value("content").toString().contains(QLatin1String("<font color=\"#FFD118\">")));
    } else if (kind == QLatin1String("answers")) {
        QSignalSpy got(root(), SIGNAL(reQuestion(QVariant)));
        QMetaObject::invokeMethod(root(), "getQuestions");
        QTRY_COMPARE_WITH_TIMEOUT(got.count(), 1, 60000);
        const QJsonObject question =
            asJson(got.first().at(0)).toArray().at(0).toObject().value("faq").toArray().at(0).toObject();
        QCOMPARE(question.value("question").toString(), QStringLiteral("连不上怎么办?"));
        shown = question.value("answer").toString();
        QVERIFY2(shown.contains(QStringLiteral("先换一个节点")), qPrintable(shown));
    } else {
        QSignalSpy got(root(), SIGNAL(reAgreement(QVariant)));
        QMetaObject::invokeMethod(root(), "getAgreement");
        // The terms are checked without waiting, so the signal is expected to be emitted before
        // getAgreement returns.
        QCOMPARE(got.count(), 1);
        shown = asJson(got.first().at(0)).toObject().value("tos").toString();
        QVERIFY2(shown.startsWith(QStringLiteral("<h3>用户与隐私协议</h3>")), qPrintable(shown));
        QCOMPARE(root()->property("agreementText").toString(), shown);
        QVERIFY(m_fixture->requests(p.tos).last().header("device-type") == "windows");
    }
    verifyHarmless(shown);
}

void TestContent::browserGetsOnlyWebAddresses_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("opened");
    QTest::newRow("web") << "http://127.0.0.1/cashier/1" << true;
    QTest::newRow("secure web") << "https://127.0.0.1/cashier/1" << true;
    QTest::newRow("script") << "javascript:alert(1)" << false;
    // A tab inside the scheme name must be refused as well.
    QTest::newRow("script, hidden") << "java\tscript:alert(1)" << false;
    QTest::newRow("local file") << "file:///etc/passwd" << false;
    QTest::newRow("data") << "data:text/html,<script>alert(1)</script>" << false;
    QTest::newRow("relative") << "/pay/page" << false;
}

void TestContent::browserGetsOnlyWebAddresses()
{
    QFETCH(QString, url);
    QFETCH(bool, opened);
    // the window's own way out, as its payment handlers use it
    const QVariantMap data{{QStringLiteral("url"), url}};
    QMetaObject::invokeMethod(root(), "rePayInfo", Q_ARG(QVariant, data));
    // The expected address passes through QUrl::toString so that it matches the form the browser
    // receives.
    QCOMPARE(m_session->browsed(), opened ? QStringList{QUrl(url).toString()} : QStringList());
    QObject *check = root()->findChild<QObject *>(QStringLiteral("paySuccessDial"));
    // The payment success dialog opens whether or not the address was opened; closing it and
    // stopping userinfoDownTimer keeps them from carrying over into the next row.
    QTRY_VERIFY_WITH_TIMEOUT(check->property("opened").toBool(), 60000);
    QMetaObject::invokeMethod(check, "close");
    QObject *timer = root()->findChild<QObject *>(QStringLiteral("userinfoDownTimer"));
    QMetaObject::invokeMethod(timer, "stop");

    // the customer service address of the base configuration
    m_session->clearBrowsed();
    // The customer service address comes from the base configuration's service_addr.
    m_middleware->connectCustomer();
    QCOMPARE(m_session->browsed(), QStringList{QStringLiteral("http://127.0.0.1/service")});
}

void TestContent::helpPageAddress_data()
{
    QTest::addColumn<QString>("tutorials");
    QTest::addColumn<QString>("guide");
    QTest::addColumn<QString>("fetched");
    QTest::newRow("tutorials") << "/tutorials" << "/guide" << "/tutorials";
    // An empty tutorials address falls back to the guide; an address that is not a web address is
    // not fetched, and the guide is not fetched instead.
    QTest::newRow("guide when no tutorials") << "" << "/guide" << "/guide";
    QTest::newRow("no web address") << "file:///etc/passwd" << "/guide" << "";
}

void TestContent::helpPageAddress()
{
    QFETCH(QString, tutorials);
    QFETCH(QString, guide);
    QFETCH(QString, fetched);
    const QString base = m_fixture->backend().baseUrl();
    const auto address = [&base](const QString &path) { return path.startsWith('/') ? base + path : path; };
    QJsonObject data{{"version_int", 12}, {"charge", "1"}, {"short_url", "vexalo.test/app"},
                     {"service_addr", "http://127.0.0.1/service"}, {"tutorials_addr", address(tutorials)},
                     {"guide_addr", address(guide)}};
    // Feeds a serialized success reply to applyBaseConfig, so getHtml reads this row's help
    // addresses.
    ProgramService::instance()->applyBaseConfig(
        QJsonDocument(QJsonObject{{"errorCode", 0}, {"msg", ""}, {"data", data}}).toJson(QJsonDocument::Compact));
    // Counts only GET requests, so other methods on the same paths are ignored.
    const auto gets = [this](const QString &path) {
        int n = 0;
        for (const FakeRequest &r : m_fixture->backend().requests())
            n += r.method == QLatin1String("GET") && r.path == path;
        return n;
    };
    // The request log keeps growing across rows, so each count is compared with its value before
    // the call.
    const int tutorialsBefore = gets(QStringLiteral("/tutorials"));
    const int guideBefore = gets(QStringLiteral("/guide"));
    m_middleware->getHtml();
    // The counts are read as soon as getHtml returns, so the fetch is expected to be logged by
    // then: one fetch of the chosen page and none of the other.
    QCOMPARE(gets(QStringLiteral("/tutorials")) - tutorialsBefore, fetched == QLatin1String("/tutorials") ? 1 : 0);
    QCOMPARE(gets(QStringLiteral("/guide")) - guideBefore, fetched == QLatin1String("/guide") ? 1 : 0);
}

QTEST_MAIN(TestContent)
#include "tst_content.moc"
