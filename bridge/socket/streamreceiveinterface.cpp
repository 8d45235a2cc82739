/*
 * Stores the lent buffer and the count reported, then drives the core; its callbacks pass the
 * buffer to the receive handler and the count to the done handler, if one is set.
 */
#include "bridge/socket/streamreceiveinterface.h"

#include <cassert>

StreamReceiveInterface::StreamReceiveInterface(EventLoop &loop, ReceiveHandler receiveHandler)
    : m_receiveHandler(std::move(receiveHandler))
    , m_core(loop, [this]() { m_receiveHandler(m_buffer, m_capacity); },
             [this]() { if (m_doneHandler) m_doneHandler(m_done); })
{
}

void StreamReceiveInterface::receive(uint8_t *buffer, int capacity)
{
    assert(capacity >= 1);
    // Kept so the core's start callback can lend this buffer to the provider.
    m_buffer = buffer;
    m_capacity = capacity;
    m_core.startOperation();
}

void StreamReceiveInterface::done(int bytes)
{
    assert(bytes >= 1 && bytes <= m_capacity);
    m_done = bytes;
    m_core.finishOperation();
}
