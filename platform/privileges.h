#pragma once

#include <QByteArray>

// Network-administration rights (CAP_NET_ADMIN) of this process: routes,
// addresses and TUN devices need them.
namespace Privileges {

// Whether the process holds CAP_NET_ADMIN in its effective set (root
// normally does; a program given the capability does too).
bool hasNetworkAdmin();

// The same question for the text of /proc/self/status ("CapEff:" line).
bool statusHasNetworkAdmin(const QByteArray &status);

// Lets the programs this process starts (ip, the packet bridge) keep
// CAP_NET_ADMIN: root's children have it anyway; a process that holds the
// capability without being root raises it as an ambient capability. True
// when the children will have it.
bool shareNetworkAdminWithChildren();

} // namespace Privileges
