/*
 * Drives one SOCKS5 handshake as a state machine over a stream connection. create starts the TCP
 * connect; onConnected builds the connection, installs the send and receive done handlers and
 * queues the greeting. Each step sends a whole message through sendMessage and onSendDone, then
 * reads a fixed length through receiveExactly and onReceiveDone, and onSent and onReceived pick
 * the next step from m_state. m_message and m_progress are reused by every step. After the reply
 * the interfaces are recreated and the handler gets Up; any failure goes through fail.
 */
#include "bridge/flow/socksclient.h"

#include "bridge/loop/eventloop.h"
#include "bridge/flow/socksmessage.h"

SocksClient::~SocksClient()
{
    release();
}

bool SocksClient::create(const BridgeAddress &server, const std::vector<SocksAuthOffer> &offers,
                         const BridgeAddress &destination, bool udpAssociate, EventLoop &loop, Handler handler)
{
    // A client can be created again; whatever the earlier run held is released first.
    release();
    m_loop = &loop;
    m_handler = std::move(handler);
    m_offers = offers;
    m_chosen = nullptr;
    m_destination = destination;
    m_bound = BridgeAddress();
    m_udp = udpAssociate;
    m_state = State::Connecting;
    if (!m_connector.create(server, loop, [this](bool isError) { onConnected(isError); })) {
        // A null loop marks the client as not created, so release() stays a no-op.
        m_loop = nullptr;
        return false;
    }
    m_greetingJob.init(loop, [this]() { sendGreeting(); });
    return true;
}

void SocksClient::release()
{
    // Does nothing when never created or already released, so the destructor can always call it.
    if (!m_loop)
        return;
    m_greetingJob.release();
    if (m_haveConnection) {
        m_connection.release();
        m_haveConnection = false;
    }
    m_connector.release();
    m_message.clear();
    m_message.shrink_to_fit();
    m_loop = nullptr;
}

void SocksClient::fail()
{
    // The handler may release this client: nothing may follow it.
    m_handler(Event::Error);
}

void SocksClient::onConnected(bool isError)
{
    if (isError) {
        fail();
        return;
    }
    if (!m_connection.create(m_connector, *m_loop,
                             [this](StreamConnection::Event event) { onConnectionEvent(event); })) {
        fail();
        return;
    }
    m_haveConnection = true;
    m_connection.initSend();
    m_connection.initReceive();
    m_connection.sendInterface().setDoneHandler([this](int bytes) { onSendDone(bytes); });
    m_connection.receiveInterface().setDoneHandler([this](int bytes) { onReceiveDone(bytes); });
    m_state = State::Connected;
    // Queued before the handler runs, because the handler may release this client, and release()
    // cancels the job.
    m_greetingJob.queue();
    m_handler(Event::Connected);
}

void SocksClient::onConnectionEvent(StreamConnection::Event event)
{
    // After Up the server closing its side is Closed; any other event, and any event before Up, is
    // an error.
    if (m_state == State::Up && event == StreamConnection::Event::ReceiveClosed) {
        m_handler(Event::Closed);
        return;
    }
    fail();
}

void SocksClient::sendGreeting()
{
    std::vector<uint8_t> methods;
    // One method byte per offer, in the order of m_offers.
    for (const SocksAuthOffer &offer : m_offers)
        methods.push_back(offer.method);
    std::vector<uint8_t> greeting = SocksMessage::greeting(methods);
    if (greeting.empty()) {
        fail();
        return;
    }
    m_state = State::SendingGreeting;
    sendMessage(std::move(greeting));
}

void SocksClient::sendRequest()
{
    std::vector<uint8_t> request = SocksMessage::request(
        m_udp ? SocksMessage::CommandUdpAssociate : SocksMessage::CommandConnect, m_destination);
    if (request.empty()) {
        fail();
        return;
    }
    m_state = State::SendingRequest;
    sendMessage(std::move(request));
}

void SocksClient::sendMessage(std::vector<uint8_t> message)
{
    m_message = std::move(message);
    m_progress = 0;
    // The send may complete in parts; onSendDone sends the rest.
    m_connection.sendInterface().send(m_message.data(), int(m_message.size()));
}

void SocksClient::onSendDone(int bytes)
{
    m_progress += size_t(bytes);
    // With a 4-byte greeting and a first send of 3 bytes, progress is 3 and the last byte is sent
    // from offset 3.
    if (m_progress < m_message.size()) {
        m_connection.sendInterface().send(m_message.data() + m_progress, int(m_message.size() - m_progress));
        return;
    }
    onSent();
}

void SocksClient::onSent()
{
    switch (m_state) {
    case State::SendingGreeting:
        m_state = State::ReceivingMethod;
        // The method reply is two bytes: version and the chosen method.
        receiveExactly(2);
        return;
    case State::SendingPassword:
        m_state = State::ReceivingPasswordReply;
        receiveExactly(2);
        return;
    case State::SendingRequest:
        m_state = State::ReceivingReplyHead;
        // The reply head is version, reply code, reserved byte and address type.
        receiveExactly(4);
        return;
    default:
        fail();
        return;
    }
}

void SocksClient::receiveExactly(size_t length)
{
    m_message.assign(length, 0);
    m_progress = 0;
    m_connection.receiveInterface().receive(m_message.data(), int(length));
}

void SocksClient::onReceiveDone(int bytes)
{
    m_progress += size_t(bytes);
    if (m_progress < m_message.size()) {
        m_connection.receiveInterface().receive(m_message.data() + m_progress, int(m_message.size() - m_progress));
        return;
    }
    onReceived();
}

void SocksClient::onReceived()
{
    switch (m_state) {
    case State::ReceivingMethod: {
        m_chosen = nullptr;
        // A method the server picks that was not offered leaves m_chosen null and fails.
        if (m_message[0] == SocksMessage::Version) {
            for (const SocksAuthOffer &offer : m_offers) {
                if (offer.method == m_message[1]) {
                    m_chosen = &offer;
                    break;
                }
            }
        }
        if (!m_chosen) {
            fail();
            return;
        }
        if (m_chosen->method == SocksMessage::MethodNone) {
            sendRequest();
            return;
        }
        if (m_chosen->method == SocksMessage::MethodPassword) {
            std::vector<uint8_t> auth = SocksMessage::passwordRequest(m_chosen->username, m_chosen->password);
            if (auth.empty()) {
                fail();
                return;
            }
            m_state = State::SendingPassword;
            sendMessage(std::move(auth));
            return;
        }
        // No other method is ever offered; one that is gets no answer.
        return;
    }
    case State::ReceivingPasswordReply:
        // The password reply must carry subnegotiation version 1 and status 0.
        if (m_message[0] != 1 || m_message[1] != 0) {
            fail();
            return;
        }
        sendRequest();
        return;
    case State::ReceivingReplyHead: {
        const int tail = SocksMessage::replyTailLength(m_message.data());
        if (tail < 0) {
            fail();
            return;
        }
        const uint8_t type = m_message[3];
        // For IPv4 the tail is 6 bytes, so the buffer holds 7 with the type at [0]; progress
        // starts at 1 because that byte is already there, and 6 bytes are received at offset 1.
        m_message.assign(size_t(tail) + 1, 0);
        m_message[0] = type;   // kept in front of the address bytes
        m_progress = 1;
        m_state = State::ReceivingReplyAddress;
        m_connection.receiveInterface().receive(m_message.data() + 1, tail);
        return;
    }
    case State::ReceivingReplyAddress:
        m_bound = SocksMessage::replyAddress(m_message[0], m_message.data() + 1);
        m_message.clear();
        m_message.shrink_to_fit();
        // Fresh interfaces with nothing in flight for the user.
        m_connection.releaseSend();
        m_connection.releaseReceive();
        m_connection.initSend();
        m_connection.initReceive();
        m_state = State::Up;
        // The handler comes last, since it may release the client.
        m_handler(Event::Up);
        return;
    default:
        fail();
        return;
    }
}
