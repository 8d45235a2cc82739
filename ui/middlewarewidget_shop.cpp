/*
 * Runs the purchase page: the package list, the two-step purchase, following a payment until it is
 * paid, coupons, discount codes, redeem cards and invitations. The package list and coupon
 * presence come back through asynchronous reply handlers. The purchase steps, payment polls, codes
 * and cards are blocking calls whose envelopes the service reads, so a forced logout is announced
 * there and ends the step. The package retry (m_shopRetries, m_shopRetryTimer) and the payment
 * poll (m_orderId, m_orderPolls, m_orderStatus, m_orderRun) each keep their own state. requestShop
 * and getOrder reset that state, and endShopSession stops both at quit. Intervals and limits come
 * from settings, with built-in fallbacks.
 */
#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "core/appsettings.h"
#include "net/apiservice.h"
#include "service/programservice.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtDebug>

namespace {

// A busy backend is recognised by this text anywhere in the raw body, before any parsing.
const QByteArray kUnavailable = QByteArrayLiteral("Unavailable");
const QString kDone = QStringLiteral("done");
// The order status that means the payment has arrived.
constexpr int kPaid = 1;

int setting(const char *key, int fallback)
{
    bool ok = false;
    const int value = AppSettings::instance().integer(QString::fromLatin1(key), &ok);
    // A missing, unparsable, zero or negative setting gives the fallback, so no interval or limit
    // read through here is 0.
    return ok && value > 0 ? value : fallback;
}

int integer(const QJsonValue &value)
{
    // A string is parsed, so "1" gives 1; a value that is neither a number nor a numeric string
    // gives 0.
    return value.isString() ? value.toString().toInt() : value.toInt();
}

// The text of a value the backend sends as a string or as a whole number.
QString idText(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble()) {
        const double number = value.toDouble();
        const qint64 whole = qint64(number);
        // Only a whole number is accepted: 42.0 gives "42". Both 42.5 and any value that is
        // neither text nor a number give an empty text, which the purchase step treats as no
        // order.
        if (double(whole) == number)
            return QString::number(whole);
    }
    return QString();
}

// The envelope of a purchase step's answer, read as the purchase steps read
// it: a forced logout is announced here and ends the purchase.
ReplyEnvelope readStep(const QByteArray &answer)
{
    return ProgramService::instance()->readReply(answer);
}

QString orderFailedText()
{
    return QStringLiteral("下单失败，请稍后重试");
}

QString networkFailedText()
{
    return QStringLiteral("网络异常，请稍后重试");
}

QString redeemFailedText()
{
    return QStringLiteral("兑换失败，请稍后重试");
}

} // namespace

void MiddlewareWidget::setUpShop()
{
    // Both timers are single-shot and each poll or retry starts the next, so at most one of each
    // is pending.
    m_orderPollTimer.setSingleShot(true);
    connect(&m_orderPollTimer, &QTimer::timeout, this, &MiddlewareWidget::pollOrder);
    m_shopRetryTimer.setSingleShot(true);
    connect(&m_shopRetryTimer, &QTimer::timeout, this, &MiddlewareWidget::sendShopRequest);
    // The end of the program ends the following of a payment.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, &MiddlewareWidget::endShopSession);

    const ApiPaths &paths = ApiPaths::instance();
    addReplyHandler(paths.shopGetShopV2,
                    [this](const QByteArray &body, const QJsonValue &value) { onShopReply(body, value); });
    addReplyHandler(paths.couponHave,
                    [this](const QByteArray &body, const QJsonValue &value) { onCouponPresenceReply(body, value); });
    addReplyHandler(paths.inviteInviteInfo,
                    [this](const QByteArray &, const QJsonValue &value) { onInvitationReply(value); });
}

void MiddlewareWidget::wireShop()
{
    QObject *root = m_root;
    link(root, SIGNAL(purchaseMeal(QVariant)), this, SLOT(onPurchaseMeal(QVariant)));
    link(root, SIGNAL(toGetUserCard()), this, SLOT(getUserCard()));
    link(root, SIGNAL(updateCardRoad()), this, SLOT(getCardRoad()));
    link(root, SIGNAL(recharge(QVariant)), this, SLOT(recharge(QVariant)));
    link(root, SIGNAL(getUserInfo(QVariant)), this, SLOT(getOrder(QVariant)));
    link(root, SIGNAL(sendRechangeCard(QVariant)), this, SLOT(sendRechangeCard(QVariant)));
    link(root, SIGNAL(getCouponCode()), this, SLOT(getCouponCode()));
    link(root, SIGNAL(useCouponCode(QVariant)), this, SLOT(useCouponCode(QVariant)));
    link(root, SIGNAL(getCouponList()), this, SLOT(getCoupon()));
    link(root, SIGNAL(topay(QVariant)), this, SLOT(topay(QVariant)));
}

// --- packages ---------------------------------------------------------------

void MiddlewareWidget::requestShop()
{
    m_shopRetryTimer.stop();
    m_shopRetries = 0;
    sendShopRequest();
}

void MiddlewareWidget::sendShopRequest()
{
    const QString &path = ApiPaths::instance().shopGetShopV2;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::onShopReply(const QByteArray &body, const QJsonValue &value)
{
    qDebug().noquote() << QString(47, QLatin1Char('=')) << body.left(2000);
    // The backend is busy: asked again after a while, a bounded number of
    // times; the window keeps the packages it has.
    if (body.contains(kUnavailable)) {
        // Retried before the envelope is read, so a busy reply never reaches the window.
        retryShop();
        return;
    }
    m_shopRetryTimer.stop();
    m_shopRetries = 0;
    // Only a real package list replaces what the window shows: an empty,
    // unreadable or refused answer leaves the purchase page as it is.
    const ReplyEnvelope envelope = ReplyEnvelope::read(body, ProgramService::instance()->directMode());
    if (!envelope.succeeded()) {
        qWarning().noquote() << "packages: no usable answer (code" << envelope.errorCode
                             << "); the window keeps what it shows";
        return;
    }

    const QJsonObject data = value.toObject();
    const QJsonValue payTypeValue = data.value(QLatin1String("pay_type"));
    // pay_type may come as a number or as text: 3 reads directly, while "3" gives 0 here and 3 on
    // the second reading.
    int payType = payTypeValue.toInt();
    if (payType == 0)
        payType = payTypeValue.toString().toInt();
    QVariant payInfo;
    // Type 1 carries payment details and type 3 a payment URL; any other type sends an empty
    // payInfo.
    if (payType == 1)
        payInfo = data.value(QLatin1String("pay_type_info")).toVariant();
    else if (payType == 3)
        payInfo = data.value(QLatin1String("pay_url")).toString();

    emit onGetShopCustomer(data.value(QLatin1String("after_sale_service")).toVariant(),
                           data.value(QLatin1String("pre_sale_service")).toVariant());
    emit onGetShop(data.value(QLatin1String("shops")).toVariant(), payInfo, ProgramService::instance()->baseUrl(),
                   payType);
}

void MiddlewareWidget::retryShop()
{
    // Without an open session no retry is planned, and the count stays as it is.
    if (!sessionOpen())
        return;
    const int limit = setting("client/shopRetries", 5);
    if (m_shopRetries >= limit) {
        qWarning() << "packages: still unavailable after" << limit << "retries; the window keeps what it shows";
        m_shopRetries = 0;
        return;
    }
    const qint64 first = setting("client/shopRetryFirstMs", 1000);
    const qint64 cap = qMax<qint64>(first, setting("client/shopRetryLimitMs", 60000));
    // The delay doubles from the first one and stops at the cap. With the defaults, retries wait
    // 1000, 2000, 4000, 8000 and 16000 ms, and a sixth busy reply gives up and resets the count.
    // Holding the shift to 20 keeps a large count from overflowing it.
    const qint64 delay = qMin(cap, first << qMin(m_shopRetries, 20));
    ++m_shopRetries;
    m_shopRetryTimer.start(int(delay));
}

// --- purchase and payment ---------------------------------------------------

void MiddlewareWidget::onPurchaseMeal(QVariant mealData)
{
    // A new order: the payment followed so far is no longer waited for.
    stopOrderPolling();
    m_orderId.clear();
    // The window's text is sent unchanged as the body of both purchase steps.
    m_purchaseText = mealData.toString().toUtf8();
    qDebug().noquote() << "purchase:" << m_purchaseText;

    ProgramService *service = ProgramService::instance();
    const ApiPaths &paths = ApiPaths::instance();
    const QMap<QString, QString> headers = userHeaders();

    QByteArray answer = service->sendApiRequest(paths.shopBuyOne, m_purchaseText, headers);
    // Only the first step is tried again on an empty answer; the second step is sent once.
    if (answer.isEmpty())
        answer = service->sendApiRequest(paths.shopBuyOne, m_purchaseText, headers);
    if (answer.isEmpty()) {
        emit sendPayOrderId(false, networkFailedText());
        return;
    }
    const ReplyEnvelope first = readStep(answer);
    if (first.forcesLogout()) {
        // Announced by the envelope; the window still learns that the
        // purchase is over, without a message of its own.
        emit sendPayOrderId(false, QString());
        return;
    }
    const QString firstData = first.data.toString();
    qDebug().noquote() << firstData << "here buyone success";
    // A first step answering done needs no payment: the account is refreshed and the purchase
    // reported complete.
    if (firstData == kDone) {
        getUserInfo();
        emit purchaseSuccessfully();
        return;
    }

    // Not complete at once: the second step makes the payment order.
    qDebug().noquote() << "here buyTwo";
    answer = service->sendApiRequest(paths.shopBuyTwo, m_purchaseText, headers);
    if (answer.isEmpty()) {
        emit sendPayOrderId(false, networkFailedText());
        return;
    }
    const ReplyEnvelope second = readStep(answer);
    if (second.forcesLogout()) {
        emit sendPayOrderId(false, QString());
        return;
    }
    // An id given either as text or as a whole number is accepted.
    const QString orderId = idText(second.data);
    qDebug().noquote() << "here buytwo success: " << orderId << second.msg;
    // Only a real order is a success: an error, an unreadable answer or an
    // order without an id is reported with the backend's reason.
    if (second.succeeded() && !orderId.isEmpty()) {
        emit sendPayOrderId(true, orderId);
        return;
    }
    emit sendPayOrderId(false, second.msg.isEmpty() ? orderFailedText() : second.msg);
}

void MiddlewareWidget::topay(QVariant msg)
{
    const QString &path = ApiPaths::instance().codePay;
    ApiService::instance()->asyncPostJson(path, QJsonObject{{QStringLiteral("amount"), msg.toString()}}, path,
                                          userHeaders());
}

void MiddlewareWidget::recharge(QVariant money)
{
    const QString &path = ApiPaths::instance().codePay111;
    // The amount sent is the text money followed by the window's value, so 30 becomes money30.
    ApiService::instance()->asyncPostJson(
        path, QJsonObject{{QStringLiteral("amount"), QStringLiteral("money") + money.toString()}}, path,
        userHeaders());
}

void MiddlewareWidget::getOrder(QVariant pay_id)
{
    stopOrderPolling();
    // Any payment followed so far is dropped; the first status poll runs one interval later, not
    // at once.
    m_orderId = pay_id.toString();
    m_orderFollowing = true;
    m_orderPolls = 0;
    m_orderStatus = 0;
    // With the defaults this polls every 2000 ms for at most 600 polls, about twenty minutes plus
    // the time the requests take.
    m_orderPollTimer.start(setting("client/orderPollIntervalMs", 2000));
}

void MiddlewareWidget::pollOrder()
{
    // The run number at the start of the poll. stopOrderPolling raises it, so a run stopped during
    // the blocking request is recognised after the request returns.
    const quint64 run = m_orderRun;
    const QJsonObject body{{QStringLiteral("pid"), m_orderId}};
    ++m_orderPolls;
    const QByteArray answer = ProgramService::postJsonRequest(ApiPaths::instance().codePayStatus, body, userHeaders());
    // Stopped or replaced while the answer was awaited: not this run's any
    // more.
    if (run != m_orderRun)
        return;
    if (!answer.isEmpty()) {
        const ReplyEnvelope envelope = ProgramService::instance()->readReply(answer);
        if (envelope.forcesLogout()) {
            stopOrderPolling();
            return;
        }
        // an answer without a status keeps the last one
        if (envelope.succeeded())
            m_orderStatus = integer(envelope.data.toObject().value(QLatin1String("status")));
    }
    // Paid ends the polling and refreshes the account. An empty or failed answer keeps the status
    // from the previous poll.
    if (m_orderStatus == kPaid) {
        qDebug().noquote() << "order" << m_orderId << "paid after" << m_orderPolls << "polls";
        stopOrderPolling();
        getUserInfo();
        return;
    }
    // The count includes polls that got no answer.
    if (m_orderPolls >= setting("client/orderPolls", 600)) {
        qDebug().noquote() << "order" << m_orderId << "not paid after" << m_orderPolls << "polls";
        stopOrderPolling();
        return;
    }
    m_orderPollTimer.start(setting("client/orderPollIntervalMs", 2000));
}

void MiddlewareWidget::stopOrderPolling()
{
    m_orderPollTimer.stop();
    m_orderFollowing = false;
    // an answer still awaited belongs to a run that has ended
    ++m_orderRun;
}

void MiddlewareWidget::endShopSession()
{
    // Called at quit, so no payment poll or package retry fires after this.
    stopOrderPolling();
    m_shopRetryTimer.stop();
    m_shopRetries = 0;
}

// --- coupons and discount codes ---------------------------------------------

void MiddlewareWidget::getCoupon()
{
    const QString &path = ApiPaths::instance().couponHave;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::onCouponPresenceReply(const QByteArray &body, const QJsonValue &value)
{
    // have may come as 1 or "1"; any other value, a missing one included, counts as no coupons.
    if (integer(value.toObject().value(QLatin1String("have"))) != 1) {
        // No coupons (any more): the window's list and its selection go, so
        // that a coupon used up is not offered or sent again. A failed
        // request tells nothing and changes nothing.
        if (ReplyEnvelope::read(body, ProgramService::instance()->directMode()).succeeded())
            emit sendCouponList(QVariantList());
        return;
    }
    const QString &path = ApiPaths::instance().couponList;
    // The coupon list is requested only when the backend reports that coupons exist.
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::getCouponCode()
{
    const QByteArray answer =
        ProgramService::instance()->sendApiRequest(ApiPaths::instance().discountGenerateCode, QByteArray(), userHeaders());
    if (answer.isEmpty())
        return;
    // An empty answer emits nothing; any other answer goes to the window as parsed, even an error.
    emit sendCouponCode(parseReply(answer).toVariant());
}

void MiddlewareWidget::useCouponCode(QVariant couponCode)
{
    const QJsonObject body{{QStringLiteral("discountCode"), couponCode.toString()}};
    const QByteArray answer =
        ProgramService::postJsonRequest(ApiPaths::instance().discountUseCode, body, userHeaders());
    if (answer.isEmpty())
        return;
    // A forced logout sends nothing more. A success without a message still sends that empty text.
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(answer);
    if (envelope.forcesLogout())
        return;
    // The backend's own words, success or not.
    if (envelope.msg.isEmpty() && !envelope.succeeded())
        emit sendUseCouponCode(redeemFailedText());
    else
        emit sendUseCouponCode(envelope.msg);
}

// --- cards and invitations --------------------------------------------------

void MiddlewareWidget::getCardRoad()
{
    const QString &path = ApiPaths::instance().activityCard;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::getUserCard()
{
    const QString &path = ApiPaths::instance().inviteInviteInfo;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::onInvitationReply(const QJsonValue &value)
{
    const QJsonObject data = value.toObject();
    const QJsonArray backgrounds = data.value(QLatin1String("inviteBgList")).toArray();
    // Without backgrounds nothing is emitted, and the window keeps the card it shows.
    if (backgrounds.isEmpty())
        return;
    const QString folder = ProgramService::instance()->paths().resourceDir;
    QJsonArray local;
    for (const QJsonValue &background : backgrounds) {
        const QString path = cachedPicture(background.toString(), folder, false);
        // Backgrounds that could not be stored are left out, so the list may be shorter than the
        // backend's.
        if (!path.isEmpty())
            local.append(path);
    }
    QJsonObject record;
    record.insert(QStringLiteral("inviteBgList"), local);
    record.insert(QStringLiteral("invitation"), data.value(QLatin1String("invitation")));
    record.insert(QStringLiteral("inviteUrl"), data.value(QLatin1String("inviteUrl")));
    emit onGetCard(record.toVariantMap());
}

void MiddlewareWidget::sendRechangeCard(QVariant cardMsg)
{
    const QJsonObject body{{QStringLiteral("code"), cardMsg.toString()}};
    const QByteArray answer = ProgramService::postJsonRequest(ApiPaths::instance().codeCodepost, body, userHeaders());
    if (answer.isEmpty())
        return;
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(answer);
    if (envelope.forcesLogout())
        return; // announced by the envelope
    if (envelope.succeeded()) {
        // A success sends the path member of the data, or an empty text when there is none.
        emit rechangeCardFinished(true, envelope.data.toObject().value(QLatin1String("path")).toString());
        return;
    }
    emit rechangeCardFinished(false, envelope.msg.isEmpty() ? redeemFailedText() : envelope.msg);
}
