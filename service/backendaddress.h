#pragma once

#include <QString>

// Texts that name the backend: host names as the backend lists them, and the
// addresses that lookups and the picture give.
namespace BackendAddress {

// A host name (letters, digits and hyphens in dot-separated labels) or an
// IP address literal.
bool isValidHost(const QString &host);

// An address found on the network that may be tried as a backend: an IP
// address that is not unspecified, broadcast, multicast or loopback.
bool isUsableAddress(const QString &address);

// "http://address:port", the address in brackets when it is IPv6.
QString candidateUrl(const QString &address, int port);

} // namespace BackendAddress
