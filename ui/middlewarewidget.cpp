#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "core/programexit.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "ui/private/windowgate.h"

#include <QClipboard>
#include <QDateTime>
#include <QGuiApplication>
#include <QNetworkReply>
#include <QQmlEngine>
#include <QtDebug>

namespace {

// The signals relayed to the window: ours, then the window's.
struct Relay
{
    const char *signal;
    const char *windowSignal;
};

const Relay kWindowRelays[] = {
    {SIGNAL(retBaseurl(QVariant,QVariant)), SIGNAL(retBaseUrl(QVariant,QVariant))},
    {SIGNAL(sendDbUser(QVariant,QVariant)), SIGNAL(getLocalUser(QVariant,QVariant))},
    {SIGNAL(setBaseUrlError(QVariant)), SIGNAL(setBaseUrlError(QVariant))},
    {SIGNAL(dellocalFinished(QVariant)), SIGNAL(dellocalFinished(QVariant))},
    {SIGNAL(initializateFinished()), SIGNAL(initializateFinished())},
    {SIGNAL(sendNode(QVariant,QVariant,QVariant,QVariant)), SIGNAL(received(QVariant,QVariant,QVariant,QVariant))},
    {SIGNAL(forceLogout(QVariant)), SIGNAL(forceLogout(QVariant))},
    {SIGNAL(chineseBan(QVariant)), SIGNAL(chineseBan(QVariant))},
    {SIGNAL(onLoginErrored(QVariant)), SIGNAL(loginErrored(QVariant))},
    {SIGNAL(onLoginFinished(QVariant,QVariant,QVariant)), SIGNAL(loginFinished(QVariant,QVariant,QVariant))},
    {SIGNAL(onRegisterErrored(QVariant)), SIGNAL(registerErrored(QVariant))},
    {SIGNAL(chooseConsoleServer(QVariant,QVariant)), SIGNAL(chooseServer(QVariant,QVariant))},
    {SIGNAL(reNodeHash(QVariant,QVariant)), SIGNAL(reNodeHash(QVariant,QVariant))},
    {SIGNAL(getNodeLimitResult(QVariant)), SIGNAL(getNodeLimitResult(QVariant))},
    {SIGNAL(errorMsgTip(QVariant)), SIGNAL(errorMsgTip(QVariant))},
    {SIGNAL(useNodeFinished(QVariant,QVariant,QVariant)), SIGNAL(useNodeFinished(QVariant,QVariant,QVariant))},
    {SIGNAL(onGetShopCustomer(QVariant,QVariant)), SIGNAL(regetShopCustomer(QVariant,QVariant))},
    {SIGNAL(onGetShop(QVariant,QVariant,QVariant,QVariant)), SIGNAL(receiveShop(QVariant,QVariant,QVariant,QVariant))},
    {SIGNAL(emailFinished(QVariant,QVariant)), SIGNAL(sendEmailFinished(QVariant,QVariant))},
    {SIGNAL(sendAdverise(QVariant,QVariant)), SIGNAL(receiveAdverise(QVariant,QVariant))},
    {SIGNAL(sendPurAdverise(QVariant,QVariant)), SIGNAL(receivePurAdverise(QVariant,QVariant))},
    {SIGNAL(onGetCard(QVariant)), SIGNAL(getCard(QVariant))},
    {SIGNAL(onGetCardRoad(QVariant)), SIGNAL(getCardRoad(QVariant))},
    {SIGNAL(headImgFinished(QVariant,QVariant)), SIGNAL(headImgFinished(QVariant,QVariant))},
    {SIGNAL(onRecharge(QVariant)), SIGNAL(getRecharge(QVariant))},
    {SIGNAL(returnUserInfo(QVariant,QVariant)), SIGNAL(orderFinished(QVariant,QVariant))},
    {SIGNAL(reAgreement(QVariant)), SIGNAL(reAgreement(QVariant))},
    {SIGNAL(upgradeVersion(QVariant,QVariant)), SIGNAL(upgradeVersion(QVariant,QVariant))},
    {SIGNAL(setPercentNum(QVariant)), SIGNAL(setPercentNum(QVariant))},
    {SIGNAL(reQuestion(QVariant)), SIGNAL(reQuestion(QVariant))},
    {SIGNAL(reWorkOrder(QVariant,QVariant)), SIGNAL(reWorkOrder(QVariant,QVariant))},
    {SIGNAL(reCheckWorkOrderReply(QVariant)), SIGNAL(reCheckWorkOrderReply(QVariant))},
    {SIGNAL(reGetWorkOrderReply(QVariant)), SIGNAL(reGetWorkOrderReply(QVariant))},
    {SIGNAL(rechangeCardFinished(QVariant,QVariant)), SIGNAL(rechangeCardFinished(QVariant,QVariant))},
    {SIGNAL(recordWarning()), SIGNAL(recordWarning())},
    {SIGNAL(rePopAdverise(QVariant)), SIGNAL(getPopAdverise(QVariant))},
    {SIGNAL(listenPort(QVariant)), SIGNAL(listenPort(QVariant))},
    {SIGNAL(setHostsFinished(QVariant)), SIGNAL(setHostsFinished(QVariant))},
    {SIGNAL(reGetHtml(QVariant,QVariant)), SIGNAL(reGetHtml(QVariant,QVariant))},
    {SIGNAL(toSendDeviceNums(QVariant)), SIGNAL(reDeviceNums(QVariant))},
    {SIGNAL(reAnnouce(QVariant)), SIGNAL(getAnnouce(QVariant))},
    {SIGNAL(haveNewCoupon()), SIGNAL(haveNewCoupon())},
    {SIGNAL(sendCouponCode(QVariant)), SIGNAL(reCouponCode(QVariant))},
    {SIGNAL(sendUseCouponCode(QVariant)), SIGNAL(reUseCouponCode(QVariant))},
    {SIGNAL(sendCouponList(QVariant)), SIGNAL(reCouponList(QVariant))},
    {SIGNAL(sendPayInfo(QVariant)), SIGNAL(rePayInfo(QVariant))},
    {SIGNAL(sendPayOrderId(QVariant,QVariant)), SIGNAL(rePayOrderId(QVariant,QVariant))},
    {SIGNAL(purchaseSuccessfully()), SIGNAL(purchaseSuccessfully())},
    {SIGNAL(changePsdFinished(QVariant,QVariant)), SIGNAL(changePsdFinished(QVariant,QVariant))},
};

// "2name(args)" / "1name(args)" as Qt's macros encode them, without the code.
const char *bare(const char *signature)
{
    return signature && *signature ? signature + 1 : "";
}

} // namespace

MiddlewareWidget::MiddlewareWidget(QObject *parent) : QObject(parent)
{
    // The first use of the service core builds it.
    ProgramService::instance();
    m_gate = new WindowGate(this);
    setUpCore();
    setUpAccount();
    setUpNodes();
    setUpConnection();
    setUpShop();
    setUpContent();
    setUpTickets();
    setUpSettings();
    setUpUpdate();
}

MiddlewareWidget::~MiddlewareWidget()
{
    m_recordTimer.stop();
    m_bridgeWatchdogTimer.stop();
    m_nodeWeightTimer.stop();
    stopGlobalMode();
    waitForNodeListTasks();
    m_orderPollTimer.stop();
    m_shopRetryTimer.stop();
}

void MiddlewareWidget::connectQmlRoot(QObject *root)
{
    wireWindow(root);
    ProgramService::instance()->onBoot();
}

void MiddlewareWidget::wireWindow(QObject *root)
{
    m_root = root;
    m_failedConnections.clear();
    m_madeConnections = 0;
    m_windowActions.clear();
    m_windowResults.clear();
    m_gate->dropRelays();
    m_gate->setWindow(root);
    if (!root) {
        qWarning("window: no root object to wire");
        return;
    }
    wireCore();
    wireAccount();
    wireNodes();
    wireConnection();
    wireShop();
    wireContent();
    wireTickets();
    wireSettings();
    wireUpdate();
}

bool MiddlewareWidget::link(QObject *sender, const char *signal, QObject *receiver, const char *method)
{
    // A result goes to the window through the gate, which holds it back
    // while a handler of the window waits.
    const bool result = sender == this && receiver == m_root;
    // An action is framed: the gate knows which waits a window action began.
    const bool action = sender == m_root && sender;
    bool framed = false;
    if (action)
        framed = connect(sender, signal, this, SLOT(windowActionStarts()), Qt::UniqueConnection);
    const bool made = result ? m_gate->relay(sender, signal, receiver, method)
                             : bool(connect(sender, signal, receiver, method, Qt::UniqueConnection));
    if (action) {
        if (!made && framed) {
            disconnect(sender, signal, this, SLOT(windowActionStarts()));
        } else if (made) {
            // the end comes after every slot of the action
            disconnect(sender, signal, this, SLOT(windowActionEnds()));
            connect(sender, signal, this, SLOT(windowActionEnds()));
        }
    }
    if (made) {
        ++m_madeConnections;
        if (sender == m_root)
            m_windowActions << QString::fromLatin1(QMetaObject::normalizedSignature(bare(signal)));
        if (receiver == m_root)
            m_windowResults << QString::fromLatin1(QMetaObject::normalizedSignature(bare(method)));
        return true;
    }
    const QString entry = QStringLiteral("%1 -> %2").arg(QLatin1String(bare(signal)), QLatin1String(bare(method)));
    m_failedConnections << entry;
    qWarning().noquote() << "window: cannot connect" << entry;
    return false;
}

void MiddlewareWidget::addReplyHandler(const QString &path, ReplyHandler handler)
{
    m_replyHandlers.insert(path, std::move(handler));
}

QMap<QString, QString> MiddlewareWidget::userHeaders()
{
    return ProgramService::instance()->userRequestHeaders();
}

QJsonValue MiddlewareWidget::parseReply(const QByteArray &res)
{
    return ProgramService::instance()->parseResponseData(res);
}

void MiddlewareWidget::setUpCore()
{
    ProgramService *service = ProgramService::instance();
    connect(service, &ProgramService::initializateFinished, this, &MiddlewareWidget::onInitializateFinished);
    connect(service, &ProgramService::chooseConsoleServer, this, &MiddlewareWidget::chooseConsoleServer);

    const ApiPaths &paths = ApiPaths::instance();
    const auto emitPayload = [this](void (MiddlewareWidget::*signal)(QVariant)) {
        return [this, signal](const QByteArray &, const QJsonValue &value) { (this->*signal)(value.toVariant()); };
    };
    addReplyHandler(paths.codePay111, emitPayload(&MiddlewareWidget::onRecharge));
    addReplyHandler(paths.activityCard, emitPayload(&MiddlewareWidget::onGetCardRoad));
    addReplyHandler(paths.couponList, emitPayload(&MiddlewareWidget::sendCouponList));
    addReplyHandler(paths.codePay, emitPayload(&MiddlewareWidget::sendPayInfo));
    addReplyHandler(paths.login, [](const QByteArray &body, const QJsonValue &) {
        ProgramService::instance()->loginConfig(body);
    });
    addReplyHandler(paths.registerUser, [](const QByteArray &body, const QJsonValue &) {
        ProgramService::instance()->loginConfig(body);
    });
    addReplyHandler(paths.adLink, [this](const QByteArray &, const QJsonValue &value) {
        emit rePopAdverise(value.toObject().value(QLatin1String("pc-right-bottom")).toVariant());
    });
    addReplyHandler(paths.couponCheck, [this](const QByteArray &, const QJsonValue &value) {
        if (value.toObject().value(QLatin1String("check")).toString().toInt() == 1)
            emit haveNewCoupon();
    });
    addReplyHandler(paths.nodeNotifyNodeLimit,
                    [this](const QByteArray &, const QJsonValue &value) { onNodeLimitReply(value); });
    addReplyHandler(paths.nav, [this](const QByteArray &, const QJsonValue &value) {
        emit reGetHtml(value.toVariant(), QString());
    });
}

void MiddlewareWidget::wireCore()
{
    QObject *root = m_root;
    for (const Relay &relay : kWindowRelays)
        link(this, relay.signal, root, relay.windowSignal);

    link(root, SIGNAL(copyCard(QVariant)), this, SLOT(setText(QVariant)));
    link(root, SIGNAL(getBaseUrl()), this, SLOT(getBaseUrl()));
    link(root, SIGNAL(setBaseUrl(QVariant)), this, SLOT(setBaseUrl(QVariant)));

    ProgramService *service = ProgramService::instance();
    connect(service, &ProgramService::setBaseUrlError, this, &MiddlewareWidget::setBaseUrlError,
            Qt::UniqueConnection);
    connect(service, &ProgramService::initializated, this, &MiddlewareWidget::getLocalUsers, Qt::UniqueConnection);
    connect(service, &ProgramService::onBootFinished, this, &MiddlewareWidget::onBootFinished, Qt::UniqueConnection);
    connect(service, &ProgramService::forceLogout, this, &MiddlewareWidget::forceLogoutWhenIdle, Qt::UniqueConnection);
    // queued: told in the event loop the wait returned to
    connect(ApiService::instance(), &ApiService::waitsEnded, this, &MiddlewareWidget::tellHeldLogout,
            Qt::QueuedConnection);
    connect(this, &MiddlewareWidget::onBootClicked, this, &MiddlewareWidget::onBoot, Qt::UniqueConnection);
    connect(ApiService::instance(), &ApiService::asyncFinished, this, &MiddlewareWidget::asyncFinished,
            Qt::UniqueConnection);

    // A quit from the window or the tray (Qt.quit) ends every wait at once,
    // before the event loop itself is told to end.
    if (QQmlEngine *engine = qmlEngine(root)) {
        connect(engine, &QQmlEngine::quit, this, [] { ProgramExit::request(); });
        connect(engine, &QQmlEngine::exit, this, [](int) { ProgramExit::request(); });
    }
}

void MiddlewareWidget::asyncFinished(QNetworkReply *reply)
{
    const QString path = reply->objectName();
    const QByteArray body = reply->readAll();
    // Every reply goes through the envelope first: a forced logout is
    // announced whatever the path.
    const QJsonValue value = parseReply(body);
    const auto handler = m_replyHandlers.constFind(path);
    if (handler != m_replyHandlers.constEnd())
        (*handler)(body, value);
    reply->deleteLater();
}

void MiddlewareWidget::onNodeLimitReply(const QJsonValue &value)
{
    // A failed request carries no limit: nothing to show.
    const QJsonObject object = value.toObject();
    if (object.isEmpty())
        return;
    const qint64 stop = qint64(object.value(QLatin1String("stop_time")).toDouble());
    emit getNodeLimitResult(QDateTime::fromSecsSinceEpoch(stop).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
}

// The first requests after a login. In this order: the node list, the
// advertisements, the purchase-page picture and the coupon check, the
// announcements, the invitation card and the card road, the help entries,
// the tickets and the device counts; each concern adds its own in place.
void MiddlewareWidget::onBoot()
{
    startNodeListTask();
    const ApiPaths &paths = ApiPaths::instance();
    const QMap<QString, QString> deviceOnly{{QStringLiteral("device-type"), AppConstants::deviceType}};
    ApiService *api = ApiService::instance();
    api->asyncPost(paths.ads, QByteArray(), paths.ads, deviceOnly);
    api->asyncPostJson(paths.ad, QJsonObject{{QStringLiteral("position"), QStringLiteral("buy")}}, paths.ad,
                       deviceOnly);
    api->asyncPost(paths.couponCheck, QByteArray(), paths.couponCheck, userHeaders());
    api->asyncPost(paths.announcement, QByteArray(), paths.announcement, deviceOnly);
    getUserCard();
    getCardRoad();
    api->asyncPost(paths.faq, QByteArray(), paths.faq, deviceOnly);
    checkWorkOrderRelpy();
    getOnlineNums();
}

void MiddlewareWidget::onBootFinished()
{
    m_bootFinished = true;
    if (!m_loginPending && !m_registerPending)
        return;
    const bool registering = m_registerPending;
    m_loginPending = false;
    m_registerPending = false;
    const ApiPaths &paths = ApiPaths::instance();
    if (registering)
        ProgramService::instance()->requestLogin(paths.registerUser, m_pendingEmail, m_pendingPassword, m_pendingInvite);
    else
        ProgramService::instance()->requestLogin(paths.login, m_pendingEmail, m_pendingPassword, QString());
}

void MiddlewareWidget::onInitializateFinished(bool initializated)
{
    const ProgramService *service = ProgramService::instance();
    if (initializated && service->baseConfig().chineseBlock == 1)
        emit chineseBan(service->baseConfig().chineseTip);
}

void MiddlewareWidget::setText(QVariant text)
{
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text.toString(), QClipboard::Clipboard);
}

void MiddlewareWidget::getBaseUrl()
{
    const ProgramService *service = ProgramService::instance();
    emit retBaseurl(service->baseIp(), service->baseUrl());
}

void MiddlewareWidget::setBaseUrl(QVariant baseUrl)
{
    const QString url = baseUrl.toString();
    qDebug().noquote() << "set base url:" << url;
    ProgramService::instance()->setBaseUrl(url);
}

// The window ends the session on a forced logout: it closes its pages. A
// page whose handler waits in a synchronous call (a ticket being sent) must
// not go while it waits: Qt Quick ends the program when an object goes
// while one of its handlers runs. So the window is told once no call waits
// (at most one call's time-out later), after the answer of that call: a
// ticket sent meanwhile has gone through and is not kept as unsent. The
// connection does not wait for the window: it goes at once, as the
// window's own sign-out would take it down first.
void MiddlewareWidget::forceLogoutWhenIdle(const QVariant &msg)
{
    if (ApiService::instance()->waitingForReply()) {
        if (!m_logoutHeld) {
            m_heldLogoutMsg = msg;
            m_heldLogoutSession = ProgramService::instance()->sessionGeneration();
            qDebug() << "forced logout: the connection goes now, the window hears of it once no call waits";
            endConnection();
        }
        m_logoutHeld = true;
        return;
    }
    m_logoutHeld = false;
    emit forceLogout(msg);
}

// A held forced logout, once no call waits: told only while the session that
// received it lasts (a sign-out, or a sign-out and a new sign-in, came
// meanwhile: the session it ended is over already).
void MiddlewareWidget::tellHeldLogout()
{
    if (!m_logoutHeld)
        return;
    if (m_heldLogoutSession != ProgramService::instance()->sessionGeneration()) {
        qDebug() << "forced logout: its session is over; not told";
        m_logoutHeld = false;
        m_heldLogoutMsg.clear();
        return;
    }
    forceLogoutWhenIdle(m_heldLogoutMsg);
}

void MiddlewareWidget::windowActionStarts()
{
    m_gate->actionStarts();
}

void MiddlewareWidget::windowActionEnds()
{
    m_gate->actionEnds();
}

bool MiddlewareWidget::windowWaits() const
{
    return m_gate->closed();
}

int MiddlewareWidget::heldForWindow() const
{
    return m_gate->held();
}
