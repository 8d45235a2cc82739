/*
 * Stores what send() offers and what done() reports, then drives the core, whose callbacks hand
 * the stored bytes to the provider's send handler and the count to the user's done handler, if one
 * is set.
 */
#include "bridge/socket/streampassinterface.h"

#include <cassert>

StreamPassInterface::StreamPassInterface(EventLoop &loop, SendHandler sendHandler)
    : m_sendHandler(std::move(sendHandler))
    , m_core(loop, [this]() { m_sendHandler(m_data, m_length); },
             [this]() { if (m_doneHandler) m_doneHandler(m_done); })
{
}

void StreamPassInterface::send(const uint8_t *data, int length)
{
    assert(length >= 1);
    m_data = data;
    m_length = length;
    m_core.startOperation();
}

void StreamPassInterface::done(int bytes)
{
    assert(bytes >= 1 && bytes <= m_length);
    // Stored before finishOperation so the done callback reports this count.
    m_done = bytes;
    m_core.finishOperation();
}
