/*
 * Mirrors the pass interface: receive lends a buffer and queues the operation, a job gives it to
 * the provider's handler, and done queues the user's handler with the length.
 */
#include "bridge/socket/packetreceiveinterface.h"

#include <cassert>

PacketReceiveInterface::PacketReceiveInterface(EventLoop &loop, int mtu, ReceiveHandler receiveHandler)
    : m_mtu(mtu)
    , m_receiveHandler(std::move(receiveHandler))
    , m_core(loop, [this]() { m_receiveHandler(m_buffer); },
             [this]() { if (m_doneHandler) m_doneHandler(m_length); })
{
}

void PacketReceiveInterface::receive(uint8_t *buffer)
{
    m_buffer = buffer;
    m_core.startOperation();
}

void PacketReceiveInterface::done(int length)
{
    assert(length >= 0 && length <= m_mtu);
    m_length = length;
    m_core.finishOperation();
}
