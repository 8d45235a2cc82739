#include "net/tlsconfig.h"

#include "net/appsettings.h"

#include <QSslCertificate>
#include <QSslSocket>
#include <QtDebug>

QSslConfiguration clientTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const QString bundle = AppSettings::instance().string(QStringLiteral("client/caBundle"));
    if (!bundle.isEmpty()) {
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(bundle, QSsl::Pem);
        if (extra.isEmpty())
            qWarning().noquote() << "no certificate in the CA bundle" << bundle;
        // An explicit list replaces the on-demand system store, so the system
        // anchors are named as well.
        config.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra);
    }
    return config;
}
