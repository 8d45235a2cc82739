#pragma once

// Adds the client's CA bundle (caBundleCertificates(), the setting
// "tls/caBundle") to the trust anchors of node streams, on top of the system
// store. Runs once per process; later calls do nothing. An unreadable bundle
// is reported in the log and leaves the system store alone in charge.
namespace NodeTrust {
void loadFromSettings();
}
