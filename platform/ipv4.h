#pragma once

#include <QString>
#include <QtGlobal>

// IPv4 addresses as host-order numbers, the form in which the platform layer
// takes them: whatever reaches a command was a number first.
namespace Ipv4 {
// Dotted decimal text of an address.
QString text(quint32 address);
// Strict dotted-quad parser: four decimal fields 0..255, nothing else.
bool parse(const QString &text, quint32 *address);
// Prefix length of a contiguous netmask, -1 for a mask with holes.
int prefixLength(quint32 mask);
quint32 mask(int prefixLength);
// Whether `address` lies in `network`/`prefixLength`.
bool contains(quint32 network, int prefixLength, quint32 address);
} // namespace Ipv4
