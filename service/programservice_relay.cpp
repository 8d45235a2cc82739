/*
 * Keeps the session's user id and token, passes them to the SOCKS server at once, and hands them
 * out with the account value as a node identity.
 */
#include "service/programservice.h"

#include "socks/hextobytes.h"

void ProgramService::setSessionIdentity(int userId, const QString &tokenText)
{
    m_sessionUserId = userId;
    m_sessionTokenText = tokenText;
    m_sessionTokenBytes = hexToBytes(tokenText);
    m_socksServer.setAuth(m_accountValue, userId, tokenText);
}

NodeIdentity ProgramService::nodeIdentity() const
{
    NodeIdentity identity;
    identity.userId = m_sessionUserId;
    identity.accountValue = m_accountValue;
    identity.token = m_sessionTokenBytes;
    return identity;
}
