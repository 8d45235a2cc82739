#pragma once

#include "bridge/socket/bridgeaddress.h"

#include <string>

// The four positional arguments of tunweave:
//   1 interface address  2 interface netmask  3 SOCKS server host:port
//   4 TUN device description (component:name:address:network:netmask)
struct BridgeCommandLine {
    uint32_t interfaceAddress = 0;   // network byte order
    uint32_t interfaceNetmask = 0;
    BridgeAddress socksServer;
    std::string tapSpec;

    // Parses argv (argv[0] is the program). On failure returns false and
    // sets error to a one-line reason.
    static bool parse(int argc, const char *const *argv, BridgeCommandLine &out, std::string &error);

    // "1.2.3.4" or a name resolves as IPv4; "[...]" as IPv6.
    static bool parseAddress(const std::string &text, BridgeAddress &out);
    // "host:port" (IPv4) or "[host]:port" (IPv6).
    static bool parseAddressAndPort(const std::string &text, BridgeAddress &out);
};
