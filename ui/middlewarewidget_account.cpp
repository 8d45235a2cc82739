/*
 * Runs the account side of the window: sign-in and registration, password changes, sign-out,
 * user-detail refreshes, the periodic record report and the head-picture upload. setUpAccount
 * binds the service's login signal, the record timer and one reply handler per API path, and
 * wireAccount links the root object's signals to the slots here. A login or register click goes
 * straight to the service once boot has finished; before that its input is kept in the pending
 * fields. The service's loginFinished comes back to onLoginFinished, which builds the account
 * object and starts the record timer. Asynchronous posts return by path to parseUserInfo,
 * onRecordReply and onHeadImageReply, while forgetpasswd and onChangePsd wait for their replies
 * inline.
 */
#include "ui/middlewarewidget.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "core/programexit.h"
#include "net/apiservice.h"
#include "service/programservice.h"
#include "service/workpaths.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QScopeGuard>
#include <QUrl>
#include <QtDebug>

namespace {

// Five minutes between record reports; the timer starts on a successful login and stops on
// sign-out.
constexpr int kRecordIntervalMs = 300000;

// The window receives the account as one compact JSON string rather than as an object.
QString compactJson(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Amounts of money come as text or as numbers; the window keeps numbers.
double amount(const QJsonValue &value)
{
    return value.isString() ? value.toString().toDouble() : value.toDouble();
}

// Text goes through toInt, so "3" gives 3 and text that is not a number gives 0.
int integer(const QJsonValue &value)
{
    return value.isString() ? value.toString().toInt() : value.toInt();
}

// A number is read as a double and truncated, since JSON numbers are doubles; text such as
// "1700000000" goes through toLongLong instead.
qint64 seconds(const QJsonValue &value)
{
    return value.isString() ? value.toString().toLongLong() : qint64(value.toDouble());
}

// Texts the window shows when the backend gave none.
QString mailNotSentText()
{
    return QStringLiteral("邮件发送失败，请稍后重试");
}

QString passwordNotChangedText()
{
    return QStringLiteral("修改密码失败，请稍后重试");
}

} // namespace

// Every account reply is dispatched by its API path, so each handler below answers only the path
// it is registered for.
void MiddlewareWidget::setUpAccount()
{
    ProgramService *service = ProgramService::instance();
    // qOverload picks the slot taking (bool, bool, QString), because a signal of the same name
    // taking (QString, QString, bool) also exists and is emitted on success.
    connect(service, &ProgramService::loginFinished, this,
            qOverload<bool, bool, QString>(&MiddlewareWidget::onLoginFinished));
    connect(&m_recordTimer, &QTimer::timeout, this, &MiddlewareWidget::getRecord);

    const ApiPaths &paths = ApiPaths::instance();
    // A reply without user_info gives an empty object, which parseUserInfo reports as a failed
    // refresh.
    addReplyHandler(paths.userGetUserInfo, [this](const QByteArray &, const QJsonValue &value) {
        parseUserInfo(value.toObject().value(QLatin1String("user_info")));
    });
    addReplyHandler(paths.equipmentInfo, [this](const QByteArray &, const QJsonValue &value) {
        qDebug().noquote() << "devices per class:" << QJsonDocument::fromVariant(value.toVariant()).toJson(QJsonDocument::Compact);
        emit toSendDeviceNums(value.toVariant());
    });
    // The record and picture handlers take the raw body because they read the envelope themselves
    // to catch a forced logout.
    addReplyHandler(paths.ipRecordV6, [this](const QByteArray &body, const QJsonValue &) { onRecordReply(body); });
    addReplyHandler(paths.userHeadImage, [this](const QByteArray &body, const QJsonValue &) { onHeadImageReply(body); });
}

void MiddlewareWidget::wireAccount()
{
    QObject *root = m_root;
    // The links are made by signature strings, so a signal or slot name that does not match
    // exactly fails only at run time; the root's names differ in case from the slots here.
    link(root, SIGNAL(onLoginclicked(QVariant,QVariant)), this, SLOT(onLoginClicked(QVariant,QVariant)));
    link(root, SIGNAL(onRegisterclicked(QVariant,QVariant,QVariant)), this,
         SLOT(onRegisterClicked(QVariant,QVariant,QVariant)));
    link(root, SIGNAL(changePsd(QVariant,QVariant)), this, SLOT(onChangePsd(QVariant,QVariant)));
    link(root, SIGNAL(forgetpasswd(QVariant)), this, SLOT(forgetpasswd(QVariant)));
    link(root, SIGNAL(headImgUpload(QVariant)), this, SLOT(headImgUpload(QVariant)));
    link(root, SIGNAL(updateUserInfo()), this, SLOT(getUserInfo()));
    link(root, SIGNAL(loginout()), this, SLOT(loginout()));
}

// The announcement stamp is requested whether or not the login can go out yet.
void MiddlewareWidget::onLoginClicked(QVariant userName, QVariant userPwd)
{
    requestAnnouncementStamp();
    if (m_bootFinished) {
        ProgramService::instance()->requestLogin(ApiPaths::instance().login, userName.toString(), userPwd.toString(),
                                                 QString());
        return;
    }
    // Before boot has finished, the credentials are stored instead; the cleared register flag and
    // invite mark this as a plain login.
    m_loginPending = true;
    m_registerPending = false;
    m_pendingEmail = userName.toString();
    m_pendingPassword = userPwd.toString();
    m_pendingInvite.clear();
}

// Mirrors onLoginClicked, but uses the register path and keeps the invite code, with the register
// flag set.
void MiddlewareWidget::onRegisterClicked(QVariant userName, QVariant userPwd, QVariant inviteCode)
{
    requestAnnouncementStamp();
    if (m_bootFinished) {
        ProgramService::instance()->requestLogin(ApiPaths::instance().registerUser, userName.toString(),
                                                 userPwd.toString(), inviteCode.toString());
        return;
    }
    m_loginPending = true;
    m_registerPending = true;
    m_pendingEmail = userName.toString();
    m_pendingPassword = userPwd.toString();
    m_pendingInvite = inviteCode.toString();
}

void MiddlewareWidget::onLoginFinished(bool islogin, bool ret, QString msg)
{
    qDebug().noquote() << "login" << (ret ? "true" : "false") << msg;
    // islogin chooses which error the window hears: the login error or the register error.
    if (!ret) {
        if (islogin)
            emit onLoginErrored(msg);
        else
            emit onRegisterErrored(msg);
        return;
    }

    ProgramService *service = ProgramService::instance();
    // A new session: its forced logout is announced again.
    service->armForcedLogout();
    const QJsonObject user = loginUserMap();
    qDebug().noquote() << "bought:" << user.value(QLatin1String("bought")).toBool()
                       << "user id:" << user.value(QLatin1String("userid")).toInt();
    emit onLoginFinished(compactJson(user), msg, m_isUpgrade);
    requestShop();
    // start restarts a running timer, so a second login does not add a second series of reports.
    m_recordTimer.start(kRecordIntervalMs);
    if (m_isUpgrade)
        emit upgradeVersion(m_forceUpdate, m_upgradeTips);
    // The boot signal comes last, after the account, the shop request and any upgrade notice.
    emit onBootClicked();
}

// The account as the window keeps it. Values come in the types the window
// declares: the grade and the subscription end as text, counts and amounts
// as numbers, flags as booleans.
QJsonObject MiddlewareWidget::loginUserMap() const
{
    const ProgramService *service = ProgramService::instance();
    const UserInfo &info = service->userInfo();
    const BaseConfig &config = service->baseConfig();
    const QString baseUrl = service->baseUrl();
    QByteArray bypass = service->userBypassText();
    // The bypass text is cut at its first NUL byte so padding never reaches the window; "a.com"
    // followed by zeros becomes "a.com".
    const int zero = bypass.indexOf('\0');
    if (zero >= 0)
        bypass.truncate(zero);

    QJsonObject user;
    user.insert(QStringLiteral("name"), info.userName);
    user.insert(QStringLiteral("email"), info.email);
    user.insert(QStringLiteral("expire"), info.expireText);
    user.insert(QStringLiteral("userExpire"), QString::number(info.classExpire));
    user.insert(QStringLiteral("expDay"), info.remainingDays);
    user.insert(QStringLiteral("grade"), QString::number(info.grade));
    // The picture path is joined to baseUrl by plain concatenation, so any separator between them
    // has to come from one of the two.
    user.insert(QStringLiteral("headimg"), baseUrl + info.headImg);
    user.insert(QStringLiteral("money"), info.money.toDouble());
    user.insert(QStringLiteral("bought"), info.bought);
    user.insert(QStringLiteral("short_url"), config.shortUrl);
    user.insert(QStringLiteral("profit"), info.profit.toDouble());
    user.insert(QStringLiteral("charge"), config.charge);
    user.insert(QStringLiteral("baseUrl"), baseUrl);
    user.insert(QStringLiteral("customerUrl"), config.serviceAddr);
    user.insert(QStringLiteral("userBan"), info.status);
    user.insert(QStringLiteral("banExpire"), info.banExpireText);
    user.insert(QStringLiteral("banRes"), info.banReason);
    user.insert(QStringLiteral("recharge"), info.recharge);
    user.insert(QStringLiteral("groupUrl"), config.annGroupAddr);
    user.insert(QStringLiteral("userid"), info.id);
    user.insert(QStringLiteral("codeUrl"), config.codeAddr);
    user.insert(QStringLiteral("domainProxy"), QString::fromUtf8(bypass));
    user.insert(QStringLiteral("system"), AppConstants::deviceType);
    user.insert(QStringLiteral("version"), WorkPaths::dataVersion);
    user.insert(QStringLiteral("newannouce"), m_hasNewAnnouncement);
    return user;
}

void MiddlewareWidget::getLocalUsers()
{
    // Initialization is reported even when no local account exists, and only the first stored
    // account is offered.
    emit initializateFinished();
    const QList<LocalUser> &users = ProgramService::instance()->localUsers();
    if (users.isEmpty())
        return;
    // The password is offered only for an account that asked to be
    // remembered.
    const LocalUser &first = users.first();
    emit sendDbUser(first.email, first.rem ? first.pwd : QString());
}

void MiddlewareWidget::forgetpasswd(QVariant userEmail)
{
    const QJsonObject body{{QStringLiteral("email"), userEmail.toString()}};
    // The request waits for its reply and sends no headers, since the user is not signed in at
    // this point.
    const QByteArray reply = ApiService::instance()->postJson(ApiPaths::instance().passwordForget, body, {});
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(reply);
    // A forced logout ends the call with no emailFinished signal.
    if (envelope.forcesLogout())
        return; // announced by the envelope
    if (envelope.succeeded())
        emit emailFinished(true, envelope.msg);
    else
        emit emailFinished(false, envelope.msg.isEmpty() ? mailNotSentText() : envelope.msg);
}

void MiddlewareWidget::onChangePsd(QVariant useroldPwd, QVariant usernewPwd)
{
    const QJsonObject body{
        {QStringLiteral("newpasswd"), usernewPwd.toString()},
        {QStringLiteral("passwd"), useroldPwd.toString()},
    };
    // Unlike the forgotten-password request, this one carries the user headers, since it acts on
    // the signed-in account.
    const QByteArray reply = ProgramService::postJsonRequest(ApiPaths::instance().passwordReset, body, userHeaders());
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(reply);
    if (envelope.forcesLogout())
        return;
    if (envelope.succeeded()) {
        emit changePsdFinished(true, envelope.msg);
        return;
    }
    emit changePsdFinished(false, envelope.msg.isEmpty() ? passwordNotChangedText() : envelope.msg);
}

void MiddlewareWidget::loginout()
{
    // One sign-out at a time, whoever asks (a page, the quit dialog, the
    // tray, a forced logout): one that comes while another waits for the
    // global mode to come down has nothing left to do.
    if (m_signingOut) {
        qDebug() << "sign-out: one is under way already";
        return;
    }
    m_signingOut = true;
    // The guard clears the flag on every way out, so a later sign-out can run once this one
    // returns.
    const auto done = qScopeGuard([this] { m_signingOut = false; });
    // a forced logout held for this session has nothing left to end
    m_logoutHeld = false;
    // Nothing of a connection, or of one under way, outlives the session:
    // the login page follows once a global mode is down, or once the wait
    // for it runs out (the notice then tells how it ends).
    endConnection();
    // The tear-down notice is shown only when the wait fails and the program is not already
    // exiting.
    if (!waitForGlobalModeDown() && !ProgramExit::requested())
        tellTearDownUnderWay();
    // The bridge-run flag goes back to its first-run state for the next session.
    m_firstBridgeRun = true;
    m_recordTimer.stop();
    m_bridgeWatchdogTimer.stop();
    m_nodeWeightTimer.stop();
    endShopSession();
    // The logout request still carries the session's token, which the
    // service forgets now.
    const QMap<QString, QString> headers = userHeaders();
    ProgramService::instance()->logout();
    const QString &path = ApiPaths::instance().logout;
    ApiService::instance()->asyncPost(path, QByteArray(), path, headers);
}

void MiddlewareWidget::getUserInfo()
{
    const QString &path = ApiPaths::instance().userGetUserInfo;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::parseUserInfo(const QJsonValue &userInfo)
{
    const QJsonObject info = userInfo.toObject();
    if (info.isEmpty()) {
        // A refresh that failed says so: the window keeps what it shows.
        emit returnUserInfo(false, QString());
        return;
    }
    const ProgramService *service = ProgramService::instance();
    const qint64 classExpire = seconds(info.value(QLatin1String("class_expire")));
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    QJsonObject user;
    user.insert(QStringLiteral("name"), info.value(QLatin1String("user_name")).toString());
    user.insert(QStringLiteral("email"), info.value(QLatin1String("email")).toString());
    // A zero expiry is shown as expired and leaves expDay out of the object entirely.
    if (classExpire == 0) {
        user.insert(QStringLiteral("expire"), tr("expired"));
    } else {
        user.insert(QStringLiteral("expire"),
                    QDateTime::fromSecsSinceEpoch(classExpire).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        // Whole days left, less one: an expiry ten days and one hour away gives 864000 + 3600 over
        // 86400 = 10, then 9; a past expiry gives a negative count.
        user.insert(QStringLiteral("expDay"), int((classExpire - now) / 86400) - 1);
    }
    const int grade = integer(info.value(QLatin1String("class")));
    // Only grades 1 to 3 pass; 5, 0 or text that is not a number all become "0".
    user.insert(QStringLiteral("grade"), QString::number(grade >= 1 && grade <= 3 ? grade : 0));
    user.insert(QStringLiteral("headimg"), service->baseUrl() + info.value(QLatin1String("headimg")).toString());
    user.insert(QStringLiteral("recharge"), integer(info.value(QLatin1String("recharge"))));
    user.insert(QStringLiteral("money"), amount(info.value(QLatin1String("money"))));
    user.insert(QStringLiteral("userBan"), integer(info.value(QLatin1String("status"))));
    // A missing ban_expire reads as 0, which formats as the epoch in local time; this format
    // differs from the one used for expire.
    user.insert(QStringLiteral("banExpire"),
                QDateTime::fromSecsSinceEpoch(seconds(info.value(QLatin1String("ban_expire"))))
                    .toString(QStringLiteral("yyyy:MM:dd,HH:mm:ss")));
    // the window shows the reason with the suspension
    user.insert(QStringLiteral("banRes"), info.value(QLatin1String("ban_reason")).toString());
    user.insert(QStringLiteral("userExpire"), QString::number(classExpire));
    user.insert(QStringLiteral("short_url"), service->baseConfig().shortUrl);
    user.insert(QStringLiteral("profit"), amount(info.value(QLatin1String("profit"))));
    // Any positive bought count counts as bought.
    user.insert(QStringLiteral("bought"), integer(info.value(QLatin1String("bought"))) > 0);
    // Each successful refresh also asks for the shop again.
    requestShop();
    emit returnUserInfo(true, compactJson(user));
}

// The reply reaches the equipmentInfo handler, which passes the counts on through
// toSendDeviceNums.
void MiddlewareWidget::getOnlineNums()
{
    const QString &path = ApiPaths::instance().equipmentInfo;
    ApiService::instance()->asyncPost(path, QByteArray(), path, userHeaders());
}

void MiddlewareWidget::getRecord()
{
    QString device = ProgramService::instance()->deviceId();
    // Colons become dashes and "pc" is prefixed, so "aa:bb" is sent as "pcaa-bb".
    device.replace(QLatin1Char(':'), QLatin1Char('-'));
    const QString &path = ApiPaths::instance().ipRecordV6;
    ApiService::instance()->asyncPostJson(path, QJsonObject{{QStringLiteral("device_no"), QStringLiteral("pc") + device}},
                                          path, userHeaders());
}

void MiddlewareWidget::onRecordReply(const QByteArray &body)
{
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(body);
    if (envelope.forcesLogout())
        return;
    const QJsonObject data = envelope.data.toObject();
    // A ban triggers a user-detail refresh so the window can show the suspension; the warning is
    // checked only when there is no ban.
    if (integer(data.value(QLatin1String("ban"))) == 1)
        getUserInfo();
    else if (integer(data.value(QLatin1String("warning"))) == 1)
        emit recordWarning();
}

void MiddlewareWidget::headImgUpload(QVariant headImgPath)
{
    // The window names the picture by a file URL.
    const QString text = headImgPath.toString();
    const QUrl url(text);
    const QString path = url.isLocalFile() ? url.toLocalFile() : text;
    QFile picture(path);
    if (!picture.open(QIODevice::ReadOnly)) {
        emit headImgFinished(false, QStringLiteral("头像读取失败"));
        return;
    }
    // The whole file is read into memory and sent as base64, which is pure ASCII, so reading it as
    // Latin-1 loses nothing.
    const QString image = QString::fromLatin1(picture.readAll().toBase64());
    const QString &apiPath = ApiPaths::instance().userHeadImage;
    ApiService::instance()->asyncPostJson(apiPath, QJsonObject{{QStringLiteral("image"), image}}, apiPath,
                                          userHeaders());
}

void MiddlewareWidget::onHeadImageReply(const QByteArray &body)
{
    const ReplyEnvelope envelope = ProgramService::instance()->readReply(body);
    if (envelope.forcesLogout())
        return;
    // On success the window receives the stored picture's path from the reply data, on failure the
    // backend's message, which may be empty.
    if (envelope.succeeded())
        emit headImgFinished(true, envelope.data.toObject().value(QLatin1String("path")).toString());
    else
        emit headImgFinished(false, envelope.msg);
}
