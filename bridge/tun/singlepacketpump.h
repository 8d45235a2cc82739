#pragma once

#include <cstdint>
#include <vector>

class PacketPassInterface;
class PacketReceiveInterface;

// Moves packets one at a time from a packet source to a packet destination
// of the same MTU: receive, send, and receive again when the destination is
// done. The first receive is issued by the constructor.
class SinglePacketPump
{
public:
    SinglePacketPump(PacketReceiveInterface &source, PacketPassInterface &destination);
    ~SinglePacketPump();
    SinglePacketPump(const SinglePacketPump &) = delete;
    SinglePacketPump &operator=(const SinglePacketPump &) = delete;

private:
    PacketReceiveInterface &m_source;
    PacketPassInterface &m_destination;
    std::vector<uint8_t> m_buffer;
};
