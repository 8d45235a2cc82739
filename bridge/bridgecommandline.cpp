/*
 * Turns tunweave's four positional arguments into a BridgeCommandLine. parse checks the count,
 * reads the interface address and netmask through ipv4Only and the SOCKS server through
 * parseAddressAndPort, and keeps the fourth argument as text. Every host goes through resolve,
 * which asks getaddrinfo for one family only, so names are accepted as well as literals. Ports
 * come back in network byte order.
 */
#include "bridge/bridgecommandline.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

bool resolve(const std::string &host, bool ipv6, BridgeAddress &out)
{
    addrinfo hints{};
    // Only the requested family is asked for, so without brackets a name with only IPv6 addresses
    // fails, and with brackets a name with only IPv4 addresses fails.
    hints.ai_family = ipv6 ? AF_INET6 : AF_INET;
    addrinfo *result = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    bool ok = false;
    // Only the first entry of the list is read; an entry of any other family leaves out untouched
    // and returns false.
    if (ipv6 && result->ai_family == AF_INET6) {
        const auto *sa = reinterpret_cast<const sockaddr_in6 *>(result->ai_addr);
        // The port is left 0 here; parseAddressAndPort sets it after a successful lookup.
        out = BridgeAddress::ipv6(sa->sin6_addr.s6_addr, 0);
        ok = true;
    } else if (!ipv6 && result->ai_family == AF_INET) {
        const auto *sa = reinterpret_cast<const sockaddr_in *>(result->ai_addr);
        out = BridgeAddress::ipv4(reinterpret_cast<const uint8_t *>(&sa->sin_addr.s_addr), 0);
        ok = true;
    }
    freeaddrinfo(result);
    return ok;
}

bool parsePort(const std::string &text, uint16_t &port)
{
    // At most five digits, so the loop cannot overflow; "65536" passes this check and the digit
    // check but is then rejected as above 65535, while "080" gives 80.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    if (value > 65535)
        return false;
    // Stored in network order: 1080 (0x0438) is kept as the bytes 04 38.
    port = htons(uint16_t(value));
    return true;
}

bool ipv4Only(const std::string &text, uint32_t &out)
{
    BridgeAddress a;
    if (!BridgeCommandLine::parseAddress(text, a) || a.family != AddressFamily::IPv4)
        return false;
    std::memcpy(&out, a.bytes, 4);
    return true;
}

} // namespace

bool BridgeCommandLine::parseAddress(const std::string &text, BridgeAddress &out)
{
    if (text.size() > 128)
        return false;
    // "[::1]" loses its brackets and "::1" is resolved as IPv6; anything else is resolved as IPv4
    // only.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        return resolve(text.substr(1, text.size() - 2), true, out);
    return resolve(text, false, out);
}

bool BridgeCommandLine::parseAddressAndPort(const std::string &text, BridgeAddress &out)
{
    if (text.empty() || text.size() > 1000)
        return false;
    std::string host;
    std::string portText;
    bool ipv6 = false;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        // For "[::1]:1080" close is 4 and text[5] is ':', giving host "::1" and port text "1080";
        // "[::1]" alone fails because nothing follows the bracket.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return false;
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
        ipv6 = true;
    } else {
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return false;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (host.size() >= 128)
        return false;
    uint16_t port = 0;
    // The port is checked before the lookup, so a bad port never causes a name query.
    if (!parsePort(portText, port) || !resolve(host, ipv6, out))
        return false;
    out.port = port;
    return true;
}

bool BridgeCommandLine::parse(int argc, const char *const *argv, BridgeCommandLine &out, std::string &error)
{
    // argc counts the program name, so exactly four arguments are required.
    if (argc - 1 != 4) {
        error = "expected 4 arguments: interface-address netmask socks-host:port tun-spec";
        return false;
    }
    if (!ipv4Only(argv[1], out.interfaceAddress)) {
        error = std::string("interface address is not an IPv4 address: ") + argv[1];
        return false;
    }
    if (!ipv4Only(argv[2], out.interfaceNetmask)) {
        error = std::string("interface netmask is not an IPv4 address: ") + argv[2];
        return false;
    }
    if (!parseAddressAndPort(argv[3], out.socksServer)) {
        error = std::string("SOCKS server is not host:port or [host]:port: ") + argv[3];
        return false;
    }
    // The TUN description is not checked here; it is parsed when the device is opened.
    out.tapSpec = argv[4];
    return true;
}
