#pragma once

#include "bridge/socket/private/interfacecore.h"

#include <cstdint>
#include <functional>

class EventLoop;

// A byte stream from a user to the provider: send() offers length >= 1
// bytes; the provider takes 1..length of them and reports how many with
// done(n). The user sends the rest again.
class StreamPassInterface
{
public:
    using SendHandler = std::function<void(const uint8_t *data, int length)>;
    using DoneHandler = std::function<void(int bytes)>;

    StreamPassInterface(EventLoop &loop, SendHandler sendHandler);
    StreamPassInterface(const StreamPassInterface &) = delete;
    StreamPassInterface &operator=(const StreamPassInterface &) = delete;

    bool isIdle() const { return m_core.isIdle(); }

    // User side.
    void setDoneHandler(DoneHandler handler) { m_doneHandler = std::move(handler); }
    void send(const uint8_t *data, int length);

    // Provider side.
    void done(int bytes);

private:
    SendHandler m_sendHandler;
    DoneHandler m_doneHandler;
    const uint8_t *m_data = nullptr;
    int m_length = 0;
    int m_done = 0;
    InterfaceCore m_core;
};
