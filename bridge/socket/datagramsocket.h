#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/loop/completionport.h"
#include "bridge/loop/iooperation.h"
#include "bridge/socket/packetpassinterface.h"
#include "bridge/socket/packetreceiveinterface.h"
#include "bridge/loop/pendingjob.h"

#include <functional>
#include <optional>

class EventLoop;

// A UDP socket with a packet pass interface that sends to one remote
// address and a packet receive interface. A datagram larger than the
// receive MTU is dropped and the receive goes on.
class DatagramSocket
{
public:
    using Handler = std::function<void()>;   // a socket error

    DatagramSocket() = default;
    ~DatagramSocket();
    DatagramSocket(const DatagramSocket &) = delete;
    DatagramSocket &operator=(const DatagramSocket &) = delete;

    bool create(AddressFamily family, EventLoop &loop, Handler handler);
    void release();
    bool bind(const BridgeAddress &address);
    bool localAddress(BridgeAddress &out) const;

    // Packets handed to the send interface wait until the send addresses are
    // set. A local IP of family None lets the system choose the source.
    void initSend(int mtu);
    PacketPassInterface &sendInterface() { return *m_sendInterface; }
    void setSendAddresses(const BridgeAddress &remote, const BridgeIpAddress &localIp);
    void releaseSend();

    void initReceive(int mtu);
    PacketReceiveInterface &receiveInterface() { return *m_receiveInterface; }
    void releaseReceive();
    // Of the last datagram received.
    const BridgeAddress &lastSource() const { return m_lastSource; }
    const BridgeIpAddress &lastLocalDestination() const { return m_lastDestination; }

private:
    void onSend(const uint8_t *data, int length);
    void startSend();
    ssize_t attemptSend();
    void onSendCompleted(IoEvent event);
    void onReceive(uint8_t *buffer);
    void startReceive();
    ssize_t attemptReceive();
    void onReceiveCompleted(IoEvent event, size_t bytes);
    void gotLocalAddress();
    void fail();

    EventLoop *m_loop = nullptr;
    Handler m_handler;
    AddressFamily m_family = AddressFamily::None;
    int m_fd = -1;
    FdWatch m_watch;
    bool m_hasLocalAddress = false;

    std::optional<PacketPassInterface> m_sendInterface;
    IoOperation m_sendOperation;
    PendingJob m_sendJob;
    BridgeAddress m_remote;
    BridgeIpAddress m_localIp;
    bool m_addressesSet = false;
    const uint8_t *m_sendData = nullptr;
    int m_sendLength = 0;
    bool m_sendWaiting = false;
    bool m_sending = false;

    std::optional<PacketReceiveInterface> m_receiveInterface;
    IoOperation m_receiveOperation;
    uint8_t *m_receiveBuffer = nullptr;
    bool m_receiveWaiting = false;
    BridgeAddress m_lastSource;
    BridgeIpAddress m_lastDestination;
    BridgeAddress m_pendingSource;
    BridgeIpAddress m_pendingDestination;
};
