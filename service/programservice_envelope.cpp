#include "service/programservice.h"

ReplyEnvelope ProgramService::readReply(const QByteArray &res)
{
    return readReplyAs(res, m_directMode);
}

ReplyEnvelope ProgramService::readReplyAs(const QByteArray &res, bool directMode)
{
    const ReplyEnvelope envelope = ReplyEnvelope::read(res, directMode);
    // Several replies of one ended session may carry the code at once; the
    // user is signed out once.
    if (envelope.forcesLogout() && m_forcedLogoutAnnounced.testAndSetOrdered(0, 1))
        emit forceLogout(QVariant(envelope.msg));
    return envelope;
}

QJsonValue ProgramService::parseResponseData(const QByteArray &res)
{
    const ReplyEnvelope envelope = readReply(res);
    if (envelope.errorCode != 0)
        return QJsonValue(QJsonValue::Null);
    return envelope.data;
}

void ProgramService::armForcedLogout()
{
    m_forcedLogoutAnnounced.storeRelease(0);
}
