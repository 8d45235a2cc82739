/*
 * Trims the address, refuses and logs anything isBrowsableUrl rejects, and hands the rest, parsed
 * in strict mode, to the desktop.
 */
#include "ui/externalurl.h"

#include "core/richtext.h"

#include <QDebug>
#include <QDesktopServices>
#include <QUrl>

bool openExternalUrl(const QString &url)
{
    const QString text = url.trimmed();
    if (!isBrowsableUrl(text)) {
        // Only the first 200 characters of the refused text reach the log.
        qWarning().noquote() << "not opened in the browser (only http and https addresses are):" << text.left(200);
        return false;
    }
    return QDesktopServices::openUrl(QUrl(text, QUrl::StrictMode));
}
