/*
 * Implements the IP and socket address value types. The factories copy 4 or 16 raw bytes and keep
 * the port in network byte order. Comparisons look only at the bytes that the family uses.
 * toSockaddr and fromSockaddr convert to and from the system sockaddr structures without
 * reordering any bytes, so an address read from a socket can be handed back to sendmsg or connect
 * unchanged.
 */
#include "bridge/socket/bridgeaddress.h"

#include <cstring>
#include <netinet/in.h>

namespace {

// Gives the number of meaningful bytes for a family. None gives 0, so two None addresses compare
// equal whatever their bytes hold.
size_t addressSize(AddressFamily family)
{
    switch (family) {
    case AddressFamily::IPv4:
        return 4;
    case AddressFamily::IPv6:
        return 16;
    case AddressFamily::None:
        break;
    }
    return 0;
}

} // namespace

BridgeIpAddress BridgeIpAddress::ipv4(const uint8_t bytes[4])
{
    BridgeIpAddress a;
    a.family = AddressFamily::IPv4;
    std::memcpy(a.bytes, bytes, 4);
    return a;
}

BridgeIpAddress BridgeIpAddress::ipv6(const uint8_t bytes[16])
{
    BridgeIpAddress a;
    a.family = AddressFamily::IPv6;
    std::memcpy(a.bytes, bytes, 16);
    return a;
}

bool BridgeIpAddress::operator==(const BridgeIpAddress &other) const
{
    // Families must match first, and memcmp then covers only the family's bytes, for example 4 for
    // IPv4, so bytes past the address never affect equality.
    return family == other.family && std::memcmp(bytes, other.bytes, addressSize(family)) == 0;
}

BridgeAddress BridgeAddress::ipv4(const uint8_t bytes[4], uint16_t portNetworkOrder)
{
    BridgeAddress a;
    a.family = AddressFamily::IPv4;
    std::memcpy(a.bytes, bytes, 4);
    a.port = portNetworkOrder;
    return a;
}

BridgeAddress BridgeAddress::ipv6(const uint8_t bytes[16], uint16_t portNetworkOrder)
{
    BridgeAddress a;
    a.family = AddressFamily::IPv6;
    std::memcpy(a.bytes, bytes, 16);
    a.port = portNetworkOrder;
    return a;
}

BridgeAddress BridgeAddress::any(AddressFamily family)
{
    BridgeAddress a;
    a.family = family;
    return a;
}

BridgeIpAddress BridgeAddress::ip() const
{
    BridgeIpAddress a;
    a.family = family;
    // All 16 bytes are copied whatever the family; equality on the result still reads only the
    // family's prefix.
    std::memcpy(a.bytes, bytes, sizeof(bytes));
    return a;
}

uint16_t BridgeAddress::hostPort() const
{
    // Converts to host order; for example, stored bytes 0x1F 0x90 give 8080.
    return ntohs(port);
}

bool BridgeAddress::operator==(const BridgeAddress &other) const
{
    // Ports are compared only for IPv4 and IPv6, so two None addresses are equal whatever their
    // ports hold.
    return ip() == other.ip() && (family == AddressFamily::None || port == other.port);
}

socklen_t BridgeAddress::toSockaddr(sockaddr_storage &out) const
{
    // Zeroing first leaves the unused padding and the IPv6 flow info at 0.
    std::memset(&out, 0, sizeof(out));
    if (family == AddressFamily::IPv4) {
        auto *in = reinterpret_cast<sockaddr_in *>(&out);
        in->sin_family = AF_INET;
        in->sin_port = port;
        std::memcpy(&in->sin_addr, bytes, 4);
        return sizeof(sockaddr_in);
    }
    if (family == AddressFamily::IPv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        std::memcpy(&in6->sin6_addr, bytes, 16);
        in6->sin6_scope_id = 0;
        return sizeof(sockaddr_in6);
    }
    return 0;
}

bool BridgeAddress::fromSockaddr(const sockaddr *in, socklen_t length, BridgeAddress &out)
{
    // out is reset before any check, so on a false return it holds family None.
    out = BridgeAddress();
    if (!in)
        return false;
    // The length check rejects a sockaddr reported shorter than its family's structure.
    if (in->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(in);
        out = ipv4(reinterpret_cast<const uint8_t *>(&a->sin_addr), a->sin_port);
        return true;
    }
    if (in->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(in);
        out = ipv6(reinterpret_cast<const uint8_t *>(&a->sin6_addr), a->sin6_port);
        return true;
    }
    return false;
}
