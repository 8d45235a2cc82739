#pragma once

// Adds the client's CA bundles (caBundleCertificates(): the setting
// "tls/caBundle" or its older names, and VEXALO_CA_FILE) to the trust
// anchors of node streams, on top of the system store; the relay that the
// client starts gets the same ones. Runs once per process; later calls do
// nothing. An unreadable bundle is reported in the log and adds nothing.
namespace NodeTrust {
void loadFromSettings();
}
