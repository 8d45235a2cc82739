#pragma once

// Adds the CA bundle named by the setting "netServices/caBundle" to the trust
// anchors of node streams (on top of the system store). Runs once per
// process; later calls do nothing. An unreadable bundle is reported in the
// debug log and leaves the system store alone in charge.
namespace NodeTrust {
void loadFromSettings();
}
