#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

// TLS trust of the client's own connections (backend over https,
// DNS-over-TLS resolvers, node probe, direct channel) and of the relay that
// the client starts, which gets the same extra trust anchors in one file.

// The environment variable that names the relay's one file of extra trust
// anchors. In the client's own environment it names one more bundle file.
inline constexpr char kCaFileVariable[] = "VEXALO_CA_FILE";

// The PEM files of extra trust anchors: the setting "tls/caBundle", or, while
// that is empty, the files that older settings files name under
// "dnsOverTls/caBundle", "client/caBundle" and "netServices/caBundle" (all of
// them); then the file that VEXALO_CA_FILE names in this process's
// environment. Each file once. Empty: no extra anchors.
QStringList caBundleFiles();

// The certificates of those files, read on every call. A file that cannot be
// read or holds no certificate is reported in the log and adds nothing.
QList<QSslCertificate> caBundleCertificates();

// TLS 1.2 or later, the peer's certificate verified against the system store
// (TrustStore::system()) plus the CA bundle's certificates.
QSslConfiguration clientTlsConfiguration();
