/*
 * Builders fill the transport bytes and checksum them with transportChecksum while their checksum
 * field is still zero. They then wrap them with ipv4, which adds a 20-byte header with no options
 * and its own checksum. Ipv4View reads the same fields back and can verify both checksums. Every
 * multi-byte field goes through put16/put32 or get16/get32, which write and read big-endian
 * (network order).
 */
#pragma once

// Hand-built IPv4 packets for the bridge's tests (independent of lwIP and of
// the bridge's own code): RFC 791 headers, RFC 793 TCP, RFC 768 UDP and
// RFC 792 ICMP echo, with RFC 1071 checksums.

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace packets {

using Bytes = std::vector<uint8_t>;

// Sums big-endian 16-bit words into a 32-bit sum and pads an odd last byte with a zero low byte.
// It then folds carries back in and complements. The sum argument lets a pseudo header be added
// first. Example: bytes 45 00 give 0x4500 and return 0xBAFF.
inline uint16_t checksum(const uint8_t *data, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (length & 1)
        sum += uint32_t(data[length - 1]) << 8;
    // Folding adds the carry back, so 0x1FFFE becomes 0xFFFF; over data that already holds a
    // correct checksum the result is therefore 0.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

inline void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void put32(uint8_t *p, uint32_t v)
{
    put16(p, uint16_t(v >> 16));
    put16(p + 2, uint16_t(v));
}

inline uint16_t get16(const uint8_t *p)
{
    return uint16_t(p[0] << 8 | p[1]);
}

inline uint32_t get32(const uint8_t *p)
{
    return uint32_t(get16(p)) << 16 | get16(p + 2);
}

// An IPv4 packet around a transport payload (whose checksum is filled in
// by the caller through transportChecksum).
inline Bytes ipv4(const char *src, const char *dst, uint8_t protocol, const Bytes &transport,
                  uint16_t fragmentField = 0, uint16_t id = 1)
{
    // The vector starts zeroed, so the header checksum field is still zero when it is summed
    // below.
    Bytes p(20 + transport.size());
    // Version 4 with a header length of five 32-bit words, that is 20 bytes.
    p[0] = 0x45;
    put16(&p[2], uint16_t(p.size()));
    put16(&p[4], id);
    put16(&p[6], fragmentField);
    p[8] = 64;
    p[9] = protocol;
    // inet_addr already returns network byte order, so the bytes are copied as they are.
    const uint32_t s = inet_addr(src), d = inet_addr(dst);
    std::memcpy(&p[12], &s, 4);
    std::memcpy(&p[16], &d, 4);
    put16(&p[10], checksum(p.data(), 20));
    std::memcpy(&p[20], transport.data(), transport.size());
    return p;
}

// Checksum over the pseudo header and the transport bytes.
inline uint16_t transportChecksum(const char *src, const char *dst, uint8_t protocol, const Bytes &transport)
{
    Bytes pseudo(12);
    const uint32_t s = inet_addr(src), d = inet_addr(dst);
    std::memcpy(&pseudo[0], &s, 4);
    std::memcpy(&pseudo[4], &d, 4);
    pseudo[9] = protocol;
    // Pseudo header: source, destination, a zero byte, protocol and transport length; its words
    // are summed here and passed to checksum as the starting sum.
    put16(&pseudo[10], uint16_t(transport.size()));
    uint32_t sum = 0;
    for (size_t i = 0; i < 12; i += 2)
        sum += get16(&pseudo[i]);
    return checksum(transport.data(), transport.size(), sum);
}

enum TcpFlags : uint8_t { Fin = 0x01, Syn = 0x02, Rst = 0x04, Psh = 0x08, Ack = 0x10 };

inline Bytes tcp(const char *src, uint16_t srcPort, const char *dst, uint16_t dstPort, uint32_t seq,
                 uint32_t ack, uint8_t flags, const std::string &payload = {}, uint16_t window = 65535)
{
    Bytes t(20 + payload.size());
    put16(&t[0], srcPort);
    put16(&t[2], dstPort);
    put32(&t[4], seq);
    put32(&t[8], ack);
    // Data offset of 5 words: a 20-byte header with no options, which tcpPayload reads back.
    t[12] = 5 << 4;
    t[13] = flags;
    put16(&t[14], window);
    std::memcpy(&t[20], payload.data(), payload.size());
    put16(&t[16], transportChecksum(src, dst, 6, t));
    return ipv4(src, dst, 6, t);
}

inline Bytes udp(const char *src, uint16_t srcPort, const char *dst, uint16_t dstPort, const std::string &payload)
{
    Bytes u(8 + payload.size());
    put16(&u[0], srcPort);
    put16(&u[2], dstPort);
    put16(&u[4], uint16_t(u.size()));
    std::memcpy(&u[8], payload.data(), payload.size());
    uint16_t sum = transportChecksum(src, dst, 17, u);
    // A computed zero is sent as 0xffff because a zero UDP checksum means that none was computed.
    put16(&u[6], sum == 0 ? 0xffff : sum);
    return ipv4(src, dst, 17, u);
}

inline Bytes icmpEcho(const char *src, const char *dst, uint16_t id, uint16_t seq, const std::string &payload)
{
    Bytes i(8 + payload.size());
    // Type 8 is echo request; the checksum below covers only the ICMP bytes, with no pseudo
    // header.
    i[0] = 8;
    put16(&i[4], id);
    put16(&i[6], seq);
    std::memcpy(&i[8], payload.data(), payload.size());
    put16(&i[2], checksum(i.data(), i.size()));
    return ipv4(src, dst, 1, i);
}

// Reading packets.
inline std::string address(const uint8_t *p)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, p, text, sizeof(text));
    return text;
}

struct Ipv4View {
    explicit Ipv4View(const Bytes &p)
        : bytes(p)
    {
    }
    // A reference: the packet must outlive the view.
    const Bytes &bytes;
    // The header is checked by summing it with its stored checksum, which gives 0 when that
    // checksum is correct.
    bool valid() const { return bytes.size() >= 20 && (bytes[0] >> 4) == 4 && checksum(bytes.data(), headerLength()) == 0; }
    size_t headerLength() const { return size_t(bytes[0] & 0x0f) * 4; }
    uint8_t protocol() const { return bytes[9]; }
    std::string source() const { return address(&bytes[12]); }
    std::string destination() const { return address(&bytes[16]); }
    const uint8_t *transport() const { return bytes.data() + headerLength(); }
    size_t transportLength() const { return bytes.size() - headerLength(); }
    bool transportChecksumOk() const
    {
        Bytes t(transport(), transport() + transportLength());
        return transportChecksum(source().c_str(), destination().c_str(), protocol(), t) == 0;
    }
    uint16_t sourcePort() const { return get16(transport()); }
    uint16_t destinationPort() const { return get16(transport() + 2); }
    uint32_t tcpSeq() const { return get32(transport() + 4); }
    uint32_t tcpAck() const { return get32(transport() + 8); }
    uint8_t tcpFlags() const { return transport()[13]; }
    std::string tcpPayload() const
    {
        // The TCP header length comes from the data offset, so any options are skipped.
        const size_t off = size_t(transport()[12] >> 4) * 4;
        return std::string(reinterpret_cast<const char *>(transport() + off), transportLength() - off);
    }
};

} // namespace packets
