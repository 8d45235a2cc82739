#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/loop/completionport.h"
#include "bridge/loop/iooperation.h"
#include "bridge/socket/streampassinterface.h"
#include "bridge/socket/streamreceiveinterface.h"

#include <functional>
#include <optional>

class EventLoop;
class StreamConnector;

// A connected TCP socket with a stream pass interface for sending and a
// stream receive interface for receiving; both parts may be initialised and
// released independently while the connection lives.
class StreamConnection
{
public:
    enum class Event { Error = 1, ReceiveClosed = 2 };
    using Handler = std::function<void(Event event)>;

    StreamConnection() = default;
    ~StreamConnection();
    StreamConnection(const StreamConnection &) = delete;
    StreamConnection &operator=(const StreamConnection &) = delete;

    // Takes over the socket of a connector whose handler reported success
    // and releases the connector.
    bool create(StreamConnector &connector, EventLoop &loop, Handler handler);
    void release();
    bool isOpen() const { return m_fd >= 0; }

    bool localAddress(BridgeAddress &out) const;

    void initSend();
    StreamPassInterface &sendInterface() { return *m_sendInterface; }
    void releaseSend();

    void initReceive();
    StreamReceiveInterface &receiveInterface() { return *m_receiveInterface; }
    void releaseReceive();

private:
    void onSend(const uint8_t *data, int length);
    void onSendCompleted(IoEvent event, size_t bytes);
    void onReceive(uint8_t *buffer, int capacity);
    void onReceiveCompleted(IoEvent event, size_t bytes);
    void report(Event event);

    EventLoop *m_loop = nullptr;
    Handler m_handler;
    int m_fd = -1;
    FdWatch m_watch;

    std::optional<StreamPassInterface> m_sendInterface;
    IoOperation m_sendOperation;
    const uint8_t *m_sendData = nullptr;
    int m_sendLength = 0;

    std::optional<StreamReceiveInterface> m_receiveInterface;
    IoOperation m_receiveOperation;
    uint8_t *m_receiveBuffer = nullptr;
    int m_receiveCapacity = 0;
    bool m_peerClosed = false;
};
