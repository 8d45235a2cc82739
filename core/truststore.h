#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <QStringList>

// The trust anchors of every TLS connection that the client and the relay
// open: the system store plus extra CA certificates, never the extra ones in
// its place.
namespace TrustStore {

// The system store. When OpenSSL's variable SSL_CERT_FILE (a PEM bundle) or
// SSL_CERT_DIR (folders of PEM files, separated by ':') is set, it is what
// they name; otherwise it is the system's certificate folders as Qt reads
// them. Read once per process, on first use: the variables must be set
// before the first TLS connection.
QList<QSslCertificate> system();

// The system store followed by the extra certificates, each certificate
// once.
QList<QSslCertificate> withExtra(const QList<QSslCertificate> &extra);

// The certificates, each once, in their order; null ones left out.
QList<QSslCertificate> eachOnce(const QList<QSslCertificate> &certificates);

// Makes the system store plus the extra certificates the trust anchors of
// config. Any explicit list stops Qt from loading the system store itself,
// so the list always starts with the system store. With nothing extra and
// the system's own store (neither variable set), config keeps Qt's loading
// of the store on demand, which costs a handshake less than a full list.
void apply(QSslConfiguration &config, const QList<QSslCertificate> &extra);

// What fromLocations did: files read, PEM certificate blocks parsed.
struct ReadCounts
{
    int filesRead = 0;
    int blocksParsed = 0;
};

// The PEM certificates of a bundle file and of every file in the folders,
// each certificate once. Missing files and folders, and files that hold no
// certificate, add nothing. Each file is read once, by its real path (a
// folder's hash links and its .pem links name the same files, and the
// bundle often lies in the folder as well), and each PEM block is parsed
// once: a file whose blocks were all read already (the bundle holds every
// certificate of the folder) costs no parsing.
QList<QSslCertificate> fromLocations(const QString &bundleFile, const QStringList &folders,
                                     ReadCounts *counts = nullptr);

} // namespace TrustStore
