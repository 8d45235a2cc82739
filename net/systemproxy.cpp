/*
 * Turns option lists into changes to the GNOME desktop proxy, made through DesktopProxy running
 * gsettings. It collects the flags and the URL, then either sets the URL followed by mode auto, or
 * sets mode none.
 */
#include "net/systemproxy.h"

#include "core/appsettings.h"
#include "platform/commandrunner.h"
#include "platform/desktopproxy.h"

#include <QDebug>

int applyProxyOptions(const ProxyOptionList &list)
{
    // A named connection is refused, because only the unnamed LAN connection exists here.
    if (!list.connection.isEmpty()) {
        qWarning().noquote() << "proxy: no connection" << list.connection << "on this system";
        return ProxyPlatformFailure;
    }
    int flags = 0;
    bool hasUrl = false;
    QString url;
    for (const ProxyOptionList::Option &o : list.options) {
        // When an id appears more than once, the last value wins.
        if (o.id == ProxyOption::Flags) {
            flags = o.value.toInt();
        } else if (o.id == ProxyOption::AutoconfigUrl) {
            hasUrl = true;
            url = o.value.toString();
        }
    }
    ProcessRunner runner;
    DesktopProxy desktop(runner, AppSettings::instance().integer(QStringLiteral("systemTools/commandTimeoutMs")));
    if (flags & ProxyOption::AutoProxyUrl) {
        // The URL first, so that "auto" never points at an old one.
        if (hasUrl && !desktop.setAutoconfigUrl(url))
            return ProxyPlatformFailure;
        // Without a URL option, mode auto is set and whatever URL is already stored stays.
        return desktop.setMode(QStringLiteral("auto")) ? ProxyApplied : ProxyPlatformFailure;
    }
    return desktop.setMode(QStringLiteral("none")) ? ProxyApplied : ProxyPlatformFailure;
}

bool clearSystemProxy()
{
    ProxyOptionList list;
    // These flags lack AutoProxyUrl, so applyProxyOptions sets mode none and leaves the stored URL
    // untouched.
    list.options.append({ProxyOption::Flags, int(ProxyOption::Direct | ProxyOption::AutoDetect)});
    return applyProxyOptions(list) == ProxyApplied;
}

bool setAutoConfigUrl(const QString &url)
{
    ProxyOptionList list;
    list.options.append({ProxyOption::Flags, int(ProxyOption::Direct | ProxyOption::AutoProxyUrl)});
    list.options.append({ProxyOption::AutoconfigUrl, url});
    return applyProxyOptions(list) == ProxyApplied;
}
