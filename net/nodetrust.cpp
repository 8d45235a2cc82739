/*
 * Adds the CA bundle's certificates to the trust anchors of node streams once per process, guarded
 * by a static flag under a static mutex.
 */
#include "net/nodetrust.h"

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
    // The flag is set before the bundle is read, so a bundle that is empty or unreadable is not
    // tried again on a later call.
    loaded = true;
    const QList<QSslCertificate> bundle = caBundleCertificates();
    if (!bundle.isEmpty())
        NodeStream::addTrustedCaCertificates(bundle);
}

} // namespace NodeTrust
