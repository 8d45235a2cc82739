#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// The signed-in account as the backend last described it. Held by value in
// the service core; the window reads it, only the login and the account
// refresh write it.
//
// Times are seconds since the epoch; texts for the user are local time.
struct UserInfo
{
    QString email;
    QString userName;
    QString headImg;
    QString expireText;
    QString money;
    QString banExpireText;
    QString banReason;
    QString profit;
    int id = 0;
    int accountValue = 1;
    int recharge = 0;
    // whole days left of the subscription minus one: less than a day left
    // gives -1, one to two days 0
    int remainingDays = 0;
    int status = 0;
    int grade = 0; // 0 none, 1 VIP, 2 SVIP, 3 SSVIP
    // the session token: 32 hexadecimal characters
    QString token;
    qint64 classExpire = 0; // end of the subscription, 0: none
    bool tourist = false;
    bool bought = true;

    // The token text and its 16 bytes.
    void setToken(const QString &hex);
    // The token's bytes, computed from the text when not known yet.
    QByteArray tokenBytes() const;

    // Fills the fields a login reply carries: the "user_info" object of its
    // payload and the payload's "token".
    void applyLogin(const QJsonObject &userInfo, const QString &tokenText, qint64 now);
    // Fills the fields an account refresh carries.
    void applyRefresh(const QJsonObject &userInfo, qint64 now);

    // Days left for a subscription ending at classExpire.
    static int remainingDaysFor(qint64 classExpire, qint64 now);
    // "class" as a grade: 1, 2 and 3 as they are, anything else 0.
    static int gradeFor(const QJsonValue &value);

private:
    void applyExpiry(qint64 expire, qint64 now, const QString &format);

    mutable QByteArray m_tokenBytes;
};
