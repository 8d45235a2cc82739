/*
 * Checks and builds the IPv4/UDP packets that cross the TUN device. sum and finish compute the
 * Internet checksum: sum adds 16-bit words and can be chained through initial, and finish folds
 * and complements the result. parse and build both use udpChecksum, which chains a 12-byte
 * pseudo-header, the UDP header without its checksum field, and the payload. parse fills a View
 * that points into the caller's buffer. build writes a 20-byte header without options, then the
 * UDP header and payload.
 */
#include "bridge/tun/udppacket.h"

#include <cstring>

namespace UdpPacket {

namespace {

uint16_t read16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

void write16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

constexpr uint8_t ProtocolUdp = 17;
constexpr uint16_t MoreFragments = 0x2000;
constexpr uint16_t FragmentOffset = 0x1FFF;

} // namespace

uint32_t sum(const uint8_t *data, size_t length, uint32_t initial)
{
    uint64_t acc = initial;
    size_t i = 0;
    // The loop stops short of an odd last byte. That byte counts as the high half of a word: 3
    // bytes A B C add AB00-style words AB and C0.
    for (; i + 1 < length; i += 2)
        acc += read16(data + i);
    if (i < length)
        acc += uint32_t(data[i]) << 8;
    // The 64-bit accumulator cannot overflow on any length; carries above 32 bits are folded back
    // in until none remain.
    while (acc >> 32)
        acc = (acc & 0xFFFFFFFFu) + (acc >> 32);
    return uint32_t(acc);
}

uint16_t finish(uint32_t s)
{
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(~s);
}

uint16_t udpChecksum(const uint8_t src[4], const uint8_t dst[4], const uint8_t *udp, size_t udpLength)
{
    uint8_t pseudo[12];
    std::memcpy(pseudo, src, 4);
    std::memcpy(pseudo + 4, dst, 4);
    pseudo[8] = 0;
    pseudo[9] = ProtocolUdp;
    write16(pseudo + 10, uint16_t(udpLength));
    uint32_t s = sum(pseudo, sizeof pseudo);
    // Every chained piece before the payload is even in length (12, then 6), so the payload's
    // words stay aligned as if the bytes were contiguous.
    s = sum(udp, 6, s);                       // ports and length; checksum field counts as zero
    s = sum(udp + 8, udpLength - 8, s);
    const uint16_t c = finish(s);
    return c == 0 ? 0xFFFF : c;
}

bool parse(const uint8_t *p, size_t length, View &out)
{
    if (length < 20 || (p[0] >> 4) != 4 || p[9] != ProtocolUdp)
        return false;
    const size_t headerLength = size_t(p[0] & 0x0F) * 4;
    const size_t totalLength = read16(p + 2);
    if (headerLength < 20 || headerLength > length || totalLength < headerLength || totalLength > length)
        return false;

    uint32_t s = sum(p, 10);
    // Skipping bytes 10-11 treats the stored header checksum as zero, which lets finish be
    // compared with that field directly.
    s = sum(p + 12, headerLength - 12, s);    // header checksum field counts as zero
    if (finish(s) != read16(p + 10))
        return false;
    // A fragment holds only part of a datagram (a later one no UDP header
    // at all): fragments are left to the stack, which reassembles them.
    if (read16(p + 6) & (MoreFragments | FragmentOffset))
        return false;

    const uint8_t *udp = p + headerLength;
    const size_t ipPayload = totalLength - headerLength;
    if (ipPayload < 8)
        return false;
    const size_t udpLength = read16(udp + 4);
    // A UDP length shorter than the IP payload is accepted; the surplus bytes are ignored.
    if (udpLength < 8 || udpLength > ipPayload)
        return false;
    // A zero checksum field means the sender computed none (RFC 768).
    const uint16_t field = read16(udp + 6);
    if (field != 0 && udpChecksum(p + 12, p + 16, udp, udpLength) != field)
        return false;

    // Ports are copied byte for byte, so they keep network byte order in the View.
    out.source = BridgeAddress::ipv4(p + 12, 0);
    out.destination = BridgeAddress::ipv4(p + 16, 0);
    std::memcpy(&out.source.port, udp, 2);
    std::memcpy(&out.destination.port, udp + 2, 2);
    // The payload pointer refers into the packet, so the View is valid only while the caller's
    // buffer is.
    out.payload = udp + 8;
    out.payloadLength = udpLength - 8;
    return true;
}

size_t build(uint8_t *out, size_t capacity, const BridgeAddress &from, const BridgeAddress &to,
             const uint8_t *payload, size_t payloadLength)
{
    if (from.family != AddressFamily::IPv4 || to.family != AddressFamily::IPv4)
        return 0;
    // capacity - HeadersLength is evaluated only after capacity >= HeadersLength has been checked,
    // so it cannot wrap. MaxPayload plus 28 is 65535, the largest value the 16-bit total length
    // can hold.
    if (payloadLength > MaxPayload || capacity < HeadersLength || payloadLength > capacity - HeadersLength)
        return 0;
    uint8_t *ip = out;
    // 0x45: version 4, header length of 5 words (20 bytes).
    ip[0] = 0x45;
    ip[1] = 0;
    write16(ip + 2, uint16_t(payloadLength + HeadersLength));
    write16(ip + 4, 0);
    write16(ip + 6, 0);
    ip[8] = 64;
    ip[9] = ProtocolUdp;
    write16(ip + 10, 0);
    std::memcpy(ip + 12, from.bytes, 4);
    std::memcpy(ip + 16, to.bytes, 4);
    write16(ip + 10, finish(sum(ip, 20)));

    uint8_t *udp = ip + 20;
    std::memcpy(udp, &from.port, 2);
    std::memcpy(udp + 2, &to.port, 2);
    write16(udp + 4, uint16_t(payloadLength + 8));
    write16(udp + 6, 0);
    // memmove allows the payload to already sit inside out, for instance at out + 28.
    std::memmove(udp + 8, payload, payloadLength);
    write16(udp + 6, udpChecksum(from.bytes, to.bytes, udp, payloadLength + 8));
    return payloadLength + HeadersLength;
}

} // namespace UdpPacket
