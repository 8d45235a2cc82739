#pragma once

#include "bridge/socket/private/interfacecore.h"

#include <cstdint>
#include <functional>

class EventLoop;

// Packets from the provider to a user: receive() lends a buffer of mtu()
// bytes; the provider fills it and calls done(length).
class PacketReceiveInterface
{
public:
    using ReceiveHandler = std::function<void(uint8_t *buffer)>;
    using DoneHandler = std::function<void(int length)>;

    PacketReceiveInterface(EventLoop &loop, int mtu, ReceiveHandler receiveHandler);
    PacketReceiveInterface(const PacketReceiveInterface &) = delete;
    PacketReceiveInterface &operator=(const PacketReceiveInterface &) = delete;

    int mtu() const { return m_mtu; }
    bool isIdle() const { return m_core.isIdle(); }

    // User side.
    void setDoneHandler(DoneHandler handler) { m_doneHandler = std::move(handler); }
    void receive(uint8_t *buffer);

    // Provider side.
    void done(int length);

private:
    int m_mtu;
    ReceiveHandler m_receiveHandler;
    DoneHandler m_doneHandler;
    uint8_t *m_buffer = nullptr;
    int m_length = 0;
    InterfaceCore m_core;
};
