#pragma once

#include "bridge/socket/private/interfacecore.h"

#include <cstdint>
#include <functional>

class EventLoop;

// Packets from a user to the provider that owns the interface: send() hands
// over one packet of at most mtu() bytes; the provider calls done() when it
// no longer needs the bytes, and the user's done handler then runs.
class PacketPassInterface
{
public:
    using SendHandler = std::function<void(const uint8_t *data, int length)>;
    using DoneHandler = std::function<void()>;
    using CancelHandler = std::function<void()>;

    PacketPassInterface(EventLoop &loop, int mtu, SendHandler sendHandler, CancelHandler cancelHandler = {});
    PacketPassInterface(const PacketPassInterface &) = delete;
    PacketPassInterface &operator=(const PacketPassInterface &) = delete;

    int mtu() const { return m_mtu; }
    bool isIdle() const { return m_core.isIdle(); }

    // User side.
    void setDoneHandler(DoneHandler handler) { m_doneHandler = std::move(handler); }
    void send(const uint8_t *data, int length);
    void requestCancel();
    bool hasCancel() const { return bool(m_cancelHandler); }

    // Provider side.
    void done();

private:
    int m_mtu;
    SendHandler m_sendHandler;
    CancelHandler m_cancelHandler;
    DoneHandler m_doneHandler;
    const uint8_t *m_data = nullptr;
    int m_length = 0;
    InterfaceCore m_core;
};
