#pragma once

#include "bridge/socket/bridgeaddress.h"
#include "bridge/loop/intrusivelist.h"
#include "bridge/flow/socksclient.h"
#include "bridge/loop/pendingjob.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lwip/err.h"

struct pbuf;
struct tcp_pcb;
class EventLoop;

// One TCP connection of an application, accepted by the embedded stack with
// the address it connected to as its local side, relayed through one SOCKS5
// CONNECT. Bounded both ways: the stack's receive window equals the client
// buffer, and at most one SOCKS read is ahead of the application's
// acknowledgements.
//
// Bytes from the application go to the SOCKS server once the loop has no
// more packets to hand over (or once FlushThreshold bytes are buffered), so
// that a burst of segments leaves in one write instead of one per segment.
class TcpFlow
{
public:
    static constexpr int ClientBufferSize = TCP_WND;
    // One read from the SOCKS server fills at most the stack's send buffer.
    static constexpr int SocksBufferSize = TCP_SND_BUF;
    static constexpr int FlushThreshold = ClientBufferSize / 2;

    // What every flow shares: the SOCKS server, the offers and the list of
    // live flows.
    struct Context;

    // The listener's accept callback.
    static err_t accept(Context &context, tcp_pcb *connection, err_t error);

    const BridgeAddress &destination() const { return m_destination; }
    const BridgeAddress &source() const { return m_source; }

private:
    explicit TcpFlow(Context &context) : m_context(context) {}
    ~TcpFlow() = default;

    static err_t onStackReceive(void *arg, tcp_pcb *pcb, pbuf *p, err_t error);
    static err_t onStackReceiveDiscarded(void *arg, tcp_pcb *pcb, pbuf *p, err_t error);
    static err_t onStackSent(void *arg, tcp_pcb *pcb, uint16_t length);
    static void onStackError(void *arg, err_t error);
    // What a stack callback for pcb returns after the flow's work.
    err_t callbackResult(tcp_pcb *pcb) const;

    void onSocksEvent(SocksClient::Event event);
    void onSocksSendDone(int bytes);
    void sendClientBuffer();
    void onFlush();
    void onSocksReceiveDone(int bytes);
    void startSocksReceive();
    bool writeOut();

    void releaseClient();
    void abortClient();
    void detachCallbacks();
    void clientGone();
    void releaseSocks();
    void releaseFlow();

    Context &m_context;
    ListLink<TcpFlow> m_link;
    bool m_aborted = false;
    BridgeAddress m_destination;
    BridgeAddress m_source;
    tcp_pcb *m_pcb = nullptr;
    bool m_clientClosed = false;
    uint8_t m_clientBuffer[ClientBufferSize];
    int m_clientUsed = 0;
    bool m_sending = false;     // a SOCKS send of the client buffer is in flight
    PendingJob m_flushJob;      // queued when idle while bytes wait to be sent
    SocksClient m_socks;
    bool m_socksUp = false;
    bool m_socksClosed = false;
    uint8_t m_socksBuffer[SocksBufferSize];
    int m_socksLength = -1;
    int m_socksWritten = 0;
    bool m_waitingForRoom = false;
    int m_unacknowledged = 0;
};

struct TcpFlow::Context {
    Context(EventLoop &loop, const BridgeAddress &server, std::vector<SocksAuthOffer> offers)
        : loop(loop), server(server), offers(std::move(offers)) {}
    ~Context();
    // Aborts every connection and releases every flow (shutdown).
    void releaseAll();

    EventLoop &loop;
    BridgeAddress server;
    std::vector<SocksAuthOffer> offers;
    IntrusiveList<TcpFlow, &TcpFlow::m_link> flows;
    size_t count = 0;
    // The stack connection that a flow aborted during the current stack
    // callback, so that the callback can answer ERR_ABRT.
    tcp_pcb *abortedNow = nullptr;
};
