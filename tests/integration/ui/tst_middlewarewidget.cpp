/*
 * Drives the bridge object against the real QML window, loaded offscreen, and a fake backend run
 * by the client fixture. It checks that the window's signals are connected, that each backend
 * reply becomes the right window signal with the right arguments, and that account actions send
 * the expected requests and headers. initTestCase starts the fixture, loads main.qml and wires the
 * window, then connects a counter to the API service's finished signal, so m_handled records each
 * reply path after the bridge object has handled it. Tests wait on that count or on the fixture's
 * request counts instead of fixed delays. Rows run in order and share one session:
 * loginBeforeBootIsDeferred boots and signs in, and later rows reuse it or renew it through
 * signIn.
 */
#include <QtTest>

#include "core/apipaths.h"
#include "net/apiservice.h"
#include "net/pacserver.h"
#include "service/programservice.h"
#include "support/ui/clientfixture.h"
#include "ui/middlewarewidget.h"
#include "ui/qrcodeimageprovider.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QNetworkReply>
#include <QJsonDocument>
#include <QQmlApplicationEngine>
#include <QQmlComponent>

#include <functional>

using AccountCall = std::function<void(MiddlewareWidget *)>;
// Registers the callable type so a Qt Test data column can hold it; each accountRequest_data row
// stores the bridge call it makes.
Q_DECLARE_METATYPE(AccountCall)

// The bridge object with the real window (qrc:/qml/main.qml, offscreen) and
// the real service core against the fake backend: the wiring of the window's
// signals, the dispatch of every reply to its window signal, and the account
// slots' requests and results.
class TestMiddlewareWidget : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void everyConnectionIsMade();
    void missingWindowSignalIsReported();
    void loginBeforeBootIsDeferred();
    void loginUserDataInWindowTypes();
    void windowServices();
    void blockNoticeReachesWindow();
    // Each _data slot fills a table, and Qt Test runs the matching slot once per row with that
    // row's values.
    void replyReachesWindow_data();
    void replyReachesWindow();
    void accountRequest_data();
    void accountRequest();
    void passwordChangeRefusedStaysSignedIn();
    void failedRefreshSaysSo();
    void savedLoginOffered_data();
    void savedLoginOffered();
    void logoutSendsTheSessionToken();
    void ticketCreatedRefreshesListOnce();
    void ticketCreateEndsSession();
    void forcedLogoutReachesWindowOnce();
    void windowWaitHoldsWhatTheWindowIsTold_data();
    void windowWaitHoldsWhatTheWindowIsTold();
    void userDomainsReachThePacScript_data();
    void userDomainsReachThePacScript();
    void clearingTheNodeDatabase();

private:
    // The first object the engine loaded, or null when main.qml failed to load; value(0) returns
    // null on an empty list instead of reading out of range.
    QObject *root() const { return m_engine->rootObjects().value(0); }
    // Signs the demo account in (again); true once the session runs.
    bool signIn();
    // How many replies of this path the dispatcher has handled so far.
    int handled(const QString &path) const { return m_handled.count(path); }

    // Owns the fake backend and the client configuration for the whole test case; rows change its
    // routes, and init resets them.
    std::unique_ptr<ClientFixture> m_fixture;
    // The bridge object under test, wired once to the loaded window; missingWindowSignalIsReported
    // uses its own separate instance.
    std::unique_ptr<MiddlewareWidget> m_middleware;
    // Destroyed before the bridge object in cleanupTestCase.
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    // Object name of each finished reply, appended after the bridge object's own handler has run;
    // handled() counts the entries for one path, so a count rising by one means that reply was
    // dispatched.
    QStringList m_handled;
};

namespace {

// The token that signed-in requests must carry in their token header, and the one the program
// service holds while the session runs.
const char kToken[] = "0123456789ABCDEF0123456789ABCDEF";

// Parses a JSON fragment of any kind by wrapping it in brackets, since QJsonDocument only takes an
// array or object at top level. For example "null" becomes [null] and yields a null value; text
// that does not parse leaves an empty array, whose at(0) is undefined.
QJsonValue json(const char *text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray("[") + text + "]");
    return doc.array().at(0);
}

// Signal arguments arrive as QVariant; converting them lets them compare with the expected JSON
// from the data tables.
QJsonValue asJson(const QVariant &value)
{
    return QJsonValue::fromVariant(value);
}

// A body that is empty or not a JSON object gives an empty object, so member checks on it fail
// rather than crash.
QJsonObject bodyOf(const FakeRequest &request)
{
    return QJsonDocument::fromJson(request.body).object();
}

// The signals the window declares for pages that nothing feeds.
const QStringList kUnwiredWindowSignals{QStringLiteral("collectedClicked"), QStringLiteral("receiveCard"),
                                        QStringLiteral("testServer"), QStringLiteral("sendErrorMsg"),
                                        QStringLiteral("downloadFinished")};

// The signals declared in the window's QML (not those of its C++ base
// classes, nor the change signals of its properties): name to normalised
// signature.
QMap<QString, QString> declaredSignals(const QObject *root)
{
    // Keyed by signal name; a name met again at a base level replaces the earlier entry.
    QMap<QString, QString> found;
    // Walks up from the root's meta-object through the classes QML generated for the window and
    // its QML bases, and stops at the first class whose name lacks the _QMLTYPE_ marker, which is
    // a C++ base.
    for (const QMetaObject *mo = root->metaObject(); mo && QByteArray(mo->className()).contains("_QMLTYPE_");
         mo = mo->superClass()) {
        // Indices of this level's property change signals, so that a signal such as
        // userEmailChanged, which notifies the userEmail property, is not taken as a declared
        // signal.
        QSet<int> notifiers;
        for (int i = mo->propertyOffset(); i < mo->propertyCount(); ++i) {
            if (mo->property(i).hasNotifySignal())
                notifiers.insert(mo->property(i).notifySignalIndex());
        }
        // Starting at methodOffset takes only the methods declared at this level, so base class
        // methods are not read again.
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod method = mo->method(i);
            // Stored as the normalised signature, for example copyCard(QVariant), the same form
            // the bridge object's action and result lists use.
            if (method.methodType() == QMetaMethod::Signal && !notifiers.contains(i))
                found.insert(QString::fromLatin1(method.name()), QString::fromLatin1(method.methodSignature()));
        }
    }
    return found;
}

// The names of the signals the window's root handles, read from the QML the
// window is loaded from: the root's own "onXxx:" handlers in main.qml, and
// every handler ("onXxx:" or "function onXxx(") of main.qml's Connections
// and of the handler files under qml/handlers/.
QStringList handledSignals()
{
    // The root's own handlers are taken as the ones indented by exactly four spaces in main.qml;
    // handlers nested deeper belong to child items and are not matched.
    static const QRegularExpression rootHandler(QStringLiteral("^    on([A-Z]\\w*)\\s*:"),
                                                QRegularExpression::MultilineOption);
    // In the handler files a handler at any indentation counts, since these files serve as
    // handlers of the root's signals.
    static const QRegularExpression anyHandler(QStringLiteral("^\\s*on([A-Z]\\w*)\\s*:"),
                                               QRegularExpression::MultilineOption);
    // The function form used inside Connections blocks, for example function onLoginFinished(.
    static const QRegularExpression function(QStringLiteral("\\bfunction\\s+on([A-Z]\\w*)\\s*\\("));
    // A file that cannot be opened reads as empty text and adds no names.
    const auto read = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    QStringList names;
    const auto collect = [&names](const QString &text, const QRegularExpression &pattern) {
        QRegularExpressionMatchIterator it = pattern.globalMatch(text);
        while (it.hasNext()) {
            QString name = it.next().captured(1);
            // The capture keeps the capital after "on"; lowering it turns LoginFinished into
            // loginFinished, the signal's own name.
            name[0] = name.at(0).toLower();
            // Each name is kept once, in the order it is first found.
            if (!names.contains(name))
                names << name;
        }
    };
    // main.qml is read with the root pattern and the function pattern only, so handlers of child
    // items in it are left out.
    const QString main = read(QStringLiteral(":/qml/main.qml"));
    collect(main, rootHandler);
    collect(main, function);
    const QDir handlers(QStringLiteral(":/qml/handlers"));
    // Every .qml file directly under the handlers resource folder, read with both patterns.
    for (const QString &file : handlers.entryList({QStringLiteral("*.qml")}, QDir::Files)) {
        const QString text = read(handlers.filePath(file));
        collect(text, anyHandler);
        collect(text, function);
    }
    return names;
}

} // namespace

void TestMiddlewareWidget::initTestCase()
{
    // A request limit a loaded machine meets: the rows without an answer
    // have their connection closed, none waits the limit out.
    m_fixture = std::make_unique<ClientFixture>("[client]\nrequestTimeoutMs=60000\n");
    // The fixture must be running before any bridge object or service reads the backend address
    // from it.
    QVERIFY(m_fixture->start());
    m_middleware = std::make_unique<MiddlewareWidget>();
    m_engine = std::make_unique<QQmlApplicationEngine>();
    // Installed before the window loads, so the window's bindings find the provider when they
    // first evaluate.
    QrCodeImageProvider::install(m_engine.get());
    m_engine->load(QUrl(QStringLiteral("qrc:/qml/main.qml")));
    // Every row uses the root object; a failed load stops the test case here.
    QVERIFY(root());
    // Connects the window's signals to the bridge object's slots and its signals to the window's;
    // each failed connection is recorded and checked by everyConnectionIsMade.
    m_middleware->wireWindow(root());
    // Connected after the bridge object: a reply is counted once handled.
    connect(ApiService::instance(), &ApiService::asyncFinished, this,
            [this](QNetworkReply *reply) { m_handled << reply->objectName(); });
}

void TestMiddlewareWidget::init()
{
    // A route set by one row would otherwise answer the same path in the next.
    m_fixture->resetRoutes();
    // A payment answer leaves the window waiting for the account to change:
    // it asks for the account again every few seconds for five minutes, and
    // shows the payment check. That wait belongs to the row that started it.
    QObject *payment = root()->findChild<QObject *>(QStringLiteral("userinfoDownTimer"));
    // The timer and dialog are looked up by object name; a missing one fails the row instead of
    // leaving a wait running.
    QVERIFY(payment);
    // Stopping the timer ends the repeated account requests, which would otherwise land in the
    // request counts of later rows.
    QMetaObject::invokeMethod(payment, "stop");
    QObject *check = root()->findChild<QObject *>(QStringLiteral("paySuccessDial"));
    QVERIFY(check);
    // Closed so a later row that checks a dialog's opened state starts from a closed window.
    QMetaObject::invokeMethod(check, "close");
}

void TestMiddlewareWidget::cleanupTestCase()
{
    // no reply still on its way when the program ends
    QVERIFY(m_fixture->waitUntilQuiet());
    // The window goes first, while the bridge object it is wired to still exists.
    m_engine.reset();
    m_middleware.reset();
}

void TestMiddlewareWidget::everyConnectionIsMade()
{
    // An empty list means every connection in the contract was made.
    QCOMPARE(m_middleware->failedConnections(), QStringList());

    // Signatures of window signals that reach a slot of the bridge object.
    const QStringList actions = m_middleware->windowActions();
    // Signatures of window signals that a signal of the bridge object feeds.
    const QStringList results = m_middleware->windowResults();
    const QMap<QString, QString> declared = declaredSignals(root());
    // the reading of the declarations itself
    QVERIFY(declared.contains(QStringLiteral("copyCard")));
    QVERIFY(declared.contains(QStringLiteral("dellocalFinished")));
    QVERIFY(!declared.contains(QStringLiteral("userEmailChanged")));

    // every signal the window declares reaches a slot here or is fed by a
    // signal here; the ones declared for nothing are left alone
    QStringList unwired;
    // Each declared signal must be linked, except those listed as unwired, which must stay
    // unlinked so the list stays accurate.
    for (auto it = declared.cbegin(); it != declared.cend(); ++it) {
        const bool linked = actions.contains(it.value()) || results.contains(it.value());
        if (kUnwiredWindowSignals.contains(it.key()))
            QVERIFY2(!linked, qPrintable(it.value()));
        else if (!linked)
            unwired << it.value();
    }
    // The failure message lists every unlinked signature at once.
    QCOMPARE(unwired, QStringList());
    // A listed name the window no longer declares fails here, so the list cannot keep stale
    // entries.
    for (const QString &name : kUnwiredWindowSignals)
        QVERIFY2(declared.contains(name), qPrintable(name));

    // every signal the window's root handles is fed
    const QStringList handled = handledSignals();
    QVERIFY(handled.contains(QStringLiteral("dellocalFinished")));
    QVERIFY(handled.contains(QStringLiteral("loginFinished")));
    QStringList unfed;
    for (const QString &name : handled) {
        // Only names the window declares are checked; handlers of other signals are skipped.
        if (!declared.contains(name)) {
            // a handler of the bridge object's own signal, or of the window
            // itself (closing, property changes)
            continue;
        }
        const QString signature = declared.value(name);
        // A handled signal counts as fed when it appears in either list.
        if (!results.contains(signature) && !actions.contains(signature))
            unfed << signature;
    }
    QCOMPARE(unfed, QStringList());
}

void TestMiddlewareWidget::missingWindowSignalIsReported()
{
    // A window that lacks one signal of the contract: that connection fails
    // by name, and every other one is still made.
    QFile file(QStringLiteral(":/qml/main.qml"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Reads the window's own source so the probe window differs from the real one in a single
    // signal.
    QByteArray qml = file.readAll();
    // Verifying the exact text first makes sure the replace below really renames the signal
    // instead of silently doing nothing.
    QVERIFY(qml.contains("signal forgetpasswd(var userEmail)\n"));
    qml.replace("signal forgetpasswd(var userEmail)\n", "signal forgetpasswrd(var userEmail)\n");
    QQmlComponent component(m_engine.get());
    // The same URL as the real window, so relative imports and handler files resolve as they do
    // for it.
    component.setData(qml, QUrl(QStringLiteral("qrc:/qml/main.qml")));
    // create() returns null on error; the component's error text then explains the failure.
    std::unique_ptr<QObject> other(component.create());
    QVERIFY2(other, qPrintable(component.errorString()));

    // A separate bridge object, so the shared one keeps its wiring to the real window.
    MiddlewareWidget probe;
    probe.wireWindow(other.get());
    // The failure is named as window signature, then the slot signature it should reach.
    QCOMPARE(probe.failedConnections(),
             QStringList{QStringLiteral("forgetpasswd(QVariant) -> forgetpasswd(QVariant)")});
    // Exactly one connection fewer than the real window gets, so nothing else was skipped.
    QCOMPARE(probe.madeConnections(), m_middleware->madeConnections() - 1);
}

void TestMiddlewareWidget::loginBeforeBootIsDeferred()
{
    const QString &login = ApiPaths::instance().login;
    // String-based spy, since the window's signals are declared in QML and have no C++ member
    // pointer.
    QSignalSpy loggedIn(root(), SIGNAL(loginFinished(QVariant,QVariant,QVariant)));
    // Two clicks while no backend is known yet: nothing is sent, and the
    // last one is sent once the boot has found the backend.
    QVERIFY(!m_middleware->bootFinished());
    // Two clicks before the boot; only the last one's credentials should be sent.
    m_middleware->onLoginClicked(QStringLiteral("first@vexalo.test"), QStringLiteral("first-pass"));
    m_middleware->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    // No backend is known yet, so nothing reaches the fixture.
    QCOMPARE(m_fixture->requests(login).size(), 0);

    // Starts the boot, which first asks the backend for its configuration before any login is
    // sent.
    ProgramService::instance()->onBoot();
    // The boot's requests may be slow on a loaded machine, so the wait allows up to two minutes.
    QTRY_VERIFY_WITH_TIMEOUT(m_middleware->bootFinished(), 120000);
    QVERIFY(m_fixture->waitForRequests(login, 1, 60000));
    // the login went out only after the boot had asked the backend
    QStringList order;
    for (const FakeRequest &r : m_fixture->backend().requests())
        order << r.path;
    // An index above 0 means some other boot request reached the backend before the login.
    const int firstLogin = order.indexOf(login);
    QVERIFY2(firstLogin > 0, qPrintable(order.join(' ')));
    QTRY_COMPARE_WITH_TIMEOUT(loggedIn.count(), 1, 60000);
    const QList<FakeRequest> sent = m_fixture->requests(login);
    // One login only: the first click was replaced, not queued.
    QCOMPARE(sent.size(), 1);
    QCOMPARE(bodyOf(sent.first()).value(QLatin1String("email")).toString(), QStringLiteral("demo@vexalo.test"));
    QCOMPARE(bodyOf(sent.first()).value(QLatin1String("passwd")).toString(), QStringLiteral("secret-123"));
    // The login starts the record timer with a 300000 ms interval, that is five minutes.
    QVERIFY(m_middleware->recordTimer().isActive());
    QCOMPARE(m_middleware->recordTimer().interval(), 300000);

    // After the boot a click is sent at once.
    m_middleware->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    QVERIFY(m_fixture->waitForRequests(login, 2));
    QTRY_COMPARE_WITH_TIMEOUT(loggedIn.count(), 2, 60000);
}

void TestMiddlewareWidget::loginUserDataInWindowTypes()
{
    // The first argument is the user data as JSON text, the second the greeting message.
    QSignalSpy loggedIn(root(), SIGNAL(loginFinished(QVariant,QVariant,QVariant)));
    // signIn returns once the login's follow-up requests are done, so the spy already holds the
    // result.
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(loggedIn.count(), 1, 60000);
    const QJsonObject user = QJsonDocument::fromJson(loggedIn.first().at(0).toString().toUtf8()).object();
    QCOMPARE(loggedIn.first().at(1).toString(), QStringLiteral("欢迎回来"));
    QCOMPARE(user.value(QLatin1String("email")).toString(), QStringLiteral("demo@vexalo.test"));
    // the grade and the subscription end as text, amounts and counts as
    // numbers, as the window declares them
    QCOMPARE(user.value(QLatin1String("grade")), QJsonValue(QStringLiteral("1")));
    QCOMPARE(user.value(QLatin1String("userExpire")), QJsonValue(QStringLiteral("1893456000")));
    QCOMPARE(user.value(QLatin1String("money")), QJsonValue(12.5));
    QCOMPARE(user.value(QLatin1String("userid")), QJsonValue(1001));
    QCOMPARE(user.value(QLatin1String("userBan")), QJsonValue(1));
    QCOMPARE(user.value(QLatin1String("bought")), QJsonValue(true));
    QCOMPARE(user.value(QLatin1String("charge")), QJsonValue(true));
    QCOMPARE(user.value(QLatin1String("version")), QJsonValue(QStringLiteral("1.0.7")));
    QCOMPARE(user.value(QLatin1String("short_url")), QJsonValue(QStringLiteral("vexalo.test/app")));
    // The head image comes as an absolute URL under the backend's base URL, not as a bare path.
    QCOMPARE(user.value(QLatin1String("headimg")).toString(), m_fixture->backend().baseUrl() + "/head/1001.png");

    // the window holds them in its own properties
    QCOMPARE(root()->property("userGrade").toString(), QStringLiteral("1"));
    QCOMPARE(root()->property("userEmail").toString(), QStringLiteral("demo@vexalo.test"));
    QCOMPARE(root()->property("version").toString(), QStringLiteral("1.0.7"));
    // The window title ends with the version from the user data.
    QCOMPARE(root()->property("title").toString(), QStringLiteral("澜鹬加速器1.0.7"));
}

bool TestMiddlewareWidget::signIn()
{
    const ApiPaths &p = ApiPaths::instance();
    // Login requests so far, so the wait below sees this sign-in's request and not an earlier one.
    const int before = m_fixture->requests(p.login).size();
    // the device counts are the last of the requests a login sends out
    const int counts = handled(p.equipmentInfo);
    m_middleware->onLoginClicked(QStringLiteral("demo@vexalo.test"), QStringLiteral("secret-123"));
    // Gives up when the login request never reaches the backend.
    if (!m_fixture->waitForRequests(p.login, before + 1))
        return false;
    // Waits up to 60 s for both the running record timer and a newer device-count reply.
    return QTest::qWaitFor([&] { return m_middleware->recordTimer().isActive() && handled(p.equipmentInfo) > counts; },
                           60000);
}

void TestMiddlewareWidget::windowServices()
{
    // the backend address as the window asks for it
    QSignalSpy address(root(), SIGNAL(retBaseUrl(QVariant,QVariant)));
    // The call runs synchronously in this thread, so the answer signal has been emitted when it
    // returns.
    QMetaObject::invokeMethod(root(), "getBaseUrl");
    QCOMPARE(address.count(), 1);
    // Only the second argument, the address, is checked.
    QCOMPARE(address.first().at(1).toString(), m_fixture->backend().baseUrl());
    QCOMPARE(root()->property("baseurl").toString(), m_fixture->backend().baseUrl());

    // a text the window copies
    QMetaObject::invokeMethod(root(), "copyCard", Q_ARG(QVariant, QStringLiteral("INVITE-42")));
    // The window's copy request goes through the bridge object to the system clipboard.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("INVITE-42"));
}

void TestMiddlewareWidget::blockNoticeReachesWindow()
{
    QSignalSpy blocked(root(), SIGNAL(chineseBan(QVariant)));
    // A configuration that turns the region block on and carries the notice text.
    const QByteArray config = R"({"errorCode":0,"msg":"","data":{"version_int":12,"chinese_block":1,
        "chinese_tip":"本服务在您所在的地区不可用","charge":"1","short_url":"vexalo.test/app"}})";
    // Applying the configuration emits the notice synchronously, so the count is checked at once.
    ProgramService::instance()->applyBaseConfig(config);
    QCOMPARE(blocked.count(), 1);
    QCOMPARE(blocked.first().at(0).toString(), QStringLiteral("本服务在您所在的地区不可用"));
    QObject *dialog = root()->findChild<QObject *>(QStringLiteral("isChinaBanDia"));
    QVERIFY(dialog);
    // The dialog's opened property may change only after the event loop runs, so the check polls.
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 60000);
    // Closed so later rows start without the dialog open.
    QMetaObject::invokeMethod(dialog, "close");

    // a configuration without the block shows nothing
    ProgramService::instance()->applyBaseConfig(
        R"({"errorCode":0,"msg":"","data":{"version_int":12,"chinese_block":0,"charge":"1",
            "short_url":"vexalo.test/app"}})");
    // Still one: a configuration with the block set to 0 emits nothing.
    QCOMPARE(blocked.count(), 1);
}

void TestMiddlewareWidget::replyReachesWindow_data()
{
    // Path to answer, fake backend answer, window signal expected, and its arguments.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<QString>("windowSignal");
    // the window signal's arguments as JSON, or null: the signal must not come
    QTest::addColumn<QJsonValue>("arguments");

    const ApiPaths &p = ApiPaths::instance();
    // Wraps the data in the fixture's answer envelope with its default code, the form a successful
    // answer takes.
    const auto ok = [](const char *data) { return ClientFixture::envelope(json(data)); };
    // An object in data reaches the window as the signal's single argument, so the expected list
    // holds one element.
    QTest::newRow("recharge") << p.codePay111 << ok(R"({"url":"http://127.0.0.1/pay"})")
                              << "getRecharge(QVariant)" << json(R"([{"url":"http://127.0.0.1/pay"}])");
    QTest::newRow("card road") << p.activityCard << ok(R"({"cards":[{"id":1}],"totalMoney":5})")
                               << "getCardRoad(QVariant)" << json(R"([{"cards":[{"id":1}],"totalMoney":5}])");
    // An array in data is itself one argument, hence the extra level of brackets in the expected
    // list.
    QTest::newRow("faq") << p.faq << ok(R"([{"id":1,"title":"t","faq":[]}])") << "reQuestion(QVariant)"
                         << json(R"([[{"id":1,"title":"t","faq":[]}]])");
    QTest::newRow("tickets") << p.ticket << ok(R"({"tickets":[]})") << "reCheckWorkOrderReply(QVariant)"
                             << json(R"([{"tickets":[]}])");
    // the list shows the text of a ticket's first message only, reduced to
    // the formatting the window may show; the title stays as it is
    QTest::newRow("tickets with pictures")
        << p.ticket
        << ok(R"({"tickets":[{"id":3,"title":"a<b","status":"已回复",
                 "content":"{\"datacontent\":\"x<img src=y>\",\"dataimg\":\"iVBORw0KGgpyZXN0\"}"}]})")
        << "reCheckWorkOrderReply(QVariant)"
        << json(R"([{"tickets":[{"id":3,"title":"a<b","status":"已回复","content":"x"}]}])");
    // A refused answer still reaches the window, with a null argument.
    QTest::newRow("tickets refused") << p.ticket << ClientFixture::envelope(json("{}"), 500, "busy")
                                     << "reCheckWorkOrderReply(QVariant)" << json("[null]");
    // Only the member named pc-right-bottom is passed on; other members are dropped.
    QTest::newRow("ad link") << p.adLink << ok(R"({"pc-right-bottom":{"img":"a.png"},"other":1})")
                             << "getPopAdverise(QVariant)" << json(R"([{"img":"a.png"}])");
    QTest::newRow("announcements") << p.announcement << ok(R"([{"title":"a","content":"b"}])")
                                   << "getAnnouce(QVariant)" << json(R"([[{"title":"a","content":"b"}]])");
    QTest::newRow("coupons") << p.couponList << ok(R"([{"id":3,"type":1,"discount":9}])")
                             << "reCouponList(QVariant)" << json(R"([[{"id":3,"type":1,"discount":9}]])");
    QTest::newRow("pay") << p.codePay << ok(R"({"url":"http://127.0.0.1/pay2"})") << "rePayInfo(QVariant)"
                         << json(R"([{"url":"http://127.0.0.1/pay2"}])");
    // A check of "1" emits the signal, "2" does not; both rows go through the same path.
    QTest::newRow("new coupon") << p.couponCheck << ok(R"({"check":"1"})") << "haveNewCoupon()" << json("[]");
    QTest::newRow("no new coupon") << p.couponCheck << ok(R"({"check":"2"})") << "haveNewCoupon()" << QJsonValue();
    // A stop time of 0 becomes the date text of epoch 0 in local time; the expected value is
    // computed the same way, so the row does not depend on the time zone.
    QTest::newRow("node limit")
        << p.nodeNotifyNodeLimit << ok(R"({"stop_time":0})") << "getNodeLimitResult(QVariant)"
        << QJsonValue(QJsonArray{QDateTime::fromSecsSinceEpoch(0).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))});
    // Without a stop time, and when the answer is refused, no signal comes.
    QTest::newRow("no node limit") << p.nodeNotifyNodeLimit << ok("{}") << "getNodeLimitResult(QVariant)"
                                   << QJsonValue();
    QTest::newRow("node limit refused") << p.nodeNotifyNodeLimit << ClientFixture::envelope(json("{}"), 500, "x")
                                        << "getNodeLimitResult(QVariant)" << QJsonValue();
    // The help list comes with an empty string as second argument.
    QTest::newRow("help") << p.nav << ok(R"([{"cname":"c","nav":[]}])") << "reGetHtml(QVariant,QVariant)"
                          << json(R"([[{"cname":"c","nav":[]}],""])");
    QTest::newRow("devices") << p.equipmentInfo << ok(R"([{"class":0,"mobile":1,"pc":1}])")
                             << "reDeviceNums(QVariant)" << json(R"([[{"class":0,"mobile":1,"pc":1}]])");
    // Warning 1 tells the window, warning 0 stays quiet.
    QTest::newRow("record warning") << p.ipRecordV6 << ok(R"({"ban":0,"warning":1})") << "recordWarning()"
                                    << json("[]");
    QTest::newRow("record quiet") << p.ipRecordV6 << ok(R"({"ban":0,"warning":0})") << "recordWarning()"
                                  << QJsonValue();
    // An accepted upload passes true and the stored path; a refused one passes false and the
    // backend's message.
    QTest::newRow("head image") << p.userHeadImage << ok(R"({"path":"head/7.png"})")
                                << "headImgFinished(QVariant,QVariant)" << json(R"([true,"head/7.png"])");
    QTest::newRow("head image refused") << p.userHeadImage << ClientFixture::envelope(json("{}"), 3, "too big")
                                        << "headImgFinished(QVariant,QVariant)" << json(R"([false,"too big"])");
}

void TestMiddlewareWidget::replyReachesWindow()
{
    QFETCH(QString, path);
    QFETCH(QJsonObject, answer);
    QFETCH(QString, windowSignal);
    QFETCH(QJsonValue, arguments);

    // Routes are keyed by method and path; this row's answer replaces the default for the path.
    m_fixture->setRoute(QStringLiteral("POST ") + path, answer);
    // A leading "2" is what Qt's SIGNAL macro prepends, so the spy takes the table's signature as
    // a signal name.
    const QByteArray signature = QByteArray("2") + windowSignal.toLatin1();
    QSignalSpy window(root(), signature.constData());
    // Invalid when the window has no such signal, which catches a mistyped signature in the table.
    QVERIFY(window.isValid());
    const int before = handled(path);
    // A post with an empty body and no extra arguments; the path is also the name the counter
    // reads back for this reply.
    ApiService::instance()->asyncPost(path, QByteArray(), path, {});
    // Waits for this reply to be dispatched, so an absent signal below is known not to be still on
    // its way.
    QTRY_COMPARE_WITH_TIMEOUT(handled(path), before + 1, 60000);

    // A null expectation means the signal must not have come at all.
    if (arguments.isNull()) {
        QCOMPARE(window.count(), 0);
        return;
    }
    QCOMPARE(window.count(), 1);
    QJsonArray got;
    // Each argument of the single emission, converted to JSON in order.
    for (const QVariant &argument : window.first())
        got.append(asJson(argument));
    QCOMPARE(QJsonValue(got), arguments);
}

void TestMiddlewareWidget::accountRequest_data()
{
    // The bridge call to make, the path it posts to, the fake answer, and the expected body.
    QTest::addColumn<AccountCall>("call");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("answer");
    // the request body; null: empty
    QTest::addColumn<QJsonValue>("body");
    // Whether the request must carry the session token and device type headers.
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("windowSignal");
    // Null: no signal; a string: only that one emission is checked; an array: the arguments.
    QTest::addColumn<QJsonValue>("arguments");

    const ApiPaths &p = ApiPaths::instance();
    using Call = AccountCall;
    // An empty answer leaves the fixture's default route in place.
    const QJsonObject empty;
    // The password reminder is sent without a session, so it carries no token.
    QTest::newRow("mail sent")
        << Call([](MiddlewareWidget *m) { m->forgetpasswd(QStringLiteral("demo@vexalo.test")); })
        << p.passwordForget << empty << json(R"({"email":"demo@vexalo.test"})") << false
        << "sendEmailFinished(QVariant,QVariant)" << json(R"([true,"邮件已发送"])");
    QTest::newRow("mail refused")
        << Call([](MiddlewareWidget *m) { m->forgetpasswd(QStringLiteral("nobody@vexalo.test")); })
        << p.passwordForget << ClientFixture::envelope(json("{}"), 4, "邮箱不存在")
        << json(R"({"email":"nobody@vexalo.test"})") << false << "sendEmailFinished(QVariant,QVariant)"
        << json(R"([false,"邮箱不存在"])");
    // The close action makes the fixture end the connection unanswered; the window gets a generic
    // failure message.
    QTest::newRow("mail not answered")
        << Call([](MiddlewareWidget *m) { m->forgetpasswd(QStringLiteral("demo@vexalo.test")); })
        << p.passwordForget << QJsonObject{{"action", "close"}} << json(R"({"email":"demo@vexalo.test"})")
        << false << "sendEmailFinished(QVariant,QVariant)" << json(R"([false,"邮件发送失败，请稍后重试"])");
    QTest::newRow("password changed")
        << Call([](MiddlewareWidget *m) { m->onChangePsd(QStringLiteral("secret-123"), QStringLiteral("better-456")); })
        << p.passwordReset << empty << json(R"({"newpasswd":"better-456","passwd":"secret-123"})") << true
        << "changePsdFinished(QVariant,QVariant)" << json(R"([true,"密码已修改"])");
    // An object as second argument is compared member by member against the user data JSON text.
    QTest::newRow("account")
        << Call([](MiddlewareWidget *m) { m->getUserInfo(); }) << p.userGetUserInfo << empty << QJsonValue()
        << true << "orderFinished(QVariant,QVariant)"
        << json(R"([true,{"name":"demo","email":"demo@vexalo.test","grade":"1","userExpire":"1893456000",
                   "recharge":1,"money":12.5,"profit":3,"userBan":1,"bought":true,"short_url":"vexalo.test/app"}])");
    // Only that the device counts reached the window is checked.
    QTest::newRow("devices")
        << Call([](MiddlewareWidget *m) { m->getOnlineNums(); }) << p.equipmentInfo << empty << QJsonValue() << true
        << "reDeviceNums(QVariant)" << QJsonValue(QStringLiteral("any"));
    // The body is the device member, and the default answer carries no warning, so the window is
    // told nothing.
    QTest::newRow("record")
        << Call([](MiddlewareWidget *m) { m->getRecord(); }) << p.ipRecordV6 << empty << QJsonValue(QStringLiteral("device"))
        << true << "recordWarning()" << QJsonValue();
    // A ban in the answer makes the bridge object ask for the account again and report it to the
    // window.
    QTest::newRow("record ban refreshes the account")
        << Call([](MiddlewareWidget *m) { m->getRecord(); }) << p.ipRecordV6
        << ClientFixture::envelope(json(R"({"ban":1,"warning":1})")) << QJsonValue(QStringLiteral("device")) << true
        << "orderFinished(QVariant,QVariant)" << QJsonValue(QStringLiteral("any"));
    QTest::newRow("ticket created")
        << Call([](MiddlewareWidget *m) { m->commitWorkOrder(QStringLiteral("打不开"), QStringLiteral("全部网页")); })
        << p.ticketCreate << ClientFixture::envelope(json("{}"), 0, QStringLiteral("已提交"))
        << json(R"({"title":"打不开","content":"全部网页"})") << true << "reWorkOrder(QVariant,QVariant)"
        << json(R"([true,"已提交"])");
    QTest::newRow("ticket refused")
        << Call([](MiddlewareWidget *m) { m->commitWorkOrder(QStringLiteral("t"), QStringLiteral("d")); })
        << p.ticketCreate << ClientFixture::envelope(json("{}"), 5, QStringLiteral("提交太频繁"))
        << json(R"({"title":"t","content":"d"})") << true << "reWorkOrder(QVariant,QVariant)"
        << json(R"([false,"提交太频繁"])");
    QTest::newRow("ticket not answered")
        << Call([](MiddlewareWidget *m) { m->commitWorkOrder(QStringLiteral("t"), QStringLiteral("d")); })
        << p.ticketCreate << QJsonObject{{"action", "close"}} << json(R"({"title":"t","content":"d"})") << true
        << "reWorkOrder(QVariant,QVariant)" << json(R"([false,"提交失败，请检查网络后重试"])");
    // An answer that is not JSON gives the same failure message as no answer at all.
    QTest::newRow("ticket answer unreadable")
        << Call([](MiddlewareWidget *m) { m->commitWorkOrderReply(QStringLiteral("hi"), 17, 1); })
        << p.ticketPost << QJsonObject{{"body", "<html>502</html>"}} << json(R"({"content":"hi","id":17,"status":"1"})")
        << true << "reWorkOrder(QVariant,QVariant)" << json(R"([false,"提交失败，请检查网络后重试"])");
    QTest::newRow("ticket answer")
        << Call([](MiddlewareWidget *m) { m->commitWorkOrderReply(QStringLiteral("hi"), 17, 1); })
        << p.ticketPost << ClientFixture::envelope(json("{}"), 0, QStringLiteral("ok"))
        << json(R"({"content":"hi","id":17,"status":"1"})") << true << "reWorkOrder(QVariant,QVariant)"
        << json(R"([true,"ok"])");
    // An id that is not a number is sent as 0.
    QTest::newRow("ticket detail, id not a number")
        << Call([](MiddlewareWidget *m) { m->getWorkOrder(QStringLiteral("abc")); }) << p.ticketFind
        << ClientFixture::envelope(json("null"), 404, QStringLiteral("no ticket")) << json(R"({"id":0})") << true
        << "reGetWorkOrderReply(QVariant)" << json("[null]");
    // String ids become numbers. Messages from the signed-in user, userid 1001, keep their text
    // with markup escaped, while others' lose the script element; missing imgcontent, imgcontent1
    // and contact are filled with empty strings.
    QTest::newRow("ticket detail")
        << Call([](MiddlewareWidget *m) { m->getWorkOrder(17.0); }) << p.ticketFind
        // the signed-in user's own words as typed, the staff's sanitised
        << ClientFixture::envelope(json(R"([{"id":"4","userid":"1001","title":"t<b>","content":"<script>x</script>好",
                                             "datetime":"2024-05-01","contact":"q"},
                                            {"id":"5","userid":"2","title":"","content":"<script>x</script>好",
                                             "datetime":"2024-05-02"}])"))
        << json(R"({"id":17})") << true << "reGetWorkOrderReply(QVariant)"
        << json(R"([[{"id":4,"userid":1001,"title":"t<b>","content":"&lt;script&gt;x&lt;/script&gt;好",
                   "imgcontent":"","imgcontent1":"","datetime":"2024-05-01","contact":"q"},
                  {"id":5,"userid":2,"title":"","content":"好","imgcontent":"","imgcontent1":"",
                   "datetime":"2024-05-02","contact":""}]])");
    QTest::newRow("ticket detail not answered")
        << Call([](MiddlewareWidget *m) { m->getWorkOrder(18); }) << p.ticketFind << QJsonObject{{"action", "close"}}
        << json(R"({"id":18})") << true << "reGetWorkOrderReply(QVariant)" << json("[null]");
    QTest::newRow("head image")
        << Call([](MiddlewareWidget *m) {
               // Uploads this source file; the body must hold its bytes as base64.
               m->headImgUpload(QUrl::fromLocalFile(QFINDTESTDATA("tst_middlewarewidget.cpp")).toString());
           })
        << p.userHeadImage << ClientFixture::envelope(json(R"({"path":"head/9.png"})"))
        << QJsonValue(QStringLiteral("image")) << true << "headImgFinished(QVariant,QVariant)"
        << json(R"([true,"head/9.png"])");
}

void TestMiddlewareWidget::accountRequest()
{
    QFETCH(AccountCall, call);
    QFETCH(QString, path);
    QFETCH(QJsonObject, answer);
    QFETCH(QJsonValue, body);
    QFETCH(bool, signedIn);
    QFETCH(QString, windowSignal);
    QFETCH(QJsonValue, arguments);

    // The session's periodic record check is far off (a slow run may come
    // near it): none of its requests falls into this row.
    const QTimer &record = m_middleware->recordTimer();
    // Uses the running session when its record timer has more than half its interval left, else
    // signs in again to restart the timer, so no periodic record request lands in this row.
    QVERIFY((record.isActive() && record.remainingTime() > record.interval() / 2) || signIn());
    if (!answer.isEmpty())
        m_fixture->setRoute(QStringLiteral("POST ") + path, answer);
    // Requests so far for this path, so the request at that index is this call's.
    const int before = m_fixture->requests(path).size();
    const QString &account = ApiPaths::instance().userGetUserInfo;
    // Account requests so far, for the refresh check on orderFinished rows.
    const int accountBefore = m_fixture->requests(account).size();
    const QByteArray signature = QByteArray("2") + windowSignal.toLatin1();
    QSignalSpy window(root(), signature.constData());
    QVERIFY(window.isValid());
    const int handledBefore = handled(path);

    call(m_middleware.get());
    // The call must reach the backend, whatever the window is told later.
    QVERIFY(m_fixture->waitForRequests(path, before + 1));
    const FakeRequest sent = m_fixture->requests(path).at(before);

    if (body.isNull()) {
        QCOMPARE(sent.body, QByteArray());
    } else if (body.isString()) {
        // one member whose value is computed here
        const QJsonObject object = bodyOf(sent);
        // Exactly one member: device_no for "device", image otherwise.
        QCOMPARE(object.keys(), QStringList{body.toString() == "device" ? "device_no" : "image"});
        if (body.toString() == "device")
            QCOMPARE(object.value("device_no").toString(),
                     "pc" + ProgramService::instance()->deviceId().replace(':', '-'));
        else
            QCOMPARE(QByteArray::fromBase64(object.value("image").toString().toLatin1()),
                     [] {
                         QFile f(QFINDTESTDATA("tst_middlewarewidget.cpp"));
                         return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("?");
                     }());
    } else {
        QCOMPARE(QJsonValue(bodyOf(sent)), body);
    }
    // Without a session both headers are absent; with one they hold the session token and
    // "windows".
    QCOMPARE(sent.header("token"), signedIn ? QByteArray(kToken) : QByteArray());
    QCOMPARE(sent.header("device-type"), signedIn ? QByteArray("windows") : QByteArray());

    if (arguments.isNull()) {
        // the reply has been handed to the bridge object
        QTRY_VERIFY_WITH_TIMEOUT(handled(path) > handledBefore, 60000);
        QCOMPARE(window.count(), 0);
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(window.count(), 1, 60000);
    // A row expecting orderFinished must show exactly one account request and exactly one reply on
    // its own path.
    if (windowSignal.startsWith(QLatin1String("orderFinished("))) {
        // the account was asked for once, and its answer is the one shown
        QCOMPARE(m_fixture->requests(account).size(), accountBefore + 1);
        QCOMPARE(handled(path), handledBefore + 1);
    }
    // A string expectation checks only that the signal came.
    if (arguments.isString())
        return;
    const QJsonArray expected = arguments.toArray();
    QCOMPARE(asJson(window.first().at(0)), expected.at(0));
    if (expected.size() < 2)
        return;
    const QVariant second = window.first().at(1);
    // For user data, only the expected members are checked, each with its type; extra members are
    // allowed.
    if (expected.at(1).isObject()) {
        // user data as JSON text: every expected member with its type
        const QJsonObject got = QJsonDocument::fromJson(second.toString().toUtf8()).object();
        const QJsonObject want = expected.at(1).toObject();
        for (auto it = want.begin(); it != want.end(); ++it)
            QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key()));
    } else {
        QCOMPARE(asJson(second), expected.at(1));
    }
}

void TestMiddlewareWidget::passwordChangeRefusedStaysSignedIn()
{
    // Reuses the running session, or signs in when none runs.
    QVERIFY(m_middleware->recordTimer().isActive() || signIn());
    m_fixture->setRoute(QStringLiteral("POST ") + ApiPaths::instance().passwordReset,
                        ClientFixture::envelope(json("{}"), 7, QStringLiteral("原密码错误")));
    QSignalSpy result(root(), SIGNAL(changePsdFinished(QVariant,QVariant)));
    QSignalSpy loggedOut(root(), SIGNAL(loginout()));
    m_middleware->onChangePsd(QStringLiteral("wrong-old"), QStringLiteral("better-456"));
    QTRY_COMPARE_WITH_TIMEOUT(result.count(), 1, 60000);
    QCOMPARE(result.first().at(0), QVariant(false));
    QCOMPARE(result.first().at(1).toString(), QStringLiteral("原密码错误"));
    // A refused change must not sign the user out, stop the record timer or clear the token.
    QCOMPARE(loggedOut.count(), 0);
    QVERIFY(m_middleware->recordTimer().isActive());
    QCOMPARE(ProgramService::instance()->userInfo().token, QString::fromLatin1(kToken));
}

void TestMiddlewareWidget::failedRefreshSaysSo()
{
    QVERIFY(m_middleware->recordTimer().isActive() || signIn());
    m_fixture->setRoute(QStringLiteral("POST ") + ApiPaths::instance().userGetUserInfo,
                        ClientFixture::envelope(json("{}"), 500, QStringLiteral("busy")));
    QSignalSpy refreshed(root(), SIGNAL(orderFinished(QVariant,QVariant)));
    m_middleware->getUserInfo();
    QTRY_COMPARE_WITH_TIMEOUT(refreshed.count(), 1, 60000);
    // A refused refresh tells the window it failed.
    QCOMPARE(refreshed.first().at(0), QVariant(false));
    // the window keeps what it showed
    QCOMPARE(root()->property("userGrade").toString(), QStringLiteral("1"));
}

void TestMiddlewareWidget::savedLoginOffered_data()
{
    QTest::addColumn<bool>("remember");
    QTest::addColumn<QString>("password");
    QTest::newRow("remembered") << true << "secret-123";
    QTest::newRow("not remembered") << false << "";
}

void TestMiddlewareWidget::savedLoginOffered()
{
    QFETCH(bool, remember);
    QFETCH(QString, password);
    // the successful logins above saved the account
    QList<LocalUser> &users = ProgramService::instance()->localUsers();
    // An earlier successful login saved the demo account first.
    QVERIFY(!users.isEmpty());
    QCOMPARE(users.first().email, QStringLiteral("demo@vexalo.test"));
    // Whether the password is remembered decides whether it is offered.
    users.first().rem = remember;
    // A second saved account, which must not be the one offered.
    users.append(LocalUser{QStringLiteral("second@vexalo.test"), QStringLiteral("pw"), true, true, 1});

    QSignalSpy shown(root(), SIGNAL(initializateFinished()));
    QSignalSpy offered(root(), SIGNAL(getLocalUser(QVariant,QVariant)));
    m_middleware->getLocalUsers();
    // getLocalUsers works synchronously, so the added account can be taken off straight after,
    // leaving the list as it was.
    users.removeLast();
    QCOMPARE(shown.count(), 1);
    QCOMPARE(offered.count(), 1);
    QCOMPARE(offered.first().at(0).toString(), QStringLiteral("demo@vexalo.test"));
    // The password is offered only when remembered; otherwise it is empty, in the signal and in
    // the window's property.
    QCOMPARE(offered.first().at(1).toString(), password);
    QCOMPARE(root()->property("dbUserPwd").toString(), password);
}

void TestMiddlewareWidget::logoutSendsTheSessionToken()
{
    QVERIFY(m_middleware->recordTimer().isActive() || signIn());
    const QString &path = ApiPaths::instance().logout;
    const int before = m_fixture->requests(path).size();
    m_middleware->loginout();
    QVERIFY(m_fixture->waitForRequests(path, before + 1));
    // The logout carries the session token it ends.
    QCOMPARE(m_fixture->requests(path).at(before).header("token"), QByteArray(kToken));
    // Both the record timer and the account timer stop, and the held token no longer matches.
    QVERIFY(!m_middleware->recordTimer().isActive());
    QVERIFY(!ProgramService::instance()->userInfoTimer().isActive());
    QVERIFY(ProgramService::instance()->userInfo().token != QString::fromLatin1(kToken));
}

void TestMiddlewareWidget::ticketCreatedRefreshesListOnce()
{
    QVERIFY(m_middleware->recordTimer().isActive() || signIn());
    const ApiPaths &p = ApiPaths::instance();
    // Waits until no request is in flight, so the counts below include no earlier list request
    // still on its way.
    QVERIFY(m_fixture->waitUntilQuiet());
    const int lists = m_fixture->requests(p.ticket).size();
    const int listReplies = handled(p.ticket);
    // when the result comes, the list is asked for and not yet answered
    int repliesAtResult = -1;
    QSignalSpy result(root(), SIGNAL(reWorkOrder(QVariant,QVariant)));
    // Records the handled list replies at the moment the result is emitted; the lambda captures
    // locals by reference, so it is disconnected at the end.
    connect(m_middleware.get(), &MiddlewareWidget::reWorkOrder, this,
            [&] { repliesAtResult = handled(p.ticket); });
    m_middleware->commitWorkOrder(QStringLiteral("t"), QStringLiteral("d"));
    // The call returns only after the backend has answered, so the result has already been
    // emitted.
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().at(0), QVariant(true));
    // The list reply had not yet been handled when the result reached the window.
    QCOMPARE(repliesAtResult, listReplies);
    QVERIFY(m_fixture->waitForRequests(p.ticket, lists + 1));
    QTRY_COMPARE_WITH_TIMEOUT(handled(p.ticket), listReplies + 1, 60000);
    QVERIFY(m_fixture->waitUntilQuiet());
    // Exactly one list request after everything is quiet: the list is refreshed once per created
    // ticket.
    QCOMPARE(m_fixture->requests(p.ticket).size(), lists + 1);
    // Removes the lambda before its captured locals go out of scope.
    disconnect(m_middleware.get(), &MiddlewareWidget::reWorkOrder, this, nullptr);
}

void TestMiddlewareWidget::ticketCreateEndsSession()
{
    // a new session: its end is announced
    QVERIFY(signIn());
    QVERIFY(m_fixture->waitUntilQuiet());
    const ApiPaths &p = ApiPaths::instance();
    // The 1002 code with message "m".
    m_fixture->setRoute(QStringLiteral("POST ") + p.ticketCreate,
                        ClientFixture::envelope(json("{}"), 1002, QStringLiteral("m")));
    QSignalSpy forced(root(), SIGNAL(forceLogout(QVariant)));
    QSignalSpy result(root(), SIGNAL(reWorkOrder(QVariant,QVariant)));
    const int lists = m_fixture->requests(p.ticket).size();
    m_middleware->commitWorkOrder(QStringLiteral("t"), QStringLiteral("d"));
    // The window is told of the session's end with the backend's message.
    QCOMPARE(forced.count(), 1);
    QCOMPARE(forced.first().at(0).toString(), QStringLiteral("m"));
    // No result signal, and no list refresh is requested.
    QCOMPARE(result.count(), 0);
    QVERIFY(m_fixture->waitUntilQuiet());
    QCOMPARE(m_fixture->requests(p.ticket).size(), lists);
}

void TestMiddlewareWidget::forcedLogoutReachesWindowOnce()
{
    QVERIFY(signIn());
    const ApiPaths &p = ApiPaths::instance();
    // Both paths answer with code 1001 and a message.
    const QJsonObject ended = ClientFixture::envelope(json("{}"), 1001, QStringLiteral("账号已在别处登录"));
    // both handlers read the envelope again after the dispatcher did
    m_fixture->setRoute(QStringLiteral("POST ") + p.ipRecordV6, ended);
    m_fixture->setRoute(QStringLiteral("POST ") + p.userHeadImage, ended);
    QSignalSpy forced(root(), SIGNAL(forceLogout(QVariant)));
    const int records = handled(p.ipRecordV6);
    const int images = handled(p.userHeadImage);
    // Two replies that each end the session are in flight at once.
    ApiService::instance()->asyncPost(p.ipRecordV6, QByteArray(), p.ipRecordV6, {});
    ApiService::instance()->asyncPost(p.userHeadImage, QByteArray(), p.userHeadImage, {});
    QTRY_COMPARE_WITH_TIMEOUT(handled(p.ipRecordV6), records + 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(handled(p.userHeadImage), images + 1, 60000);
    // Only one forceLogout reaches the window for the two replies.
    QCOMPARE(forced.count(), 1);
    QCOMPARE(forced.first().at(0).toString(), QStringLiteral("账号已在别处登录"));
    // the window signed out and shows the login page with the notice
    QTRY_VERIFY_WITH_TIMEOUT(root()->property("isLogout").toBool(), 60000);
    QObject *notice = root()->findChild<QObject *>(QStringLiteral("logoutDia"));
    QVERIFY(notice);
    QTRY_VERIFY_WITH_TIMEOUT(notice->property("opened").toBool(), 60000);
}

void TestMiddlewareWidget::windowWaitHoldsWhatTheWindowIsTold_data()
{
    QTest::addColumn<bool>("fromWindow");
    QTest::newRow("a window action waits") << true;
    QTest::newRow("a call of the bridge object's own waits") << false;
}

// While a call that the window made waits for the backend, what the bridge
// object tells the window meanwhile is held back, and told once the window's
// handler is done; the call's own answer reaches the window on its return.
// A call that the window did not make (a timer's) holds nothing back.
void TestMiddlewareWidget::windowWaitHoldsWhatTheWindowIsTold()
{
    QFETCH(bool, fromWindow);
    QVERIFY(signIn());
    QVERIFY(m_fixture->waitUntilQuiet());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The fixture holds this route's answer until a file exists at this path; the timer below
    // creates it.
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString &path = ApiPaths::instance().discountUseCode;
    m_fixture->setRoute(QStringLiteral("POST ") + path,
                        QJsonObject{{QStringLiteral("hold_file"), release},
                                    {QStringLiteral("json"),
                                     QJsonObject{{QStringLiteral("errorCode"), 0},
                                                 {QStringLiteral("msg"), QStringLiteral("口令使用成功")},
                                                 {QStringLiteral("data"), QJsonObject()}}}});
    // Requests so far on the path, so the poll knows when this call's request has arrived.
    const int sent = m_fixture->requests(path).size();
    QSignalSpy told(root(), SIGNAL(haveNewCoupon()));
    QSignalSpy answered(root(), SIGNAL(reUseCouponCode(QVariant)));
    bool waited = false;
    bool closedWhileWaiting = false;
    int toldWhileWaiting = -1;
    int heldWhileWaiting = -1;
    // Polls every 20 ms while the call waits, running inside the event loop that the waiting call
    // keeps turning.
    QTimer backend;
    connect(&backend, &QTimer::timeout, this, [&] {
        // Nothing to do until the request has reached the backend.
        if (m_fixture->requests(path).size() <= sent)
            return;
        backend.stop();
        waited = true;
        // True only while a call the window made is waiting.
        closedWhileWaiting = m_middleware->windowWaits();
        // something the bridge object tells the window meanwhile (beside
        // what the sign-in's own requests may still tell)
        const int toldBefore = told.size();
        const int heldBefore = m_middleware->heldForWindow();
        // Emitted directly, as the bridge object would emit it while the call waits.
        emit m_middleware->haveNewCoupon();
        toldWhileWaiting = told.size() - toldBefore;
        heldWhileWaiting = m_middleware->heldForWindow() - heldBefore;
        QFile answer(release);
        // Creating the file releases the held answer.
        answer.open(QIODevice::WriteOnly);
    });
    backend.start(20);
    // Either the window makes the call through its own function, or the test calls the slot
    // directly.
    if (fromWindow)
        QVERIFY(QMetaObject::invokeMethod(root(), "useCouponCode", Q_ARG(QVariant, QStringLiteral("FRIEND-1"))));
    else
        m_middleware->useCouponCode(QStringLiteral("FRIEND-1"));
    // The call returned only after the poll ran, so it waited for the backend.
    QVERIFY(waited);
    QCOMPARE(closedWhileWaiting, fromWindow);
    // While the window waits, the signal is held (held count +1, told 0); otherwise it is told at
    // once (told 1, held 0).
    QCOMPARE(toldWhileWaiting, fromWindow ? 0 : 1);
    QCOMPARE(heldWhileWaiting, fromWindow ? 1 : 0);
    // The call's own answer reached the window once, with the backend's message.
    QCOMPARE(answered.size(), 1);
    QCOMPARE(answered.at(0).at(0).toString(), QStringLiteral("口令使用成功"));
    QVERIFY(!m_middleware->windowWaits());
    // The held signal reaches the window after its handler is done, and nothing stays held.
    QTRY_VERIFY_WITH_TIMEOUT(told.size() >= 1 && m_middleware->heldForWindow() == 0, 30000);
}

void TestMiddlewareWidget::userDomainsReachThePacScript_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QStringList>("served");

    QTest::newRow("names and an address")
        << "www.example.test,192.0.2.1\n two.test" << QByteArray("www.example.test;192.0.2.1\n two.test")
        << QStringList{"example.test", "192.0.2.1", "two.test"};
    // Entries containing quotes, semicolons, brackets or other script text are stored but not
    // served.
    QTest::newRow("script text left out")
        << "a.test\";alert(1);//,x.test}" << QByteArray("a.test\";alert(1);//;x.test}") << QStringList();
}

void TestMiddlewareWidget::userDomainsReachThePacScript()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    QFETCH(QStringList, served);
    const QString file = ProgramService::instance()->paths().userBypassFile;
    // Removed first, so the file holds only what this row's call writes.
    QFile::remove(file);

    // The window's signal reaches the slot synchronously, so the file is written when this
    // returns.
    QMetaObject::invokeMethod(root(), "sendCurrentNewDomianPacText", Q_ARG(QVariant, text));
    QFile bypass(file);
    QVERIFY(bypass.open(QIODevice::ReadOnly));
    QCOMPARE(bypass.readAll(), stored);
    // the script's block of proxied domains begins with the user's entries,
    // before the bundled list
    QByteArray members;
    for (const QString &name : served)
        members += "\"" + name.toUtf8() + "\": 1,\n";
    const QByteArray block = PacServer::domainsUsingProxy();
    // The script's block must start with its header and then the user's entries, before the
    // bundled list.
    QVERIFY2(block.startsWith("var domainsUsingProxy = {\r\n" + members), block.left(200).constData());
    QVERIFY(!block.contains("alert"));
    // Neither the script text nor the bracketed name appears anywhere in the block.
    QVERIFY(!block.contains("x.test}"));
}

void TestMiddlewareWidget::clearingTheNodeDatabase()
{
    const QString path = ProgramService::instance()->paths().nodeDbPath;
    const QString kept = path + QStringLiteral(".kept");
    // A copy of the node database, put back at the end so later runs find it.
    QFile::remove(kept);
    QVERIFY(QFile::copy(path, kept));
    QSignalSpy cleared(root(), SIGNAL(dellocalFinished(QVariant)));

    // Deleting the existing file reports 1 to the window.
    QMetaObject::invokeMethod(root(), "delLocalDb");
    QCOMPARE(cleared.count(), 1);
    QCOMPARE(cleared.at(0).at(0), QVariant(1));
    QVERIFY(!QFileInfo::exists(path));
    // the window says so and asks for a restart
    QCOMPARE(root()->property("nodeErrorText").toString(), QStringLiteral("清除成功，请重启vexalo保证正常使用"));
    QObject *dialog = root()->findChild<QObject *>(QStringLiteral("showNodeErrorDia"));
    QVERIFY(dialog);
    QTRY_VERIFY_WITH_TIMEOUT(dialog->property("opened").toBool(), 60000);
    // Closed so later rows start without the dialog open.
    QMetaObject::invokeMethod(dialog, "close");

    // without a file there is nothing to say, and no reader makes one
    QMetaObject::invokeMethod(root(), "delLocalDb");
    // With no file the window is told nothing, so the count stays 1.
    QCOMPARE(cleared.count(), 1);
    // Adding a weight fails without a database and does not create the file.
    QVERIFY(!ProgramService::instance()->addNodeWeight(5));
    QVERIFY(!QFileInfo::exists(path));

    // a folder in its place cannot be removed as a file
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    QMetaObject::invokeMethod(root(), "delLocalDb");
    QCOMPARE(cleared.count(), 2);
    QCOMPARE(cleared.at(1).at(0), QVariant(0));
    QObject *tip = root()->findChild<QObject *>(QStringLiteral("tipsText"));
    QVERIFY(tip);
    // The failure is shown in the window's tip text.
    QCOMPARE(tip->property("text").toString(), QStringLiteral("清除失败，请稍后重试"));

    // Removes the folder and puts the kept copy back.
    QVERIFY(QDir(path).removeRecursively());
    QVERIFY(QFile::rename(kept, path));
}

// Provides main, creating the application object that the window and clipboard need before running
// each slot in order.
QTEST_MAIN(TestMiddlewareWidget)
#include "tst_middlewarewidget.moc"
