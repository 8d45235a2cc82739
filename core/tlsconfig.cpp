/*
 * Gathers the extra trust anchors of the client's connections and builds their TLS configuration.
 * caBundleFiles decides which files count, caBundleCertificates reads them afresh on each call,
 * and clientTlsConfiguration hands the result to TrustStore::apply on top of the system store.
 * Nothing is cached here, so a changed setting or file shows in the next configuration built.
 */
#include "core/tlsconfig.h"

#include "core/appsettings.h"
#include "core/truststore.h"

#include <QFile>
#include <QSslSocket>
#include <QtDebug>

namespace {

const char kCaBundleKey[] = "tls/caBundle";
// Names of the setting in older settings files, one per kind of connection.
const char *const kOlderCaBundleKeys[] = {"dnsOverTls/caBundle", "client/caBundle", "netServices/caBundle"};

} // namespace

QStringList caBundleFiles()
{
    const AppSettings &settings = AppSettings::instance();
    QStringList files;
    const QString bundle = settings.string(QLatin1String(kCaBundleKey));
    // Once the new key holds a path, the older keys are not read at all.
    if (!bundle.isEmpty()) {
        files << bundle;
    } else {
        for (const char *key : kOlderCaBundleKeys) {
            const QString file = settings.string(QLatin1String(key));
            if (!file.isEmpty() && !files.contains(file))
                files << file;
        }
    }
    const QString environment = qEnvironmentVariable(kCaFileVariable);
    // The environment's file comes last and is skipped when a setting already names the same path
    // text.
    if (!environment.isEmpty() && !files.contains(environment))
        files << environment;
    return files;
}

QList<QSslCertificate> caBundleCertificates()
{
    QList<QSslCertificate> certificates;
    for (const QString &file : caBundleFiles()) {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "CA bundle" << file << "cannot be read:" << f.errorString();
            continue;
        }
        const QList<QSslCertificate> found = QSslCertificate::fromData(f.readAll(), QSsl::Pem);
        if (found.isEmpty())
            qWarning().noquote() << "CA bundle" << file << "holds no certificate";
        // Two files holding the same certificate add it twice here; TrustStore::apply keeps each
        // certificate once.
        certificates += found;
    }
    return certificates;
}

QSslConfiguration clientTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    TrustStore::apply(config, caBundleCertificates());
    return config;
}
