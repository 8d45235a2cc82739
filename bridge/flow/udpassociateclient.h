#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/flow/socksclient.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class EventLoop;
class UdpAssociation;

// Carries the applications' UDP datagrams through SOCKS5 UDP ASSOCIATE: one
// association per application source address and port, created by its first
// datagram. An association opened by a DNS query ends when its answer is
// back; any other ends when it has sent nothing for the idle time.
class UdpAssociateClient
{
public:
    // (application source, remote the reply comes from, payload)
    using ReplyHandler = std::function<void(const BridgeAddress &source, const BridgeAddress &remote,
                                            const uint8_t *data, size_t length)>;

    struct Settings {
        int udpMtu = 0;                  // largest payload relayed either way
        size_t maxAssociations = 4096;
        size_t queueSize = 16;           // datagrams waiting per association
        int64_t idleMs = 10000;
        int64_t handshakeMs = 10000;     // SOCKS side must be up by then
    };

    // The largest SOCKS5 UDP request header (IPv6).
    static constexpr int MaxHeader = 22;

    UdpAssociateClient(EventLoop &loop, const Settings &settings, const BridgeAddress &server,
                       std::vector<SocksAuthOffer> offers, ReplyHandler replyHandler);
    ~UdpAssociateClient();
    UdpAssociateClient(const UdpAssociateClient &) = delete;
    UdpAssociateClient &operator=(const UdpAssociateClient &) = delete;

    // Offered every packet read from the device before the stack sees it;
    // true when it was a well-formed IPv4 UDP datagram (even if dropped later).
    bool divert(const uint8_t *packet, size_t length);
    void submit(const BridgeAddress &source, const BridgeAddress &destination, const uint8_t *data,
                size_t length);

    size_t count() const { return m_associations.size(); }
    int socksMtu() const { return m_settings.udpMtu + MaxHeader; }
    void releaseAll();

private:
    friend class UdpAssociation;
    struct Order {
        bool operator()(const BridgeAddress &a, const BridgeAddress &b) const;
    };
    void release(UdpAssociation *association);

    EventLoop &m_loop;
    Settings m_settings;
    BridgeAddress m_server;
    std::vector<SocksAuthOffer> m_offers;
    ReplyHandler m_replyHandler;
    std::map<BridgeAddress, std::unique_ptr<UdpAssociation>, Order> m_associations;
};
