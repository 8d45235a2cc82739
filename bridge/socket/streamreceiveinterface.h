#pragma once

#include "bridge/socket/private/interfacecore.h"

#include <cstdint>
#include <functional>

class EventLoop;

// A byte stream from the provider to a user: receive() lends a buffer of
// capacity >= 1 bytes; the provider reports done(n) with 1..capacity bytes.
class StreamReceiveInterface
{
public:
    using ReceiveHandler = std::function<void(uint8_t *buffer, int capacity)>;
    using DoneHandler = std::function<void(int bytes)>;

    StreamReceiveInterface(EventLoop &loop, ReceiveHandler receiveHandler);
    StreamReceiveInterface(const StreamReceiveInterface &) = delete;
    StreamReceiveInterface &operator=(const StreamReceiveInterface &) = delete;

    bool isIdle() const { return m_core.isIdle(); }

    // User side.
    void setDoneHandler(DoneHandler handler) { m_doneHandler = std::move(handler); }
    void receive(uint8_t *buffer, int capacity);

    // Provider side.
    void done(int bytes);

private:
    ReceiveHandler m_receiveHandler;
    DoneHandler m_doneHandler;
    uint8_t *m_buffer = nullptr;
    int m_capacity = 0;
    int m_done = 0;
    InterfaceCore m_core;
};
