/*
 * Ties packet handoff to InterfaceCore: send stores the pointer and length and queues the
 * operation, a job then calls the provider's send handler, and done queues the user's done
 * handler.
 */
#include "bridge/socket/packetpassinterface.h"

#include <cassert>

PacketPassInterface::PacketPassInterface(EventLoop &loop, int mtu, SendHandler sendHandler, CancelHandler cancelHandler)
    : m_mtu(mtu)
    , m_sendHandler(std::move(sendHandler))
    , m_cancelHandler(std::move(cancelHandler))
    , m_core(loop, [this]() { m_sendHandler(m_data, m_length); },
             [this]() { if (m_doneHandler) m_doneHandler(); })
{
}

void PacketPassInterface::send(const uint8_t *data, int length)
{
    assert(length >= 0 && length <= m_mtu);
    m_data = data;
    m_length = length;
    m_core.startOperation();
}

void PacketPassInterface::requestCancel()
{
    assert(m_cancelHandler);
    m_core.requestCancel(m_cancelHandler);
}

void PacketPassInterface::done()
{
    m_core.finishOperation();
}
