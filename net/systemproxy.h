#pragma once

#include <QString>
#include <QVariant>
#include <QVector>

// Per-connection proxy options, as the client hands them to the system.
namespace ProxyOption {
enum Id {
    Flags = 1,          // value: a combination of the Type bits
    AutoconfigUrl = 4,  // value: the PAC URL
};
enum Type {
    Direct = 1,
    Proxy = 2,
    AutoProxyUrl = 4,
    AutoDetect = 8,
};
} // namespace ProxyOption

struct ProxyOptionList
{
    struct Option
    {
        int id;
        QVariant value;
    };
    // The connection the options are for; empty for the LAN connection, the
    // only one this platform has.
    QString connection;
    QVector<Option> options;
};

// Results of applyProxyOptions.
enum ProxyApplyResult {
    ProxyApplied = 0,
    ProxyPlatformFailure = 3,  // the desktop's proxy settings could not be changed
    ProxyOutOfMemory = 4,      // kept for callers; this platform never reports it
};

// The desktop's proxy (GNOME's proxy settings): automatic configuration from
// a URL turns mode "auto" on; anything else turns the proxy off (mode
// "none") and leaves the stored URL in place.
// Both return whether the desktop took the change (callers may ignore it).
int applyProxyOptions(const ProxyOptionList &list);
bool clearSystemProxy();
bool setAutoConfigUrl(const QString &url);
