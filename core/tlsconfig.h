#pragma once

#include <QSslConfiguration>
#include <QString>

// TLS settings of the client's own connections: TLS 1.2 or later, the peer's
// certificate verified against the system store plus the extra trust anchors
// of a PEM file that the named setting gives (empty: none).
QSslConfiguration clientTlsConfiguration(const QString &caBundleSetting);
