#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/socket/datagramsocket.h"
#include "bridge/flow/packetqueue.h"
#include "bridge/loop/pendingjob.h"
#include "bridge/flow/socksclient.h"
#include "bridge/loop/timer.h"

#include <cstdint>
#include <memory>
#include <vector>

class UdpAssociateClient;

// One application source's SOCKS5 UDP association: the control connection,
// the datagram socket bound next to it, a queue of datagrams waiting to go
// out, and the timers that end it.
class UdpAssociation
{
public:
    UdpAssociation(UdpAssociateClient &owner, const BridgeAddress &source);
    ~UdpAssociation();

    bool start(const BridgeAddress &destination, const uint8_t *data, size_t length);
    void send(const BridgeAddress &destination, const uint8_t *data, size_t length);

private:
    void onSocksEvent(SocksClient::Event event);
    void onSocketError();
    void sendNext();
    void onSendDone();
    void onReceived(int length);
    void releaseSelf();

    UdpAssociateClient &m_owner;
    BridgeAddress m_source;
    SocksClient m_socks;
    DatagramSocket m_socket;
    bool m_haveSocket = false;
    std::vector<uint8_t> m_first;
    BridgeAddress m_firstDestination;
    int m_dnsId = -1;
    std::unique_ptr<PacketQueue> m_queue;
    bool m_sending = false;
    std::vector<uint8_t> m_receiveBuffer;
    PendingJob m_firstJob;
    Timer m_idle;
    Timer m_handshake;
    bool m_up = false;
    // Cleared when the association is released, for callers that may see
    // it go away under them.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
