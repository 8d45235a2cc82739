#include "bridge/tun/tunoffload.h"

#include "bridge/tun/inetchecksum.h"

namespace TunOffload {

namespace {

constexpr uint8_t ProtocolTcp = 6;
constexpr uint8_t ProtocolUdp = 17;

uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

void put16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// An IPv4 packet that is no fragment, its header and total length within
// the bytes read.
struct Ipv4 {
    bool valid = false;
    size_t headerLength = 0;
    size_t totalLength = 0;
    uint8_t protocol = 0;
};

Ipv4 readIpv4(const uint8_t *p, size_t length)
{
    Ipv4 ip;
    if (length < 20 || (p[0] >> 4) != 4)
        return ip;
    ip.headerLength = size_t(p[0] & 0x0F) * 4;
    ip.totalLength = get16(p + 2);
    ip.protocol = p[9];
    ip.valid = ip.headerLength >= 20 && ip.totalLength >= ip.headerLength && ip.totalLength <= length
        && (get16(p + 6) & 0x3FFF) == 0;
    return ip;
}

// The transport checksum of an IPv4 TCP or UDP packet, written afresh.
bool completeTransport(uint8_t *p, const Ipv4 &ip)
{
    const size_t fieldOffset = ip.protocol == ProtocolTcp ? 16 : 6;
    const size_t minimum = ip.protocol == ProtocolTcp ? 20 : 8;
    const size_t transportLength = ip.totalLength - ip.headerLength;
    if (transportLength < minimum)
        return false;
    uint8_t *transport = p + ip.headerLength;
    put16(transport + fieldOffset, 0);
    uint32_t pseudo = uint32_t(get16(p + 12)) + get16(p + 14) + get16(p + 16) + get16(p + 18) + ip.protocol
        + uint32_t(transportLength);
    uint16_t checksum = InetChecksum::finish(InetChecksum::sum(transport, transportLength, pseudo));
    if (checksum == 0 && ip.protocol == ProtocolUdp)
        checksum = 0xFFFF;      // 0 would say "no checksum" (RFC 768)
    put16(transport + fieldOffset, checksum);
    return true;
}

// Any other packet: the sum from checksumStart to the end, over the partial
// sum the field holds, goes into the field (the offload's own definition).
bool completeGeneric(const TunOffloadHeader &h, uint8_t *p, size_t length)
{
    const size_t start = h.checksumStart;
    const size_t field = start + h.checksumOffset;
    if (start >= length || field + 2 > length)
        return false;
    put16(p + field, InetChecksum::finish(InetChecksum::sum(p + start, length - start)));
    return true;
}

} // namespace

bool completeRead(const TunOffloadHeader &header, uint8_t *packet, size_t length)
{
    const uint8_t gso = uint8_t(header.gsoType & ~GsoEcn);
    if (gso != GsoNone && gso != GsoTcpV4)
        return false;
    const Ipv4 ip = readIpv4(packet, length);
    const bool tcpOrUdp = ip.valid && (ip.protocol == ProtocolTcp || ip.protocol == ProtocolUdp);
    if (gso == GsoTcpV4) {
        if (!ip.valid || ip.protocol != ProtocolTcp || ip.totalLength - ip.headerLength < 20)
            return false;
    }
    // The checksum field of an uncut segment can only be partial (the
    // system's segments merged on the way in carry the first one's), so
    // it is completed whatever the flags say.
    if (!(header.flags & NeedsChecksum) && gso == GsoNone)
        return true;
    return tcpOrUdp ? completeTransport(packet, ip) : completeGeneric(header, packet, length);
}

TunOffloadHeader tcpRun(int length, int headersLength, int segmentSize)
{
    TunOffloadHeader header;
    header.flags = NeedsChecksum;
    header.gsoType = length - headersLength > segmentSize ? GsoTcpV4 : GsoNone;
    header.headersLength = uint16_t(headersLength);
    header.segmentSize = uint16_t(segmentSize);
    header.checksumStart = 20;          // the TCP header, after an IPv4 header without options
    header.checksumOffset = 16;         // its checksum field
    return header;
}

} // namespace TunOffload
