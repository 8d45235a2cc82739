#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStringList>

// TLS trust of the client's own connections (backend over https,
// DNS-over-TLS resolvers, node probe, direct channel).

// The PEM files of extra trust anchors: the setting "tls/caBundle", or, while
// that is empty, the files that older settings files name under
// "dnsOverTls/caBundle", "client/caBundle" and "netServices/caBundle" (all of
// them). Empty: no extra anchors.
QStringList caBundleFiles();

// The certificates of those files, read on every call. A file that holds no
// certificate is reported in the log and adds nothing.
QList<QSslCertificate> caBundleCertificates();

// TLS 1.2 or later, the peer's certificate verified against the system store
// (TrustStore::system()) plus the CA bundle's certificates.
QSslConfiguration clientTlsConfiguration();
