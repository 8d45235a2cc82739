/*
 * Wires the two done handlers into a loop over one buffer: a received packet is sent from it, and
 * the destination's done starts the next receive into it.
 */
#include "bridge/tun/singlepacketpump.h"

#include "bridge/socket/packetpassinterface.h"
#include "bridge/socket/packetreceiveinterface.h"

SinglePacketPump::SinglePacketPump(PacketReceiveInterface &source, PacketPassInterface &destination)
    : m_source(source)
    , m_destination(destination)
    , m_buffer(size_t(source.mtu() > 0 ? source.mtu() : 1))
{
    m_source.setDoneHandler([this](int length) { m_destination.send(m_buffer.data(), length); });
    m_destination.setDoneHandler([this]() { m_source.receive(m_buffer.data()); });
    m_source.receive(m_buffer.data());
}

SinglePacketPump::~SinglePacketPump()
{
    // Both handlers capture this, so they are cleared.
    m_source.setDoneHandler({});
    m_destination.setDoneHandler({});
}
