#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

// The envelope of every backend reply: {"errorCode": n, "msg": text,
// "data": payload}. Missing keys read as 0, "" and an undefined payload. A
// body that is empty or not a JSON object is unreadable: it carries code 0
// like an empty object, but it is never a success.
struct ReplyEnvelope
{
    bool readable = false;
    int errorCode = 0;
    QString msg;
    QJsonValue data = QJsonValue(QJsonValue::Undefined);

    // In direct mode the envelope is the "data" object of the channel frame.
    static ReplyEnvelope read(const QByteArray &body, bool directMode);

    // Codes that end the session at once.
    static bool isForcedLogoutCode(int code) { return code == 1001 || code == 1002; }

    bool succeeded() const { return readable && errorCode == 0; }
    bool forcesLogout() const { return isForcedLogoutCode(errorCode); }
};
