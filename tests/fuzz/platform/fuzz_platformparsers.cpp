// Fuzz entry for the parsers of system tool output in the platform layer.
// The first byte picks the parser; the rest is its input.
#include "platform/desktopproxy.h"
#include "platform/dnssettings.h"
#include "platform/iproute.h"
#include "platform/tcpporttable.h"

#include <QByteArray>
#include <QStringList>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), int(size - 1));
    switch (data[0] % 5) {
    case 0: {
        QVector<RouteEntry> routes;
        IpRoute::parseRoutes(input, &routes);
        break;
    }
    case 1: {
        QVector<InterfaceAddress> addresses;
        IpRoute::parseAddresses(input, &addresses);
        break;
    }
    case 2: {
        QList<quint16> ports;
        TcpPortTable::parse(input, &ports);
        break;
    }
    case 3: {
        // Adding our block and taking it away again gives the same text as
        // never having added it, whatever the file held.
        const QString name = QStringLiteral("ZRTAP");
        const QByteArray plain = DnsSettings::withServers(input, name, {});
        const QByteArray added = DnsSettings::withServers(input, name, {QStringLiteral("192.0.2.1")});
        if (DnsSettings::serversIn(added, name) != QStringList{QStringLiteral("192.0.2.1")})
            std::abort();
        if (DnsSettings::withServers(added, name, {}) != plain)
            std::abort();
        break;
    }
    case 4: {
        QString text;
        DesktopProxy::unquote(input, &text);
        const QString original = QString::fromUtf8(input);
        QString back;
        if (!DesktopProxy::unquote(DesktopProxy::quote(original).toUtf8(), &back) || back != original)
            std::abort();
        break;
    }
    }
    return 0;
}
