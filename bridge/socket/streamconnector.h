#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/loop/completionport.h"
#include "bridge/loop/iooperation.h"

#include <functional>

class EventLoop;

// One outgoing TCP connect. The handler reports the outcome once:
// handler(false) when connected, handler(true) on failure. There is no
// time limit of its own; the system's connect time-out applies.
class StreamConnector
{
public:
    using Handler = std::function<void(bool isError)>;

    StreamConnector() = default;
    ~StreamConnector();
    StreamConnector(const StreamConnector &) = delete;
    StreamConnector &operator=(const StreamConnector &) = delete;

    // Fails only for an address that is neither IPv4 nor IPv6 or when no
    // socket can be made; a refused or unreachable peer is reported through
    // the handler.
    bool create(const BridgeAddress &address, EventLoop &loop, Handler handler);
    void release();
    bool isConnected() const { return m_connected; }

private:
    friend class StreamConnection;
    // Hands the connected socket over; the connector is left empty.
    int takeSocket();

    ssize_t attemptConnect();
    void onCompletion(IoEvent event);

    EventLoop *m_loop = nullptr;
    Handler m_handler;
    int m_fd = -1;
    FdWatch m_watch;
    IoOperation m_operation;
    sockaddr_storage m_address = {};
    socklen_t m_addressLength = 0;
    bool m_connectStarted = false;
    bool m_connecting = false;
    bool m_connected = false;
};
