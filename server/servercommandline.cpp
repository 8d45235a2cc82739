/*
 * Reads the relay's positional arguments into a ServerCommandLine: parse() only converts the
 * texts, and problem() then judges the converted values, so a caller runs them in that order.
 */
#include "server/servercommandline.h"

#include "socks/hextobytes.h"
#include "socks/streampreamble.h"

ServerCommandLine ServerCommandLine::parse(const QStringList &arguments)
{
    ServerCommandLine c;
    // Fewer than seven entries (the program path plus six values) leave complete false and every
    // field at its default.
    if (arguments.size() < kArgumentCount + 1)
        return c;
    c.complete = true;
    // A text that is not a number becomes 0, so a bad port surfaces as 0 in problem().
    c.accountValue = arguments.at(1).toInt(nullptr, 10);
    c.userId = arguments.at(2).toInt(nullptr, 10);
    c.tokenText = arguments.at(3);
    c.token = hexToBytes(c.tokenText);
    c.nodeAddress = QHostAddress(arguments.at(4));
    c.nodePort = quint16(arguments.at(5).toInt(nullptr, 10));
    c.listenPort = quint16(arguments.at(6).toInt(nullptr, 10));
    return c;
}

QString ServerCommandLine::problem() const
{
    // An incomplete list yields an empty string here too, so complete must be checked on its own.
    if (!complete)
        return QString();
    if (!isHexOfLength(tokenText, StreamPreamble::kTokenSize))
        return QStringLiteral("the token must be %1 hexadecimal characters")
            .arg(2 * StreamPreamble::kTokenSize);
    if (nodeAddress.isNull())
        return QStringLiteral("the node address must be a numeric IPv4 or IPv6 address");
    if (nodePort == 0)
        return QStringLiteral("the node port must not be 0");
    if (listenPort == 0)
        return QStringLiteral("the listen port must not be 0");
    return QString();
}
