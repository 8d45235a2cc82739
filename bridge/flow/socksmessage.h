#pragma once

#include "bridge/socket/bridgeaddress.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SOCKS5 wire messages (RFC 1928, RFC 1929) as pure functions.
namespace SocksMessage {

constexpr uint8_t Version = 5;
constexpr uint8_t MethodNone = 0;
constexpr uint8_t MethodPassword = 2;
constexpr uint8_t CommandConnect = 1;
constexpr uint8_t CommandUdpAssociate = 3;
constexpr uint8_t AddressIPv4 = 1;
constexpr uint8_t AddressIPv6 = 4;

// 05, count, methods...; empty when the count is not 1 to 255.
std::vector<uint8_t> greeting(const std::vector<uint8_t> &methods);
// 01, ulen, user, plen, password; empty when a field is not 1 to 255 bytes.
std::vector<uint8_t> passwordRequest(const std::string &user, const std::string &password);
// 05, cmd, 00, atyp, address, port; empty for an address of no family.
std::vector<uint8_t> request(uint8_t command, const BridgeAddress &destination);

// The first 4 bytes of a reply. Gives how many address and port bytes follow
// (6 or 18), or -1 for a bad version, a failure code or an unknown type.
int replyTailLength(const uint8_t head[4]);
// The address and port after the head; type is head[3].
BridgeAddress replyAddress(uint8_t type, const uint8_t *tail);

// SOCKS5 UDP request header (RSV RSV FRAG ATYP ADDR PORT).
constexpr size_t UdpHeaderIPv4 = 10;
constexpr size_t UdpHeaderIPv6 = 22;
// Header length for an address, 0 when it has no family.
size_t udpHeaderLength(const BridgeAddress &address);
// Writes the header; returns its length (0 when the address has no family).
size_t writeUdpHeader(uint8_t *out, const BridgeAddress &address);
// Reads a datagram from the relay: RSV and FRAG ignored, ATYP 1 or 4.
bool parseUdpDatagram(const uint8_t *data, size_t length, BridgeAddress &remote, const uint8_t *&payload,
                      size_t &payloadLength);

} // namespace SocksMessage
