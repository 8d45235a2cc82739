#include "net/nodetrust.h"

#include "net/appsettings.h"
#include "socks/nodestream.h"

#include <QDebug>
#include <QSslCertificate>
#include <QSslConfiguration>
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
    const QString bundle = AppSettings::instance().string(QStringLiteral("netServices/caBundle"));
    if (bundle.isEmpty())
        return;
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
    if (extra.isEmpty()) {
        qWarning().noquote() << "node trust: no certificate in the CA bundle" << bundle;
        return;
    }
    // An explicit list of anchors ends the on-demand loading of the system
    // store, so the system's anchors are named as well.
    NodeStream::addTrustedCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
}

} // namespace NodeTrust
