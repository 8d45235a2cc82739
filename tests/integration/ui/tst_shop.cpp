/*
 * Tests the shop side of the bridge object against a fake backend, using one real window session
 * that is shared by the whole test case. The test case creates the session once with short retry
 * and poll settings. Before each test it resets the backend's routes and makes sure a user is
 * signed in. Small helpers build the canned answers each test routes to an endpoint: enveloped
 * data, refusals, raw bodies, error statuses without a body, and sequences. Each test then
 * triggers a bridge method or a window function and checks the emitted signals, the window's
 * properties and the requests the backend recorded.
 */
#include <QtTest>

#include "core/apipaths.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "support/ui/windowsession.h"

#include <QJsonArray>
#include <QJsonDocument>

// The shop side of the bridge object with the real window and service core
// against the fake backend (tests/fakes/backend/shop-routes.json): packages,
// purchase, payment and the payment poller, coupons, discount codes, card
// codes and invitations.
class TestShop : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void packages_data();
    void packages();
    void failedPackageListKeepsPage_data();
    void failedPackageListKeepsPage();
    void unavailableThenPackages();
    void unavailableForeverIsBounded();
    void purchase_data();
    void purchase();
    void purchaseEndedByForcedLogout();
    void paymentAddresses();
    void orderPolling_data();
    void orderPolling();
    void couponList_data();
    void couponList();
    void ownDiscountCode();
    void discountCode_data();
    void discountCode();
    void cardCode_data();
    void cardCode();
    void cardCodeEndedByForcedLogout();
    void invitationPictures();
    void invitationWithoutPictures();

private:
    // The window's root object; tests find its children by object name and call its functions with
    // invokeMethod.
    QObject *root() const { return m_session->window(); }
    // Sends the request with the current user's headers, so it carries the signed-in token like
    // the client's own requests do.
    bool roundTrip(const QString &path)
    {
        return m_session->roundTrip(path, ProgramService::instance()->userRequestHeaders());
    }
    // Routes are keyed by method and path, so only POST requests to that path get this answer
    // until the next resetRoutes.
    void route(const QString &path, const QJsonObject &answer)
    {
        m_fixture->setRoute(QStringLiteral("POST ") + path, answer);
    }
    // sent counts the requests the backend received on a path; handled is what couponList waits on
    // before it judges the outcome.
    int sent(const QString &path) const { return m_session->sent(path); }
    int handled(const QString &path) const { return m_session->handled(path); }

    // The session owns the window, the fixture and the bridge; the two raw pointers below point
    // into it and stay valid only until cleanupTestCase resets it.
    std::unique_ptr<WindowSession> m_session;
    ClientFixture *m_fixture = nullptr;
    MiddlewareWidget *m_middleware = nullptr;
};

namespace {

// The token that requests of the signed-in session must carry in their "token" header.
const char kToken[] = "0123456789ABCDEF0123456789ABCDEF";
// The order text the window hands to onPurchaseMeal; both purchase steps must forward it byte for
// byte as the request body.
const char kOrder[] = R"({"vip_id":"1","shop_id":"12","useMoney":"1","user_coupon_id":8,"coupon_unbind":1})";
// the payment poller's settings of this test
constexpr int kPolls = 8;

// Top-level JSON must be an object or an array, so the text is wrapped in brackets and element 0
// taken; this lets strings and numbers parse too, and invalid text gives an undefined value.
QJsonValue json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray("[") + text + "]").array().at(0);
}

// A successful answer in the fixture's envelope, with the value as its data.
QJsonObject ok(const QJsonValue &data)
{
    return ClientFixture::envelope(data);
}

// A refusal: the envelope with empty data, the given code and the given message.
QJsonObject refused(int code, const QString &msg)
{
    return ClientFixture::envelope(QJsonObject(), code, msg);
}

// A raw body sent as is, without the envelope, for empty, non-JSON or non-object answers.
QJsonObject text(const char *body)
{
    return QJsonObject{{QStringLiteral("body"), QString::fromUtf8(body)}};
}

// No answer, as the client sees it: an error status with an empty body. (A
// connection closed without an answer is sent again by Qt's network access
// itself, once.)
QJsonObject unanswered()
{
    // A 502 status with an empty body, so the client sees an answer but nothing in it.
    return QJsonObject{{QStringLiteral("status"), 502}, {QStringLiteral("body"), QString()}};
}

// The backend gives these answers in turn, one per request; unavailableThenPackages uses three
// answers for three requests.
QJsonObject sequence(const QJsonArray &answers)
{
    return QJsonObject{{QStringLiteral("sequence"), answers}};
}

// A body that is not a JSON object yields an empty object, so the comparison fails rather than
// crashing.
QJsonObject bodyOf(const FakeRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// Signal arguments arrive as QVariant lists and maps; turning them into JSON lets them be compared
// with the expected values.
QJsonValue asJson(const QVariant &value)
{
    return QJsonValue::fromVariant(value);
}

} // namespace

void TestShop::initTestCase()
{
    // A request limit a loaded machine meets: the unanswered rows get an
    // error status at once, none waits the limit out.
    m_session = std::make_unique<WindowSession>(
        "[client]\nrequestTimeoutMs=60000\norderPollIntervalMs=50\norderPolls=8\n"
        "shopRetryFirstMs=50\nshopRetryLimitMs=200\nshopRetries=3\n");
    // The fake backend is loaded from the shop routes file; resetRoutes later falls back to these
    // routes. If start fails, the whole test case stops here.
    QVERIFY(m_session->start({QStringLiteral("shop-routes.json")}));
    // These pointers are taken only after start, because they point into the running session.
    m_fixture = &m_session->fixture();
    m_middleware = m_session->bridge();
}

void TestShop::init()
{
    // Drops the routes an earlier test set, so each test starts from the routes file.
    m_fixture->resetRoutes();
    // Empties the list of addresses handed to the browser, so paymentAddresses sees only its own.
    m_session->clearBrowsed();
    // Signs in again only when the session is signed out, as it is after the forced-logout tests
    // or a logout in orderPolling.
    QVERIFY(m_session->signedIn() || m_session->signIn());
    // the requests of the sign-in have all been answered
    QVERIFY(m_fixture->waitUntilQuiet(300));
}

void TestShop::cleanupTestCase()
{
    // Waits until no request is in flight before the session and its window are destroyed.
    QVERIFY(m_fixture->waitUntilQuiet());
    m_session.reset();
}

// --- packages ---------------------------------------------------------------

void TestShop::packages_data()
{
    // answer is what the backend sends; the other columns are the expected onGetShop arguments and
    // the two onGetShopCustomer arguments, packed into one array.
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QJsonValue>("shops");
    QTest::addColumn<QJsonValue>("payMethods");
    QTest::addColumn<int>("payType");
    QTest::addColumn<QJsonValue>("customers");

    const QJsonValue shops = json(R"([{"id":1,"name":"VIP","shop":[{"id":11,"price":30}]},
                                      {"id":2,"name":"SVIP","shop":[{"id":21,"price":60}]},
                                      {"id":3,"name":"SSVIP","shop":[{"id":31,"price":120}]}])");
    const QJsonValue methods = json(R"([{"str":"支付宝","pt":"1","img":["/img/alipay.png"]}])");
    const QJsonValue after = json(R"({"addr":"http://127.0.0.1/after","desc":"售后"})");
    const QJsonValue before = json(R"({"addr":"http://127.0.0.1/before","desc":"售前"})");
    // Builds an answer that differs only in pay_type, so each row checks how that one value picks
    // the second argument of onGetShop.
    const auto reply = [&](const QJsonValue &payType) {
        return ok(QJsonObject{{"shops", shops}, {"pay_type", payType}, {"pay_type_info", methods},
                              {"pay_url", "pay/page"}, {"after_sale_service", after}, {"pre_sale_service", before}});
    };
    const QJsonValue both = QJsonArray{after, before};
    // pay_type 1 passes on the list of pay methods; 3, even when it arrives as the text "3",
    // passes on pay_url; any other type passes null.
    QTest::newRow("pay methods") << reply(1) << shops << methods << 1 << both;
    QTest::newRow("pay page, its type as text") << reply("3") << shops << QJsonValue("pay/page") << 3 << both;
    QTest::newRow("another pay type") << reply(2) << shops << QJsonValue() << 2 << both;
    QTest::newRow("no pay type") << reply(0) << shops << QJsonValue() << 0 << both;
}

void TestShop::packages()
{
    QFETCH(QJsonObject, answer);
    QFETCH(QJsonValue, shops);
    QFETCH(QJsonValue, payMethods);
    QFETCH(int, payType);
    QFETCH(QJsonValue, customers);

    const QString &path = ApiPaths::instance().shopGetShopV2;
    route(path, answer);
    QSignalSpy shop(m_middleware, &MiddlewareWidget::onGetShop);
    QSignalSpy customer(m_middleware, &MiddlewareWidget::onGetShopCustomer);
    QVERIFY(roundTrip(path));
    QCOMPARE(shop.count(), 1);
    QCOMPARE(asJson(shop.first().at(0)), shops);
    QCOMPARE(asJson(shop.first().at(1)), payMethods);
    // The third argument is the backend's base URL, whatever type was chosen.
    QCOMPARE(shop.first().at(2).toString(), m_fixture->backend().baseUrl());
    // payType arrives as an int, so the text "3" must come out as 3.
    QCOMPARE(shop.first().at(3).toInt(), payType);
    QCOMPARE(customer.count(), 1);
    // The after-sale service comes first and the pre-sale service second, as the customers column
    // lists them.
    QCOMPARE(QJsonValue(QJsonArray{asJson(customer.first().at(0)), asJson(customer.first().at(1))}), customers);
}

// A refresh that fails emits nothing: the window keeps the packages it shows.
void TestShop::failedPackageListKeepsPage_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::newRow("empty body") << text("");
    QTest::newRow("not JSON") << text("<html>bad gateway</html>");
    QTest::newRow("refused") << refused(3, QStringLiteral("系统维护"));
    QTest::newRow("unanswered") << unanswered();
    QTest::newRow("not an object") << text("[1,2]");
}

void TestShop::failedPackageListKeepsPage()
{
    QFETCH(QJsonObject, answer);
    const QString &path = ApiPaths::instance().shopGetShopV2;
    route(path, answer);
    QSignalSpy shop(m_middleware, &MiddlewareWidget::onGetShop);
    QSignalSpy customer(m_middleware, &MiddlewareWidget::onGetShopCustomer);
    // The count comes from the packages loaded at sign-in; requiring it to be above zero makes
    // sure there is a page to keep.
    const int tiers = root()->findChild<QObject *>(QStringLiteral("vipModel"))->property("count").toInt();
    QVERIFY(tiers > 0);
    QVERIFY(roundTrip(path));
    QCOMPARE(shop.count(), 0);
    QCOMPARE(customer.count(), 0);
    QCOMPARE(root()->findChild<QObject *>(QStringLiteral("vipModel"))->property("count").toInt(), tiers);
    // the next good answer is shown as ever
    m_fixture->resetRoutes();
    QVERIFY(roundTrip(path));
    QCOMPARE(shop.count(), 1);
}

void TestShop::unavailableThenPackages()
{
    const QString &path = ApiPaths::instance().shopGetShopV2;
    // Two unusable bodies and then a good one: the client retries after 50 ms and again after 100
    // ms, then shows the third answer.
    route(path, sequence({text("Service Unavailable"), text("Unavailable"),
                          ok(json(R"({"shops":[{"id":1,"name":"VIP","shop":[]}],"pay_type":1})"))}));
    QSignalSpy shop(m_middleware, &MiddlewareWidget::onGetShop);
    const int before = sent(path);
    QVERIFY(roundTrip(path));
    QTRY_COMPARE_WITH_TIMEOUT(shop.count(), 1, 60000);
    // One original request plus two retries; the third answer succeeded, so no further retry was
    // sent.
    QCOMPARE(sent(path), before + 3);
    QCOMPARE(asJson(shop.first().at(0)), json(R"([{"id":1,"name":"VIP","shop":[]}])"));
    // The retry count goes back to zero after a success, so the next failure gets the full number
    // of retries again.
    QCOMPARE(m_middleware->shopRetries(), 0);
    // the retries carry the session as the first request did
    QCOMPARE(m_fixture->requests(path).last().header("token"), QByteArray(kToken));
}

void TestShop::unavailableForeverIsBounded()
{
    const QString &path = ApiPaths::instance().shopGetShopV2;
    route(path, text("Unavailable"));
    QSignalSpy shop(m_middleware, &MiddlewareWidget::onGetShop);
    const int before = sent(path);
    QVERIFY(roundTrip(path));
    // three retries after the first answer, 50, 100 and 200 ms apart, then
    // no more
    QVERIFY(m_fixture->waitForRequests(path, before + 4));
    // One second of silence is longer than the longest retry delay, so a fifth request would have
    // arrived by now.
    QVERIFY(m_fixture->waitUntilQuiet(1000));
    QCOMPARE(sent(path), before + 4);
    QCOMPARE(shop.count(), 0);
    // The counter is reset after giving up as well, not only after a success.
    QCOMPARE(m_middleware->shopRetries(), 0);
}

// --- purchase ---------------------------------------------------------------

void TestShop::purchase_data()
{
    QTest::addColumn<QJsonObject>("stepOne");
    QTest::addColumn<QJsonObject>("stepTwo");
    QTest::addColumn<int>("stepOnes");
    QTest::addColumn<int>("stepTwos");
    // sendPayOrderId's arguments, or null: purchaseSuccessfully instead
    QTest::addColumn<QJsonValue>("result");

    // A first step that answers "pay" leads to the second step; "done" finishes the purchase
    // without it.
    const QJsonObject pay = ok("pay");
    const QJsonObject order = ok("ORD-20260101-0001");
    const QString failed = QStringLiteral("下单失败，请稍后重试");
    const QString network = QStringLiteral("网络异常，请稍后重试");
    QTest::newRow("complete at once") << ok("done") << order << 1 << 0 << QJsonValue();
    QTest::newRow("payment order") << pay << order << 1 << 1 << QJsonValue(QJsonArray{true, "ORD-20260101-0001"});
    QTest::newRow("order id as a number") << pay << ok(12345) << 1 << 1 << QJsonValue(QJsonArray{true, "12345"});
    QTest::newRow("refused") << pay << refused(3, "库存不足") << 1 << 1 << QJsonValue(QJsonArray{false, "库存不足"});
    QTest::newRow("refused without a reason") << pay << refused(3, "") << 1 << 1
                                              << QJsonValue(QJsonArray{false, failed});
    QTest::newRow("not JSON") << pay << text("<html>502 Bad Gateway</html>") << 1 << 1
                              << QJsonValue(QJsonArray{false, failed});
    QTest::newRow("no order id") << pay << ok("") << 1 << 1 << QJsonValue(QJsonArray{false, failed});
    // Step one's refusal does not end the purchase: step two still runs and its answer decides.
    QTest::newRow("first step refused, second decides") << refused(5, "x") << order << 1 << 1
                                                        << QJsonValue(QJsonArray{true, "ORD-20260101-0001"});
    // The empty 502 answer makes the client send step one again, once; when that fails too, the
    // network message is given and step two is never sent.
    QTest::newRow("first step unanswered twice") << unanswered() << order << 2 << 0
                                                 << QJsonValue(QJsonArray{false, network});
    QTest::newRow("first step answered the second time") << sequence({unanswered(), ok("done")}) << order << 2 << 0
                                                         << QJsonValue();
    QTest::newRow("second step unanswered") << pay << unanswered() << 1 << 1 << QJsonValue(QJsonArray{false, network});
}

void TestShop::purchase()
{
    QFETCH(QJsonObject, stepOne);
    QFETCH(QJsonObject, stepTwo);
    QFETCH(int, stepOnes);
    QFETCH(int, stepTwos);
    QFETCH(QJsonValue, result);

    const ApiPaths &p = ApiPaths::instance();
    m_fixture->setRoutes({{"POST " + p.shopBuyOne, stepOne}, {"POST " + p.shopBuyTwo, stepTwo}});
    const int ones = sent(p.shopBuyOne);
    const int twos = sent(p.shopBuyTwo);
    const int refreshes = sent(p.userGetUserInfo);
    QSignalSpy order(m_middleware, &MiddlewareWidget::sendPayOrderId);
    QSignalSpy done(m_middleware, &MiddlewareWidget::purchaseSuccessfully);

    // The counts are compared right after this call without waiting, so both steps have finished
    // by the time it returns.
    m_middleware->onPurchaseMeal(QString::fromUtf8(kOrder));

    QCOMPARE(sent(p.shopBuyOne), ones + stepOnes);
    QCOMPARE(sent(p.shopBuyTwo), twos + stepTwos);
    // both steps carry the window's order unchanged, with the session
    for (const QString &step : {p.shopBuyOne, p.shopBuyTwo}) {
        const QList<FakeRequest> requests = m_fixture->requests(step);
        if (requests.isEmpty())
            continue;
        QCOMPARE(requests.last().body, QByteArray(kOrder));
        QCOMPARE(requests.last().header("token"), QByteArray(kToken));
        QCOMPARE(requests.last().header("device-type"), QByteArray("windows"));
    }
    if (result.isNull()) {
        QCOMPARE(done.count(), 1);
        QCOMPARE(order.count(), 0);
        // the account is refreshed to show the new membership
        QVERIFY(m_fixture->waitForRequests(p.userGetUserInfo, refreshes + 1));
        return;
    }
    QCOMPARE(done.count(), 0);
    QCOMPARE(order.count(), 1);
    QCOMPARE(QJsonValue(QJsonArray{asJson(order.first().at(0)), asJson(order.first().at(1))}), result);
    // the order id is text whatever the backend sent
    QCOMPARE(order.first().at(1).userType(), int(QMetaType::QString));
}

void TestShop::purchaseEndedByForcedLogout()
{
    const ApiPaths &p = ApiPaths::instance();
    // Code 1001 on step two counts as a forced logout, not as an ordinary refusal.
    route(p.shopBuyTwo, refused(1001, QStringLiteral("账号已在别处登录")));
    QSignalSpy order(m_middleware, &MiddlewareWidget::sendPayOrderId);
    // The window's QML signals take var arguments, so they are spied on by signature with a
    // QVariant parameter.
    QSignalSpy forced(root(), SIGNAL(forceLogout(QVariant)));
    m_middleware->onPurchaseMeal(QString::fromUtf8(kOrder));
    // the purchase is over, without an order and without a message of its
    // own: the logout notice tells why
    QCOMPARE(order.count(), 1);
    // false with an empty text tells the window the purchase is over without a message of its own.
    QCOMPARE(order.first().at(0).toBool(), false);
    QCOMPARE(order.first().at(1).toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(forced.count(), 1, 60000);
    QCOMPARE(forced.first().at(0).toString(), QStringLiteral("账号已在别处登录"));
    // the window signed out, with one notice
    QTRY_VERIFY_WITH_TIMEOUT(!m_middleware->recordTimer().isActive(), 60000);
    QVERIFY(m_fixture->waitUntilQuiet(300));
    // After the backend goes quiet, the count is still one, so the logout was not reported twice.
    QCOMPARE(forced.count(), 1);
}

void TestShop::paymentAddresses()
{
    const ApiPaths &p = ApiPaths::instance();
    QSignalSpy info(root(), SIGNAL(rePayInfo(QVariant)));
    QSignalSpy topUp(root(), SIGNAL(getRecharge(QVariant)));
    // The argument is sent unchanged as the amount, as the body check below shows.
    m_middleware->topay(QStringLiteral("buyidORD-20260101-0001pt2"));
    // Here the amount becomes "money50" on the other payment path.
    m_middleware->recharge(QStringLiteral("50"));
    // The two answers come back asynchronously and in either order, so each signal is awaited on
    // its own.
    QTRY_COMPARE_WITH_TIMEOUT(info.count(), 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(topUp.count(), 1, 60000);
    const QJsonValue cashier = json(R"({"url":"http://127.0.0.1/cashier/ORD-20260101-0001"})");
    const QJsonValue topUpCashier = json(R"({"url":"http://127.0.0.1/cashier/top-up"})");
    QCOMPARE(asJson(info.first().at(0)), cashier);
    QCOMPARE(asJson(topUp.first().at(0)), topUpCashier);
    const FakeRequest pay = m_fixture->requests(p.codePay).last();
    QCOMPARE(QJsonValue(bodyOf(pay)), json(R"({"amount":"buyidORD-20260101-0001pt2"})"));
    QCOMPARE(pay.header("token"), QByteArray(kToken));
    // "money" directly followed by the amount
    QCOMPARE(QJsonValue(bodyOf(m_fixture->requests(p.codePay111).last())), json(R"({"amount":"money50"})"));
    // The window waits for the payment now: not in the tests that follow.
    QMetaObject::invokeMethod(root()->findChild<QObject *>(QStringLiteral("userinfoDownTimer")), "stop");
    QMetaObject::invokeMethod(root()->findChild<QObject *>(QStringLiteral("paySuccessDial")), "close");
    // It took both addresses to the browser, in the order their answers came.
    QStringList browsed = m_session->browsed();
    // Sorted because the browser gets the addresses in the order the answers came, which can vary.
    browsed.sort();
    QCOMPARE(browsed, (QStringList{QStringLiteral("http://127.0.0.1/cashier/ORD-20260101-0001"),
                                   QStringLiteral("http://127.0.0.1/cashier/top-up")}));
}

// --- the payment poller -----------------------------------------------------

void TestShop::orderPolling_data()
{
    QTest::addColumn<QJsonObject>("status");
    // what happens after the second poll: "" nothing, or what ends it
    QTest::addColumn<QString>("interruption");
    QTest::addColumn<int>("polls");
    QTest::addColumn<bool>("refreshed");

    // status 1 means paid; 0 means still waiting.
    const auto status = [](int s) { return ok(QJsonObject{{"status", s}}); };
    QTest::newRow("paid at the third poll") << sequence({status(0), status(0), status(1)}) << "" << 3 << true;
    QTest::newRow("paid at once") << status(1) << "" << 1 << true;
    // A 502 without a body and a non-JSON body each count as a poll but do not end the waiting;
    // the third, paid answer does.
    QTest::newRow("unanswered polls keep waiting") << sequence({unanswered(), text("oops"), status(1)}) << "" << 3 << true;
    // kPolls matches orderPolls=8 in the session's settings: an order that is never paid stops
    // after exactly that many polls.
    QTest::newRow("never paid") << status(0) << "" << kPolls << false;
    QTest::newRow("logout") << status(0) << "logout" << 2 << false;
    QTest::newRow("quit from the window") << status(0) << "quit" << 2 << false;
    QTest::newRow("new order") << status(0) << "new order" << 2 << false;
}

void TestShop::orderPolling()
{
    QFETCH(QJsonObject, status);
    QFETCH(QString, interruption);
    QFETCH(int, polls);
    QFETCH(bool, refreshed);

    const ApiPaths &p = ApiPaths::instance();
    if (!interruption.isEmpty()) {
        // the second poll is still awaited when the end comes
        status.insert(QStringLiteral("delay_ms"), 300);
    }
    // Step one answers "pay" for the new-order row, so that purchase does not finish at once and
    // refresh the account, which would spoil the refresh count.
    m_fixture->setRoutes({{"POST " + p.codePayStatus, status}, {"POST " + p.shopBuyOne, ok("pay")}});
    const int before = sent(p.codePayStatus);
    const int refreshes = sent(p.userGetUserInfo);

    // The end comes while the second poll's answer is awaited (it takes
    // 300 ms): that answer no longer counts.
    QTimer watch;
    bool interrupted = false;
    watch.setInterval(10);
    // Checks every 10 ms until the second poll has been sent, then interrupts once. interrupted
    // records whether polling had stopped by the time the interrupting call returned.
    connect(&watch, &QTimer::timeout, this, [&] {
        if (m_middleware->orderPolls() < 2)
            return;
        watch.stop();
        if (interruption == QLatin1String("logout"))
            m_middleware->loginout();
        else if (interruption == QLatin1String("quit"))
            QMetaObject::invokeMethod(root(), "loginout");
        else
            m_middleware->onPurchaseMeal(QString::fromUtf8(kOrder));
        interrupted = !m_middleware->orderPolling();
    });
    if (!interruption.isEmpty())
        watch.start();

    // as the window's getUserInfo(pid) asks for it
    QMetaObject::invokeMethod(root(), "getUserInfo", Q_ARG(QVariant, QStringLiteral("ORD-20260101-0001")));
    QVERIFY(m_middleware->orderPolling());
    QCOMPARE(m_middleware->orderId(), QStringLiteral("ORD-20260101-0001"));
    if (!interruption.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(interrupted, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!m_middleware->orderPolling(), 60000);
    // several intervals more: no poll comes after the end
    QVERIFY(m_fixture->waitUntilQuiet(400));
    // Counts on both sides must agree: the backend's requests and the bridge's own poll counter.
    QCOMPARE(sent(p.codePayStatus), before + polls);
    QCOMPARE(m_middleware->orderPolls(), polls);
    for (const FakeRequest &poll : m_fixture->requests(p.codePayStatus).mid(before)) {
        QCOMPARE(QJsonValue(bodyOf(poll)), json(R"({"pid":"ORD-20260101-0001"})"));
        QCOMPARE(poll.header("token"), QByteArray(kToken));
    }
    // a paid order refreshes the account once; the others do not
    QCOMPARE(sent(p.userGetUserInfo) - refreshes, refreshed ? 1 : 0);
}

// --- coupons and discount codes ---------------------------------------------

void TestShop::couponList_data()
{
    QTest::addColumn<QJsonObject>("presence");
    // what the window hears: "list" the coupon list, "none" an empty list,
    // "" nothing
    QTest::addColumn<QString>("outcome");
    // The presence answer's "have" flag decides whether the list itself is requested; without a
    // member it counts as no coupons.
    QTest::newRow("coupons") << ok(QJsonObject{{"have", 1}}) << "list";
    QTest::newRow("none") << ok(QJsonObject{{"have", 0}}) << "none";
    QTest::newRow("no member") << ok(QJsonObject()) << "none";
    QTest::newRow("refused") << refused(3, QStringLiteral("x")) << "";
    QTest::newRow("unanswered") << unanswered() << "";
}

void TestShop::couponList()
{
    QFETCH(QJsonObject, presence);
    QFETCH(QString, outcome);
    const ApiPaths &p = ApiPaths::instance();
    route(p.couponHave, presence);
    // a coupon chosen before
    root()->setProperty("currentDistcountid", 5);
    root()->setProperty("currentDistcount", QStringLiteral("9折"));
    QSignalSpy coupons(root(), SIGNAL(reCouponList(QVariant)));
    const int lists = sent(p.couponList);
    const int presenceReplies = handled(p.couponHave);
    QMetaObject::invokeMethod(root(), "getCouponList");
    // The test waits until the presence reply has been handled rather than sent, so the outcome
    // below follows from that reply.
    QTRY_COMPARE_WITH_TIMEOUT(handled(p.couponHave), presenceReplies + 1, 60000);
    QCOMPARE(m_fixture->requests(p.couponHave).last().header("token"), QByteArray(kToken));
    if (outcome != QLatin1String("list")) {
        // After the silence, no list request may have been sent.
        QVERIFY(m_fixture->waitUntilQuiet(300));
        QCOMPARE(sent(p.couponList), lists);
        if (outcome.isEmpty()) {
            // a failed request tells nothing: the choice stays
            QCOMPARE(coupons.count(), 0);
            QCOMPARE(root()->property("currentDistcountid").toInt(), 5);
            return;
        }
        // no coupons any more: none is offered or sent
        QCOMPARE(coupons.count(), 1);
        QCOMPARE(asJson(coupons.first().at(0)), QJsonValue(QJsonArray()));
        QCOMPARE(root()->findChild<QObject *>(QStringLiteral("couponListModel"))->property("count").toInt(), 0);
        // An empty list clears the chosen coupon, both its id and its label.
        QCOMPARE(root()->property("currentDistcountid").toInt(), 0);
        QCOMPARE(root()->property("currentDistcount").toString(), QString());
        return;
    }
    // The list comes from the routes file, which gives two coupons; the last one has id 8.
    QTRY_COMPARE_WITH_TIMEOUT(coupons.count(), 1, 60000);
    QCOMPARE(sent(p.couponList), lists + 1);
    const QJsonArray list = asJson(coupons.first().at(0)).toArray();
    QCOMPARE(list.size(), 2);
    QCOMPARE(list.at(1).toObject().value("title").toString(), QStringLiteral("八折券"));
    // the window preselects the last coupon
    QCOMPARE(root()->property("currentDistcount").toString(), QStringLiteral("8折"));
    QCOMPARE(root()->property("currentDistcountid").toInt(), 8);
}

void TestShop::ownDiscountCode()
{
    QSignalSpy code(m_middleware, &MiddlewareWidget::sendCouponCode);
    // The code is emitted before this call returns; its value comes from the routes file.
    m_middleware->getCouponCode();
    QCOMPARE(code.count(), 1);
    QCOMPARE(asJson(code.first().at(0)).toObject().value("code").toString(), QStringLiteral("VX-7K2Q"));
    QCOMPARE(m_fixture->requests(ApiPaths::instance().discountGenerateCode).last().header("token"),
             QByteArray(kToken));
}

void TestShop::discountCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("message");
    QTest::newRow("valid") << "VX-VALID" << "使用成功";
    QTest::newRow("expired") << "VX-EXPIRED" << "口令已过期";
    QTest::newRow("wrong") << "VX-NOSUCH" << "口令不存在";
    QTest::newRow("already used") << "VX-USED" << "口令已使用";
}

void TestShop::discountCode()
{
    QFETCH(QString, code);
    QFETCH(QString, message);
    QSignalSpy used(root(), SIGNAL(reUseCouponCode(QVariant)));
    // The window's function answers synchronously with the backend's message for that code.
    QMetaObject::invokeMethod(root(), "useCouponCode", Q_ARG(QVariant, code));
    QCOMPARE(used.count(), 1);
    QCOMPARE(used.first().at(0).toString(), message);
    const FakeRequest sentCode = m_fixture->requests(ApiPaths::instance().discountUseCode).last();
    QCOMPARE(QJsonValue(bodyOf(sentCode)), QJsonValue(QJsonObject{{"discountCode", code}}));
    QCOMPARE(sentCode.header("token"), QByteArray(kToken));
}

void TestShop::cardCode_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("redeemed");
    QTest::addColumn<QString>("message");
    // A valid card gives true and a card path built from the code instead of a message; the other
    // rows give false and the backend's message.
    QTest::newRow("valid") << "CARD-VALID" << true << "/card/CARD-VALID";
    QTest::newRow("expired") << "CARD-EXPIRED" << false << "卡密已过期";
    QTest::newRow("wrong") << "CARD-NOSUCH" << false << "卡密不存在";
    QTest::newRow("already used") << "CARD-USED" << false << "卡密已被使用";
}

void TestShop::cardCode()
{
    QFETCH(QString, code);
    QFETCH(bool, redeemed);
    QFETCH(QString, message);
    QSignalSpy result(root(), SIGNAL(rechangeCardFinished(QVariant,QVariant)));
    QMetaObject::invokeMethod(root(), "sendRechangeCard", Q_ARG(QVariant, code));
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().at(0), QVariant(redeemed));
    QCOMPARE(result.first().at(1).toString(), message);
    const FakeRequest sentCode = m_fixture->requests(ApiPaths::instance().codeCodepost).last();
    QCOMPARE(QJsonValue(bodyOf(sentCode)), QJsonValue(QJsonObject{{"code", code}}));
    QCOMPARE(sentCode.header("token"), QByteArray(kToken));
}

void TestShop::cardCodeEndedByForcedLogout()
{
    // Code 1002 is handled like a forced logout: the result signal is not emitted and only the
    // logout notice follows.
    route(ApiPaths::instance().codeCodepost, refused(1002, QStringLiteral("登录已过期")));
    QSignalSpy result(root(), SIGNAL(rechangeCardFinished(QVariant,QVariant)));
    QSignalSpy forced(root(), SIGNAL(forceLogout(QVariant)));
    m_middleware->sendRechangeCard(QStringLiteral("CARD-VALID"));
    QCOMPARE(result.count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(forced.count(), 1, 60000);
    QCOMPARE(forced.first().at(0).toString(), QStringLiteral("登录已过期"));
    // one notice only
    QVERIFY(m_fixture->waitUntilQuiet(300));
    QCOMPARE(forced.count(), 1);
}

// --- invitations ------------------------------------------------------------

void TestShop::invitationPictures()
{
    const WorkPaths &paths = ProgramService::instance()->paths();
    // Removes pictures left by earlier runs, so each one except invite2 has to be fetched now.
    for (const char *name : {"invite1.png", "invite2.png", "missing.png", "outside.png"})
        QFile::remove(paths.resourceDir + "/" + name);
    // a picture already stored is not fetched again
    QFile kept(paths.resourceDir + "/invite2.png");
    QVERIFY(kept.open(QIODevice::WriteOnly));
    kept.write("stored before");
    kept.close();
    // Counts the GET requests the backend saw for a picture name, to show whether a stored picture
    // was fetched again.
    const auto fetched = [this](const char *picture) {
        int n = 0;
        for (const FakeRequest &r : m_fixture->backend().requests())
            n += r.method == QLatin1String("GET") && r.path.endsWith(QLatin1String(picture));
        return n;
    };
    const int secondBefore = fetched("invite2.png");

    QSignalSpy card(root(), SIGNAL(getCard(QVariant)));
    // The card arrives asynchronously, after the pictures have been fetched.
    m_middleware->getUserCard();
    QTRY_COMPARE_WITH_TIMEOUT(card.count(), 1, 60000);
    const QJsonObject record = asJson(card.first().at(0)).toObject();
    // in reply order; the one that cannot be fetched and the one that names
    // no file are left out; "../" reaches no other folder
    const QJsonArray expected{paths.resourceDir + "/invite1.png", paths.resourceDir + "/invite2.png",
                              paths.resourceDir + "/outside.png"};
    QCOMPARE(record.value("inviteBgList"), QJsonValue(expected));
    QCOMPARE(record.value("invitation").toString(), QStringLiteral("INV-1001"));
    QCOMPARE(record.value("inviteUrl").toString(), QStringLiteral("http://127.0.0.1/i/INV-1001"));
    // Neither the work folder nor resourceDir's parent may have received the picture.
    QVERIFY(!QFileInfo::exists(paths.workDir + "/outside.png"));
    QVERIFY(!QFileInfo::exists(QFileInfo(paths.resourceDir).dir().absolutePath() + "/outside.png"));
    QCOMPARE(fetched("invite2.png"), secondBefore);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("stored before"));
    QFile first(paths.resourceDir + "/invite1.png");
    QVERIFY(first.open(QIODevice::ReadOnly));
    // The first bytes are the PNG signature, so the stored file is the fetched picture and not an
    // empty file or a text error page.
    QVERIFY(first.readAll().startsWith("\x89PNG"));

    // the window's poster list
    QObject *posters = root()->findChild<QObject *>(QStringLiteral("postModel"));
    QVERIFY(posters);
    // One poster for each of the three pictures kept.
    QCOMPARE(posters->property("count").toInt(), 3);
}

void TestShop::invitationWithoutPictures()
{
    // An empty picture list gives no card at all, not a card without posters.
    route(ApiPaths::instance().inviteInviteInfo,
          ok(json(R"({"inviteBgList":[],"invitation":"X","inviteUrl":"http://127.0.0.1/i/X"})")));
    QSignalSpy card(root(), SIGNAL(getCard(QVariant)));
    QVERIFY(roundTrip(ApiPaths::instance().inviteInviteInfo));
    QCOMPARE(card.count(), 0);
}

// Creates the application object that the window needs and runs each private slot in turn; the moc
// include after it provides the meta-object code for a Q_OBJECT class declared in this source
// file.
QTEST_MAIN(TestShop)
#include "tst_shop.moc"
