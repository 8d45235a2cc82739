#pragma once

#include "bridge/socket/bridgeaddress.h"

#include <cstddef>
#include <cstdint>

// IPv4/UDP datagrams as they cross the TUN device.
namespace UdpPacket {

constexpr size_t HeadersLength = 28; // 20-byte IPv4 header + 8-byte UDP header
constexpr size_t MaxPayload = 65507;

struct View {
    BridgeAddress source;
    BridgeAddress destination;
    const uint8_t *payload = nullptr;
    size_t payloadLength = 0;
};

// RFC 1071 sum of big-endian 16-bit words, an odd last byte padded with zero;
// not folded, not complemented.
uint32_t sum(const uint8_t *data, size_t length, uint32_t initial = 0);
// Folds a sum to 16 bits and complements it.
uint16_t finish(uint32_t sum);

// The UDP checksum of a datagram: pseudo-header, the UDP header with its
// checksum field taken as zero, payload. A result of zero is given as 0xFFFF.
uint16_t udpChecksum(const uint8_t src[4], const uint8_t dst[4], const uint8_t *udp, size_t udpLength);

// Accepts a well-formed IPv4 packet carrying a whole UDP datagram (not a
// fragment) with a correct header checksum and a correct UDP checksum (or
// none: field 0). Bytes after the IPv4 total length are ignored.
bool parse(const uint8_t *packet, size_t length, View &out);

// Writes an IPv4/UDP packet from remote to local into out; returns its length,
// or 0 when either address is not IPv4 or the payload does not fit.
size_t build(uint8_t *out, size_t capacity, const BridgeAddress &from, const BridgeAddress &to,
             const uint8_t *payload, size_t payloadLength);

} // namespace UdpPacket
