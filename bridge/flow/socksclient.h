#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/loop/pendingjob.h"
#include "bridge/socket/streamconnection.h"
#include "bridge/socket/streamconnector.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class EventLoop;

// One offer of the SOCKS5 greeting: method 0 (no authentication) or 2
// (username and password, 1 to 255 bytes each).
struct SocksAuthOffer {
    uint8_t method = 0;
    std::string username;
    std::string password;
};

// The client side of one SOCKS5 connection (RFC 1928, RFC 1929): greeting,
// optional username/password, one CONNECT or UDP ASSOCIATE request. Once up
// the connection's stream interfaces belong to the user.
//
// The handler is always the last thing a client calls, so the user may
// release the client from inside it.
class SocksClient
{
public:
    enum class Event {
        Error = 1,       // any failure, before or after up
        Up = 2,          // the reply arrived: the stream is the user's
        Closed = 3,      // the server closed its side after up
        Connected = 4,   // the TCP connection to the server stands
    };
    using Handler = std::function<void(Event event)>;

    SocksClient() = default;
    ~SocksClient();
    SocksClient(const SocksClient &) = delete;
    SocksClient &operator=(const SocksClient &) = delete;

    // Fails only when the connect cannot be started.
    bool create(const BridgeAddress &server, const std::vector<SocksAuthOffer> &offers,
                const BridgeAddress &destination, bool udpAssociate, EventLoop &loop, Handler handler);
    void release();

    // Only before the request has been sent.
    void setDestination(const BridgeAddress &destination) { m_destination = destination; }
    bool isUp() const { return m_state == State::Up; }
    const BridgeAddress &boundAddress() const { return m_bound; }
    bool localAddress(BridgeAddress &out) const { return m_connection.localAddress(out); }

    // Valid when up.
    StreamPassInterface &sendInterface() { return m_connection.sendInterface(); }
    StreamReceiveInterface &receiveInterface() { return m_connection.receiveInterface(); }

private:
    enum class State {
        Connecting, Connected, SendingGreeting, ReceivingMethod, SendingPassword, ReceivingPasswordReply,
        SendingRequest, ReceivingReplyHead, ReceivingReplyAddress, Up,
    };

    void onConnected(bool isError);
    void onConnectionEvent(StreamConnection::Event event);
    void sendGreeting();
    void sendRequest();
    // Sends the whole message buffer, then calls onSent().
    void sendMessage(std::vector<uint8_t> message);
    void onSendDone(int bytes);
    void onSent();
    // Receives exactly length bytes into the message buffer, then onReceived().
    void receiveExactly(size_t length);
    void onReceiveDone(int bytes);
    void onReceived();
    void fail();

    EventLoop *m_loop = nullptr;
    Handler m_handler;
    std::vector<SocksAuthOffer> m_offers;
    const SocksAuthOffer *m_chosen = nullptr;
    BridgeAddress m_destination;
    BridgeAddress m_bound;
    bool m_udp = false;
    State m_state = State::Connecting;
    StreamConnector m_connector;
    StreamConnection m_connection;
    bool m_haveConnection = false;
    std::vector<uint8_t> m_message;
    size_t m_progress = 0;   // bytes sent or received of the message
    PendingJob m_greetingJob;
};
