#include "net/nodetrust.h"

#include "net/appsettings.h"
#include "socks/nodestream.h"

#include <QDebug>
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
    QString error;
    if (!NodeStream::addTrustedCaFile(bundle, &error))
        qWarning().noquote() << "node trust:" << error;
}

} // namespace NodeTrust
