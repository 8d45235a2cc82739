#pragma once

#include <cstdint>
#include <cstring>

// A socket address as the bridge passes it around: family, address bytes and
// port, both in network byte order.
struct BridgeAddress {
    enum Family : uint8_t { None = 0, IPv4 = 1, IPv6 = 2 };

    Family family = None;
    uint8_t ip[16] = {};   // IPv4 uses the first 4 bytes
    uint16_t port = 0;     // network byte order

    static BridgeAddress ipv4(const uint8_t addr[4], uint16_t portNetworkOrder)
    {
        BridgeAddress a;
        a.family = IPv4;
        std::memcpy(a.ip, addr, 4);
        a.port = portNetworkOrder;
        return a;
    }
    static BridgeAddress ipv6(const uint8_t addr[16], uint16_t portNetworkOrder)
    {
        BridgeAddress a;
        a.family = IPv6;
        std::memcpy(a.ip, addr, 16);
        a.port = portNetworkOrder;
        return a;
    }
};
