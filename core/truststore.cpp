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

// Where the system store lies, fixed at first use.
struct Locations
{
    QString file;
    QStringList folders;
    bool fromEnvironment = false;
};

const Locations &locations()
{
    static const Locations l = [] {
        Locations out;
        out.file = qEnvironmentVariable("SSL_CERT_FILE");
        out.folders = qEnvironmentVariable("SSL_CERT_DIR").split(QLatin1Char(':'), Qt::SkipEmptyParts);
        out.fromEnvironment = !out.file.isEmpty() || !out.folders.isEmpty();
        return out;
    }();
    return l;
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
        const Locations &l = locations();
        SystemStore s;
        appendNew(&s.certificates, &s.der,
                  l.fromEnvironment ? TrustStore::fromLocations(l.file, l.folders)
                                    : QSslConfiguration::systemCaCertificates());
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

QList<QSslCertificate> eachOnce(const QList<QSslCertificate> &certificates)
{
    QList<QSslCertificate> out;
    QSet<QByteArray> seen;
    appendNew(&out, &seen, certificates);
    return out;
}

void apply(QSslConfiguration &config, const QList<QSslCertificate> &extra)
{
    if (extra.isEmpty() && !locations().fromEnvironment)
        return;
    config.setCaCertificates(withExtra(extra));
}

} // namespace TrustStore
