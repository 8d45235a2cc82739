#include "core/truststore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// The base64 text of each PEM certificate block of data, white space left
// out: the same certificate written by another tool, or with other line
// ends, gives the same text.
QList<QByteArray> pemCertificateBlocks(const QByteArray &data)
{
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    QList<QByteArray> blocks;
    int from = 0;
    for (;;) {
        const int first = data.indexOf(begin, from);
        if (first < 0)
            break;
        const int bodyStart = first + begin.size();
        const int bodyEnd = data.indexOf(end, bodyStart);
        if (bodyEnd < 0)
            break;
        QByteArray body;
        body.reserve(bodyEnd - bodyStart);
        for (int i = bodyStart; i < bodyEnd; ++i) {
            const char c = data.at(i);
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n')
                body += c;
        }
        blocks.append(body);
        from = bodyEnd + end.size();
    }
    return blocks;
}

// Reads certificate files into one list, each file once by its real path
// and each PEM block parsed once.
class StoreReader
{
public:
    explicit StoreReader(TrustStore::ReadCounts *counts) : m_counts(counts) {}

    void readFile(const QFileInfo &file)
    {
        const QString path = file.canonicalFilePath();
        if (path.isEmpty() || m_files.contains(path))
            return;
        m_files.insert(path);
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return;
        const QByteArray data = f.readAll();
        if (m_counts)
            ++m_counts->filesRead;
        for (const QByteArray &block : pemCertificateBlocks(data)) {
            // The same text parses to the same certificate, or again to
            // none.
            if (m_blocks.contains(block))
                continue;
            m_blocks.insert(block);
            if (m_counts)
                ++m_counts->blocksParsed;
            appendNew(&m_certificates, &m_der, {QSslCertificate(QByteArray::fromBase64(block), QSsl::Der)});
        }
    }

    QList<QSslCertificate> certificates() const { return m_certificates; }

private:
    TrustStore::ReadCounts *m_counts;
    QSet<QString> m_files;
    QSet<QByteArray> m_blocks;
    QList<QSslCertificate> m_certificates;
    QSet<QByteArray> m_der;
};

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

QList<QSslCertificate> fromLocations(const QString &bundleFile, const QStringList &folders, ReadCounts *counts)
{
    StoreReader reader(counts);
    if (!bundleFile.isEmpty())
        reader.readFile(QFileInfo(bundleFile));
    for (const QString &folder : folders) {
        // A hashed folder names its files (links, mostly) "<hash>.0"; any
        // file may hold certificates.
        const QDir dir(folder);
        const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries)
            reader.readFile(entry);
    }
    return reader.certificates();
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
