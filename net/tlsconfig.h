#pragma once

#include <QSslConfiguration>

// TLS settings of the client's own connections: TLS 1.2 or later, the peer's
// certificate verified against the system store plus the extra trust anchors
// of the setting client/caBundle (a PEM file; empty: none).
QSslConfiguration clientTlsConfiguration();
