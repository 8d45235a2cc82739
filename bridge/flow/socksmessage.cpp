/*
 * Builds and parses SOCKS5 wire messages as byte vectors. Each builder returns an empty vector
 * when its input cannot be encoded, which SocksClient treats as failure. Address and port bytes
 * are copied as BridgeAddress holds them, in network order.
 */
#include "bridge/flow/socksmessage.h"

#include <cstring>

namespace SocksMessage {

std::vector<uint8_t> greeting(const std::vector<uint8_t> &methods)
{
    // The count goes in one byte, so 1 to 255 methods.
    if (methods.empty() || methods.size() > 255)
        return {};
    std::vector<uint8_t> out{Version, uint8_t(methods.size())};
    out.insert(out.end(), methods.begin(), methods.end());
    return out;
}

std::vector<uint8_t> passwordRequest(const std::string &user, const std::string &password)
{
    // RFC 1929 gives each field a one-byte length, and both must be non-empty.
    if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255)
        return {};
    std::vector<uint8_t> out{1, uint8_t(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(uint8_t(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

std::vector<uint8_t> request(uint8_t command, const BridgeAddress &destination)
{
    // Version, command and a reserved zero, then the address type.
    std::vector<uint8_t> out{Version, command, 0};
    if (destination.family == AddressFamily::IPv4) {
        out.push_back(AddressIPv4);
        out.insert(out.end(), destination.bytes, destination.bytes + 4);
    } else if (destination.family == AddressFamily::IPv6) {
        out.push_back(AddressIPv6);
        out.insert(out.end(), destination.bytes, destination.bytes + 16);
    } else {
        return {};
    }
    // The port's two bytes are copied in memory order, already network order.
    const auto *port = reinterpret_cast<const uint8_t *>(&destination.port);
    out.push_back(port[0]);
    out.push_back(port[1]);
    return out;
}

int replyTailLength(const uint8_t head[4])
{
    // A reply code other than 0 fails; a domain-name type is rejected below.
    if (head[0] != Version || head[1] != 0)
        return -1;
    // Four address bytes and two port bytes; for IPv6, 16 and 2 give 18.
    if (head[3] == AddressIPv4)
        return 6;
    if (head[3] == AddressIPv6)
        return 18;
    return -1;
}

BridgeAddress replyAddress(uint8_t type, const uint8_t *tail)
{
    BridgeAddress a;
    if (type == AddressIPv4) {
        a = BridgeAddress::ipv4(tail, 0);
        std::memcpy(&a.port, tail + 4, 2);
    } else if (type == AddressIPv6) {
        a = BridgeAddress::ipv6(tail, 0);
        std::memcpy(&a.port, tail + 16, 2);
    }
    return a;
}

size_t udpHeaderLength(const BridgeAddress &address)
{
    switch (address.family) {
    case AddressFamily::IPv4: return UdpHeaderIPv4;
    case AddressFamily::IPv6: return UdpHeaderIPv6;
    default: return 0;
    }
}

size_t writeUdpHeader(uint8_t *out, const BridgeAddress &address)
{
    const size_t length = udpHeaderLength(address);
    if (length == 0)
        return 0;
    // The six bytes that are not address are three zeros, the type and two of port.
    const size_t addressLength = length - 6;
    out[0] = 0;
    out[1] = 0;
    out[2] = 0;
    out[3] = address.family == AddressFamily::IPv4 ? AddressIPv4 : AddressIPv6;
    std::memcpy(out + 4, address.bytes, addressLength);
    std::memcpy(out + 4 + addressLength, &address.port, 2);
    return length;
}

bool parseUdpDatagram(const uint8_t *data, size_t length, BridgeAddress &remote, const uint8_t *&payload,
                      size_t &payloadLength)
{
    if (length < 4)
        return false;
    size_t addressLength = 0;
    if (data[3] == AddressIPv4)
        addressLength = 4;
    else if (data[3] == AddressIPv6)
        addressLength = 16;
    else
        return false;
    // length is at least 4 here, so the subtraction cannot wrap; an IPv4 datagram of 10 bytes
    // gives an empty payload and one of 9 fails.
    if (length - 4 < addressLength + 2)
        return false;
    remote = replyAddress(data[3], data + 4);
    payload = data + 4 + addressLength + 2;
    payloadLength = length - 4 - addressLength - 2;
    return true;
}

} // namespace SocksMessage
