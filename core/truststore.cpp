#include "core/truststore.h"

#include <QDir>
#include <QFile>
#include <QSet>
#include <QSslConfiguration>

namespace {

void appendNew(QList<QSslCertificate> *list, QSet<QByteArray> *seen, const QList<QSslCertificate> &certificates)
{
    for (const QSslCertificate &c : certificates) {
        if (c.isNull())
            continue;
        const QByteArray der = c.toDer();
        if (seen->contains(der))
            continue;
        seen->insert(der);
        list->append(c);
    }
}

QList<QSslCertificate> pemFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QSslCertificate::fromData(f.readAll(), QSsl::Pem);
}

QList<QSslCertificate> loadSystemStore()
{
    const QString file = qEnvironmentVariable("SSL_CERT_FILE");
    const QString dirs = qEnvironmentVariable("SSL_CERT_DIR");
    if (file.isEmpty() && dirs.isEmpty())
        return QSslConfiguration::systemCaCertificates();
    return TrustStore::fromLocations(file, dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts));
}

struct SystemStore
{
    QList<QSslCertificate> certificates;
    QSet<QByteArray> der;
};

// Reading the store takes a while; it is read once per process.
const SystemStore &systemStore()
{
    static const SystemStore store = [] {
        SystemStore s;
        appendNew(&s.certificates, &s.der, loadSystemStore());
        return s;
    }();
    return store;
}

} // namespace

namespace TrustStore {

QList<QSslCertificate> fromLocations(const QString &bundleFile, const QStringList &folders)
{
    QList<QSslCertificate> out;
    QSet<QByteArray> seen;
    if (!bundleFile.isEmpty())
        appendNew(&out, &seen, pemFile(bundleFile));
    for (const QString &folder : folders) {
        // A hashed folder names its files "<hash>.0"; any file may hold
        // certificates.
        const QDir dir(folder);
        const QStringList names = dir.entryList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QString &name : names)
            appendNew(&out, &seen, pemFile(dir.filePath(name)));
    }
    return out;
}

QList<QSslCertificate> system()
{
    return systemStore().certificates;
}

QList<QSslCertificate> withExtra(const QList<QSslCertificate> &extra)
{
    const SystemStore &store = systemStore();
    QList<QSslCertificate> out = store.certificates;
    QSet<QByteArray> seen = store.der;
    appendNew(&out, &seen, extra);
    return out;
}

} // namespace TrustStore
