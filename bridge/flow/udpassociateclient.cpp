/*
 * Relays application UDP datagrams through SOCKS5 UDP ASSOCIATE, keyed by the application's source
 * address and port. divert parses packets from the device and submit routes each datagram to the
 * association for its source, creating one when the limit allows. An association opens a UDP
 * socket and a SOCKS control connection. It binds the socket next to the control connection's
 * local address, then sends its queued datagrams, each with a SOCKS UDP header, to the relay's
 * bound address one at a time. Replies from the relay are parsed and passed to the reply handler.
 * Idle and handshake timers release an association, and so does the answer to the single DNS query
 * that opened it.
 */
#include "bridge/flow/udpassociateclient.h"

#include "bridge/loop/eventloop.h"
#include "bridge/flow/private/udpassociation.h"
#include "bridge/flow/socksmessage.h"
#include "bridge/tun/udppacket.h"

#include <cstring>

namespace {

// The DNS message id of a datagram to or from port 53, or -1.
int dnsId(const BridgeAddress &peer, const uint8_t *data, size_t length)
{
    if (peer.hostPort() != 53 || length < 2)
        return -1;
    // The id is the first two bytes, big-endian. For example, 0x12 0x34 gives 0x1234.
    return (data[0] << 8) | data[1];
}

size_t addressLength(AddressFamily family)
{
    // An address of no family compares no address bytes.
    return family == AddressFamily::IPv6 ? 16 : family == AddressFamily::IPv4 ? 4 : 0;
}

} // namespace

bool UdpAssociateClient::Order::operator()(const BridgeAddress &a, const BridgeAddress &b) const
{
    // Orders by family, then by raw address bytes, then by the port's stored bytes, so two keys
    // are equal only when all three match.
    if (a.family != b.family)
        return a.family < b.family;
    if (const int c = std::memcmp(a.bytes, b.bytes, addressLength(a.family)))
        return c < 0;
    return std::memcmp(&a.port, &b.port, 2) < 0;
}

UdpAssociateClient::UdpAssociateClient(EventLoop &loop, const Settings &settings, const BridgeAddress &server,
                                       std::vector<SocksAuthOffer> offers, ReplyHandler replyHandler)
    : m_loop(loop), m_settings(settings), m_server(server), m_offers(std::move(offers)),
      m_replyHandler(std::move(replyHandler))
{
}

UdpAssociateClient::~UdpAssociateClient()
{
    releaseAll();
}

void UdpAssociateClient::releaseAll()
{
    // Each release erases one entry, so the loop ends.
    while (!m_associations.empty())
        release(m_associations.begin()->second.get());
}

void UdpAssociateClient::release(UdpAssociation *association)
{
    // The search is linear because the map is keyed by address, not by pointer.
    for (auto it = m_associations.begin(); it != m_associations.end(); ++it) {
        if (it->second.get() == association) {
            // Take it out of the map before it is destroyed, so nothing
            // reached from its destructor finds it again.
            std::unique_ptr<UdpAssociation> gone = std::move(it->second);
            m_associations.erase(it);
            return;
        }
    }
}

bool UdpAssociateClient::divert(const uint8_t *packet, size_t length)
{
    UdpPacket::View view;
    if (!UdpPacket::parse(packet, length, view))
        return false;
    // An oversized payload is dropped but still reported as handled, so the stack never sees it.
    if (view.payloadLength <= size_t(m_settings.udpMtu))
        submit(view.source, view.destination, view.payload, view.payloadLength);
    return true;
}

void UdpAssociateClient::submit(const BridgeAddress &source, const BridgeAddress &destination,
                                const uint8_t *data, size_t length)
{
    auto it = m_associations.find(source);
    if (it != m_associations.end()) {
        it->second->send(destination, data, length);
        return;
    }
    // At the limit, a datagram from a new source is dropped.
    if (m_associations.size() >= m_settings.maxAssociations)
        return;
    auto association = std::make_unique<UdpAssociation>(*this, source);
    UdpAssociation *raw = association.get();
    // The association is placed in the map before start, so release(raw) can find and destroy it
    // when start fails.
    m_associations.emplace(source, std::move(association));
    if (!raw->start(destination, data, length))
        release(raw);
}

// ---- one association ---------------------------------------------------------

UdpAssociation::UdpAssociation(UdpAssociateClient &owner, const BridgeAddress &source)
    : m_owner(owner), m_source(source)
{
}

UdpAssociation::~UdpAssociation()
{
    *m_alive = false;
    m_idle.setHandler({});
    m_owner.m_loop.removeTimer(m_idle);
    m_owner.m_loop.removeTimer(m_handshake);
    if (m_haveSocket) {
        // The pending receive and send are released before the socket and the SOCKS client.
        m_socket.releaseReceive();
        m_socket.releaseSend();
    }
    m_socks.release();
    if (m_haveSocket)
        m_socket.release();
    m_firstJob.release();
}

bool UdpAssociation::start(const BridgeAddress &destination, const uint8_t *data, size_t length)
{
    EventLoop &loop = m_owner.m_loop;
    // The first datagram is copied because the caller's buffer is not kept. It is sent from a job,
    // which runs after start has created m_queue.
    m_first.assign(data, data + length);
    m_firstDestination = destination;
    // Only a first datagram to port 53 makes this a DNS association.
    m_dnsId = dnsId(destination, data, length);
    m_firstJob.init(loop, [this]() {
        std::vector<uint8_t> first = std::move(m_first);
        send(m_firstDestination, first.data(), first.size());
    });
    m_firstJob.queue();

    // The socket speaks the SOCKS server's family: it is bound next to the
    // control connection's local address.
    if (!m_socket.create(m_owner.m_server.family, loop, [this]() { onSocketError(); }))
        return false;
    m_haveSocket = true;
    // The request's destination is filled in at Connected, once the socket's address is known.
    BridgeAddress none;
    if (!m_socks.create(m_owner.m_server, m_owner.m_offers, none, true, loop,
                        [this](SocksClient::Event event) { onSocksEvent(event); }))
        return false;

    // The MTU leaves room for the largest header, so every queue slot fits a header and a payload
    // of up to udpMtu bytes.
    const int mtu = m_owner.socksMtu();
    m_socket.initSend(mtu);
    m_socket.sendInterface().setDoneHandler([this]() { onSendDone(); });
    m_queue = std::make_unique<PacketQueue>(m_owner.m_settings.queueSize, size_t(mtu));
    m_socket.initReceive(mtu);
    m_receiveBuffer.resize(size_t(mtu));
    m_socket.receiveInterface().setDoneHandler([this](int n) { onReceived(n); });
    // Receiving starts at once. Datagrams that arrive before Up are discarded by onReceived.
    m_socket.receiveInterface().receive(m_receiveBuffer.data());

    m_idle.setHandler([this]() { releaseSelf(); });
    m_idle.setInterval(m_owner.m_settings.idleMs);
    loop.setTimer(m_idle);
    m_handshake.setHandler([this]() { releaseSelf(); });
    m_handshake.setInterval(m_owner.m_settings.handshakeMs);
    // Both timers release the association. The handshake timer is removed at Up.
    loop.setTimer(m_handshake);
    return true;
}

void UdpAssociation::releaseSelf()
{
    m_owner.release(this);
}

void UdpAssociation::onSocketError()
{
    releaseSelf();
}

void UdpAssociation::onSocksEvent(SocksClient::Event event)
{
    switch (event) {
    case SocksClient::Event::Connected: {
        BridgeAddress local;
        if (!m_socks.localAddress(local)
            || (local.family != AddressFamily::IPv4 && local.family != AddressFamily::IPv6)) {
            releaseSelf();
            return;
        }
        // Port 0 lets the system choose the socket's port.
        local.port = 0;
        BridgeAddress bound;
        if (!m_socket.bind(local) || !m_socket.localAddress(bound)) {
            releaseSelf();
            return;
        }
        // The request names the address the datagrams will come from.
        m_socks.setDestination(bound);
        return;
    }
    case SocksClient::Event::Up:
        m_up = true;
        m_owner.m_loop.removeTimer(m_handshake);
        // From now on, datagrams go to the address the relay gave in its reply.
        m_socket.setSendAddresses(m_socks.boundAddress(), BridgeIpAddress());
        return;
    case SocksClient::Event::Error:
    case SocksClient::Event::Closed:
        releaseSelf();
        return;
    }
}

void UdpAssociation::send(const BridgeAddress &destination, const uint8_t *data, size_t length)
{
    // Any datagram that is not the same DNS query turns the association into an ordinary one.
    if (m_dnsId != -1 && dnsId(destination, data, length) != m_dnsId)
        m_dnsId = -1;   // an ordinary association from now on
    const size_t header = SocksMessage::udpHeaderLength(destination);
    // A destination of no family cannot be given a header, so the datagram is dropped.
    if (header == 0)
        return;
    uint8_t *slot = m_queue->beginWrite();
    if (!slot)
        return;   // queue full: dropped
    SocksMessage::writeUdpHeader(slot, destination);
    if (length > 0)     // an empty datagram may come without a buffer
        std::memcpy(slot + header, data, length);
    m_queue->commitWrite(header + length);
    if (!m_sending)
        sendNext();
}

void UdpAssociation::sendNext()
{
    size_t length = 0;
    const uint8_t *packet = m_queue->front(length);
    if (!packet)
        return;
    m_sending = true;
    // Idle time counts from the last datagram the socket has taken.
    m_owner.m_loop.removeTimer(m_idle);
    m_socket.sendInterface().send(packet, int(length));
}

void UdpAssociation::onSendDone()
{
    m_sending = false;
    // The entry is popped only now because the socket reads the packet from the queue's memory
    // until it is done.
    m_queue->pop();
    // The idle timer is armed again once the socket has taken the datagram.
    m_owner.m_loop.setTimer(m_idle);
    sendNext();
}

void UdpAssociation::onReceived(int length)
{
    // The reply handler may destroy this association, so the flag is held by a copy.
    const std::shared_ptr<bool> alive = m_alive;
    const BridgeAddress relay = m_socks.boundAddress();
    BridgeAddress remote;
    const uint8_t *payload = nullptr;
    size_t payloadLength = 0;
    // Only datagrams that come from the relay after Up, parse correctly and carry at most udpMtu
    // bytes are passed on. Any other datagram is dropped, and receiving continues.
    const bool accepted = m_up && m_socket.lastSource() == relay
        && SocksMessage::parseUdpDatagram(m_receiveBuffer.data(), size_t(length), remote, payload, payloadLength)
        && payloadLength <= size_t(m_owner.m_settings.udpMtu);
    if (!accepted) {
        m_socket.receiveInterface().receive(m_receiveBuffer.data());
        return;
    }
    const int replyId = dnsId(remote, payload, payloadLength);
    m_owner.m_replyHandler(m_source, remote, payload, payloadLength);
    if (!*alive)
        return;
    // A DNS association ends on a reply with the query's id. Any other reply turns it into an
    // ordinary association.
    if (m_dnsId != -1) {
        if (replyId == m_dnsId) {
            releaseSelf();   // the answer is back
            return;
        }
        m_dnsId = -1;
    }
    m_socket.receiveInterface().receive(m_receiveBuffer.data());
}
