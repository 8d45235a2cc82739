#include "net/nodetrust.h"

#include "core/appsettings.h"
#include "core/tlsconfig.h"
#include "socks/nodestream.h"

#include <QMutex>
#include <QMutexLocker>

namespace NodeTrust {

void loadFromSettings()
{
    static QMutex lock;
    static bool loaded = false;
    QMutexLocker locker(&lock);
    if (loaded)
        return;
    loaded = true;
    const QString key = QStringLiteral("netServices/caBundle");
    if (AppSettings::instance().string(key).isEmpty())
        return;
    // The system anchors and the bundle's: once node streams get an explicit
    // list, the system store is no longer loaded on demand.
    NodeStream::addTrustedCaCertificates(clientTlsConfiguration(key).caCertificates());
}

} // namespace NodeTrust
