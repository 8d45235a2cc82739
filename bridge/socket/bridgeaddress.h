#pragma once

#include <cstdint>
#include <sys/socket.h>

enum class AddressFamily : uint8_t { None, IPv4, IPv6 };

// An IP address: 4 or 16 bytes in network byte order.
struct BridgeIpAddress {
    AddressFamily family = AddressFamily::None;
    uint8_t bytes[16] = {};

    static BridgeIpAddress ipv4(const uint8_t bytes[4]);
    static BridgeIpAddress ipv6(const uint8_t bytes[16]);
    bool operator==(const BridgeIpAddress &other) const;
    bool operator!=(const BridgeIpAddress &other) const { return !(*this == other); }
};

// A socket address: IP address plus a port in network byte order. The
// conversions to and from sockaddr keep the bytes as they are; an IPv6 scope
// id is always 0.
struct BridgeAddress {
    AddressFamily family = AddressFamily::None;
    uint8_t bytes[16] = {};
    uint16_t port = 0;     // network byte order

    static BridgeAddress ipv4(const uint8_t bytes[4], uint16_t portNetworkOrder);
    static BridgeAddress ipv6(const uint8_t bytes[16], uint16_t portNetworkOrder);
    // The unspecified address of a family with port 0.
    static BridgeAddress any(AddressFamily family);

    BridgeIpAddress ip() const;
    uint16_t hostPort() const;
    bool operator==(const BridgeAddress &other) const;
    bool operator!=(const BridgeAddress &other) const { return !(*this == other); }

    // Returns the length of the filled sockaddr, 0 for family None.
    socklen_t toSockaddr(sockaddr_storage &out) const;
    static bool fromSockaddr(const sockaddr *in, socklen_t length, BridgeAddress &out);
};
