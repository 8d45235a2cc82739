#pragma once

#include <cstddef>
#include <cstdint>

// The header in front of every packet on a TUN descriptor attached with
// IFF_VNET_HDR (the system's struct virtio_net_hdr, in the machine's byte
// order), and what the bridge does with it.
//
// Towards the bridge the system is allowed to leave two things undone
// (TUNSETOFFLOAD with TUN_F_CSUM | TUN_F_TSO4): the transport checksum of a
// packet (flag NeedsChecksum: the field holds a partial sum), and the cutting
// of a large IPv4 TCP segment into MTU-sized ones (gsoType GsoTcpV4). The
// bridge, being the TCP receiver, takes such a segment as it is: one IPv4
// packet of up to 65535 bytes whose payload is in sequence.
struct TunOffloadHeader {
    uint8_t flags = 0;
    uint8_t gsoType = 0;
    uint16_t headersLength = 0;
    uint16_t segmentSize = 0;
    uint16_t checksumStart = 0;
    uint16_t checksumOffset = 0;
};
static_assert(sizeof(TunOffloadHeader) == 10, "virtio-net header");

namespace TunOffload {

constexpr uint8_t NeedsChecksum = 1;
constexpr uint8_t GsoNone = 0;
constexpr uint8_t GsoTcpV4 = 1;
constexpr uint8_t GsoEcn = 0x80;

// A packet read with its header, made an ordinary packet in place: a GSO
// packet must be the IPv4 TCP segment the header says it is, and a checksum
// left partial (also any of a GSO packet) is completed (for IPv4 TCP and
// UDP computed afresh over the pseudo-header and the whole segment, whatever
// the field held; a UDP checksum of 0 is sent as 0xFFFF). Returns false for a packet to drop: a
// GSO type the bridge did not ask for, or a header that does not fit the
// packet.
bool completeRead(const TunOffloadHeader &header, uint8_t *packet, size_t length);

// The header of a write that hands the system one IPv4 TCP segment of
// length bytes (headersLength of IPv4 and TCP headers) standing for
// consecutive segments of segmentSize payload bytes, its checksum field
// holding the pseudo-header's sum: the system cuts it and completes the
// checksums where it needs them.
TunOffloadHeader tcpRun(int length, int headersLength, int segmentSize);

} // namespace TunOffload
