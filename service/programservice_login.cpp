#include "service/programservice.h"

#include "core/apipaths.h"
#include "core/appconstants.h"
#include "core/appsettings.h"
#include "net/apiservice.h"
#include "socks/hextobytes.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

constexpr int kNodeRefreshMs = 300000;

int intervalMs(const char *key, int fallback)
{
    bool ok = false;
    const int ms = AppSettings::instance().integer(QString::fromLatin1(key), &ok);
    return ok && ms > 0 ? ms : fallback;
}

// "errorCode": null is no envelope of the backend.
bool hasNullCode(const QByteArray &res)
{
    return QJsonDocument::fromJson(res).object().value(QLatin1String("errorCode")).isNull();
}

} // namespace

QMap<QString, QString> ProgramService::userRequestHeaders() const
{
    return {{QStringLiteral("device-type"), AppConstants::deviceType}, {QStringLiteral("token"), m_userInfo.token}};
}

void ProgramService::requestLogin(const QString &path, const QString &email, const QString &password,
                                  const QString &inviteCode)
{
    m_loginPath = path;
    m_loginEmail = email;
    m_loginPassword = password;
    m_loginInvite = inviteCode;
    bool noNodes = false;
    {
        QMutexLocker lock(&m_modelLock);
        noNodes = m_countries.isEmpty();
    }
    if (noNodes) {
        qDebug() << "loaddb";
        // the backend in use stays, whatever address the file holds
        const QString url = baseUrl();
        const QString ip = m_baseIp;
        loadNodeDatabase();
        if (!url.isEmpty())
            setBackend(ip, url);
    }
    ApiService::instance()->loginRequest(path, email, password, inviteCode);
}

void ProgramService::onLogin(QByteArray res)
{
    loginConfig(res);
}

void ProgramService::loginConfig(const QByteArray &res)
{
    const bool isLogin = m_loginPath == ApiPaths::instance().login;
    if (res.isEmpty()) {
        // No answer at all: the backend may have moved. The window hears of
        // the failure first; one discovery pass follows.
        emit loginFinished(isLogin, false, QString());
        QMetaObject::invokeMethod(this, &ProgramService::onCheckUpdate, Qt::QueuedConnection);
        return;
    }
    auto fail = [this, isLogin](const QString &msg) { emit loginFinished(isLogin, false, msg); };

    // A login is not a signed-in request: codes 1001 and 1002 are refusals
    // like any other here.
    const ReplyEnvelope envelope = ReplyEnvelope::read(res, m_directMode);
    if (!envelope.readable || hasNullCode(res))
        return fail(QString());
    if (envelope.errorCode != 0)
        return fail(envelope.msg);
    const QJsonObject data = envelope.data.toObject();
    const QJsonObject info = data.value(QLatin1String("user_info")).toObject();
    if (data.isEmpty() || info.isEmpty())
        return fail(QString());
    const QString token = data.value(QLatin1String("token")).toString();
    // The token opens every stream to a node and is part of the relay's
    // command line: anything but 32 hexadecimal characters is no session.
    if (!isHexOfLength(token, 16)) {
        qWarning() << "login: the reply carries no usable token";
        return fail(QString());
    }

    m_userInfo.accountValue = m_accountValue;
    m_userInfo.applyLogin(info, token, QDateTime::currentSecsSinceEpoch());
    qDebug() << "userinfo:: id" << m_userInfo.id << "recharge" << m_userInfo.recharge;
    QString msg = data.value(QLatin1String("msg")).toString();
    setSessionIdentity(m_userInfo.id, m_userInfo.token);
    armForcedLogout();
    ++m_sessionGeneration;

    // The account offered at the next start, with the password that worked.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto saved = std::find_if(m_localUsers.begin(), m_localUsers.end(),
                              [this](const LocalUser &u) { return u.email == m_loginEmail; });
    if (saved == m_localUsers.end()) {
        LocalUser user;
        user.email = m_loginEmail;
        m_localUsers.append(user);
        saved = m_localUsers.end() - 1;
    }
    saved->autoLogin = true;
    saved->rem = true;
    saved->lastLogin = now;
    saved->pwd = m_loginPassword;
    saveLocalUsers();

    qDebug().noquote() << "login-msg:" << msg;
    onTimeToUpdateNode();
    if (isLogin) {
        emit loginFinished(true, true, msg);
    } else {
        if (msg.isEmpty())
            msg = tr("注册成功");
        emit loginFinished(false, true, msg);
    }
    m_nodeTimer.start(intervalMs("client/nodeRefreshMs", kNodeRefreshMs));
    m_updateTimer.start(intervalMs("discovery/intervalMs", 1800000));
    m_userInfoTimer.start(intervalMs("client/userInfoRefreshMs", 180000));
    m_bootPending = false;
}

// Every tick refreshes the account: a purchase, a ban or an ended
// subscription shows without signing in again.
void ProgramService::onUpdateUserInfo()
{
    const quint64 session = m_sessionGeneration;
    const QByteArray reply =
        ApiService::instance()->post(ApiPaths::instance().userGetUserInfo, QByteArray(), userRequestHeaders());
    // signed out (or in as someone else) while the request was under way
    if (session != m_sessionGeneration)
        return;
    userInfoConfig(reply);
}

void ProgramService::onUserGetUserInfo(QByteArray res)
{
    userInfoConfig(res);
}

void ProgramService::userInfoConfig(QByteArray res)
{
    if (hasNullCode(res))
        return;
    const ReplyEnvelope envelope = readReply(res);
    if (!envelope.succeeded())
        return;
    const QJsonObject info = envelope.data.toObject().value(QLatin1String("user_info")).toObject();
    if (info.isEmpty())
        return;
    m_userInfo.accountValue = m_accountValue;
    m_userInfo.applyRefresh(info, QDateTime::currentSecsSinceEpoch());
}

void ProgramService::logout()
{
    qDebug() << "logout";
    clearModel();
    m_freeStopTime = 0;
    m_nodeTimer.stop();
    m_nodeTimer2.stop();
    m_recommendRetryTimer.stop();
    m_recommendRetries = 0;
    m_userInfoTimer.stop();
    m_updateTimer.stop();
    ++m_sessionGeneration;
    // The session's token goes with it: nothing sent from now on carries it.
    m_userInfo.setToken(AppSettings::instance().string(QStringLiteral("client/signedOutToken")));
    setSessionIdentity(0, QString());
}
