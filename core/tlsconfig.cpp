#include "core/tlsconfig.h"

#include "core/appsettings.h"

#include <QSslCertificate>
#include <QSslSocket>
#include <QtDebug>

QSslConfiguration clientTlsConfiguration(const QString &caBundleSetting)
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Reading the system store takes a while; it is read once per process.
    static const QList<QSslCertificate> systemStore = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> cas = systemStore;
    const QString bundle = AppSettings::instance().string(caBundleSetting);
    if (!bundle.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
        if (extra.isEmpty())
            qWarning().noquote() << "CA bundle" << bundle << "holds no certificate";
        cas += extra;
    }
    config.setCaCertificates(cas);
    return config;
}
