/*
 * Relays each TCP connection that the embedded stack accepts through its own SOCKS5 CONNECT. Bytes
 * from the application are copied into the flow's client buffer and sent to the SOCKS side in
 * batches, and the stack's window reopens only as those sends complete. The SOCKS side is read
 * into one buffer at a time, which is written into the connection as the stack's send buffer
 * allows, and the next read starts only once all of it is written. Teardown goes through
 * releaseClient or abortClient, then clientGone, releaseSocks and finally releaseFlow, which
 * deletes the flow. Every stack callback first clears Context::abortedNow, and returns ERR_ABRT
 * when the flow aborted that connection during the callback.
 */
#include "bridge/flow/tcpflow.h"

#include "bridge/loop/eventloop.h"
#include "bridge/loop/pendingjob.h"

#include <cstring>
#include <new>

#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace {

BridgeAddress fromLwip(const ip_addr_t &ip, uint16_t port)
{
    // Only the IPv4 part of the lwIP address is read.
    const uint32_t addr = ip_2_ip4(&ip)->addr;   // network byte order
    // The port is converted to network byte order so that it matches the address bytes.
    return BridgeAddress::ipv4(reinterpret_cast<const uint8_t *>(&addr), lwip_htons(port));
}

// Runs an action, then every job it queued (and theirs) before returning.
template <typename Action>
void synchronized(EventLoop &loop, Action action)
{
    PendingJob marker;
    marker.init(loop);
    marker.queue();
    action();
    loop.synchronize(marker);
    marker.release();
}

} // namespace

TcpFlow::Context::~Context()
{
    releaseAll();
}

void TcpFlow::Context::releaseAll()
{
    // The loop ends only because releaseFlow unlinks each flow from the list. abortedNow is not
    // set here because no stack callback is running.
    while (TcpFlow *flow = flows.front()) {
        if (!flow->m_clientClosed) {
            flow->detachCallbacks();
            tcp_abort(flow->m_pcb);
            flow->m_aborted = true;
            flow->m_clientClosed = true;
        }
        if (!flow->m_socksClosed) {
            flow->m_socks.release();
            flow->m_socksClosed = true;
        }
        flow->releaseFlow();
    }
}

err_t TcpFlow::accept(Context &context, tcp_pcb *pcb, err_t error)
{
    if (error != ERR_OK || !pcb)
        return ERR_VAL;
    TcpFlow *flow = new (std::nothrow) TcpFlow(context);
    if (!flow)
        return ERR_MEM;
    // Cleared first so that the check at the end sees only aborts made while accept runs.
    context.abortedNow = nullptr;
    // The marker is queued before the SOCKS client is created, so that the jobs this setup queues
    // run in the synchronize call below, before accept returns.
    PendingJob marker;
    marker.init(context.loop);
    marker.queue();

    flow->m_destination = fromLwip(pcb->local_ip, pcb->local_port);
    flow->m_source = fromLwip(pcb->remote_ip, pcb->remote_port);
    // On failure the flow is not yet listed and no callback points at it, so it can be deleted
    // directly.
    if (!flow->m_socks.create(context.server, context.offers, flow->m_destination, false, context.loop,
                              [flow](SocksClient::Event event) { flow->onSocksEvent(event); })) {
        marker.release();
        delete flow;
        return ERR_MEM;
    }
    // The flow is listed only once its SOCKS client exists, so releaseAll never meets a half-built
    // flow.
    context.flows.pushBack(*flow);
    ++context.count;
    flow->m_flushJob.init(context.loop, [flow]() { flow->onFlush(); });
    flow->m_pcb = pcb;
    tcp_arg(pcb, flow);
    tcp_err(pcb, &TcpFlow::onStackError);
    tcp_recv(pcb, &TcpFlow::onStackReceive);

    context.loop.synchronize(marker);
    marker.release();
    // A job run by synchronize may have aborted this connection, and then the stack must be told
    // ERR_ABRT.
    return context.abortedNow == pcb ? ERR_ABRT : ERR_OK;
}

err_t TcpFlow::callbackResult(tcp_pcb *pcb) const
{
    // ERR_ABRT tells lwIP that the connection was aborted inside the callback and must not be
    // touched again.
    return m_context.abortedNow == pcb ? ERR_ABRT : ERR_OK;
}

err_t TcpFlow::onStackReceive(void *arg, tcp_pcb *pcb, pbuf *p, err_t)
{
    TcpFlow *flow = static_cast<TcpFlow *>(arg);
    Context &context = flow->m_context;
    context.abortedNow = nullptr;
    // A null pbuf is the application's FIN.
    if (!p) {
        // The application closed its sending side. No half-closed relay:
        // what the server still sends is not delivered.
        flow->releaseClient();
        return context.abortedNow == pcb ? ERR_ABRT : ERR_OK;
    }
    const int length = p->tot_len;
    // Data that does not fit is refused whole. For example, with 1000 bytes free, a 1200-byte pbuf
    // is refused and nothing is copied. tcp_recved is not called here: the window reopens only in
    // onSocksSendDone, which keeps the stack from delivering more than the buffer holds.
    if (length > ClientBufferSize - flow->m_clientUsed)
        return ERR_MEM;   // the stack keeps the data and offers it again
    pbuf_copy_partial(p, flow->m_clientBuffer + flow->m_clientUsed, uint16_t(length), 0);
    flow->m_clientUsed += length;
    pbuf_free(p);
    // While a send is in flight, onSocksSendDone picks up the new bytes. Before Up, onSocksEvent
    // sends what has been buffered.
    if (flow->m_socksUp && !flow->m_sending) {
        if (flow->m_clientUsed >= FlushThreshold)
            synchronized(context.loop, [flow]() { flow->sendClientBuffer(); });
        else
            flow->m_flushJob.queueWhenIdle();
    }
    return context.abortedNow == pcb ? ERR_ABRT : ERR_OK;
}

err_t TcpFlow::onStackReceiveDiscarded(void *, tcp_pcb *pcb, pbuf *p, err_t)
{
    // The server side is gone while its last bytes still go to the
    // application: what the application sends now has nowhere to go, and its
    // FIN must not close the connection under the flow (the sent callback
    // closes it once everything is delivered).
    if (p) {
        // The window is still reopened so that the application is not stalled while its data is
        // thrown away.
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
    }
    return ERR_OK;
}

void TcpFlow::sendClientBuffer()
{
    // The flush job is unqueued so that it does not start a second send of the same bytes.
    m_flushJob.unqueue();
    m_sending = true;
    m_socks.sendInterface().send(m_clientBuffer, m_clientUsed);
}

void TcpFlow::onFlush()
{
    if (m_socksUp && !m_socksClosed && !m_sending && m_clientUsed > 0)
        sendClientBuffer();
}

void TcpFlow::onSocksSendDone(int bytes)
{
    m_sending = false;
    // A send may take only part of the buffer. For example, with 3000 bytes used and 1200 sent,
    // the other 1800 bytes move to the front and the window grows by 1200.
    std::memmove(m_clientBuffer, m_clientBuffer + bytes, size_t(m_clientUsed - bytes));
    m_clientUsed -= bytes;
    // Once the client side is closed there is no connection left to reopen a window on.
    if (!m_clientClosed)
        tcp_recved(m_pcb, uint16_t(bytes));
    if (m_clientUsed > 0) {
        sendClientBuffer();
        return;
    }
    // The client left and every buffered byte went out, so the SOCKS side can go.
    if (m_clientClosed)
        releaseSocks();
}

void TcpFlow::onSocksEvent(SocksClient::Event event)
{
    switch (event) {
    case SocksClient::Event::Error:
    case SocksClient::Event::Closed:
        releaseSocks();
        return;
    case SocksClient::Event::Connected:
        return;
    case SocksClient::Event::Up:
        break;
    }
    // The handlers are set only at Up. m_socksLength -1 means no SOCKS data waits to be written.
    m_socks.sendInterface().setDoneHandler([this](int bytes) { onSocksSendDone(bytes); });
    m_socks.receiveInterface().setDoneHandler([this](int bytes) { onSocksReceiveDone(bytes); });
    m_socksLength = -1;
    m_unacknowledged = 0;
    if (!m_clientClosed)
        tcp_sent(m_pcb, &TcpFlow::onStackSent);
    m_socksUp = true;
    if (m_clientUsed > 0)
        sendClientBuffer();
    if (!m_clientClosed)
        startSocksReceive();
}

void TcpFlow::startSocksReceive()
{
    m_socks.receiveInterface().receive(m_socksBuffer, SocksBufferSize);
}

void TcpFlow::onSocksReceiveDone(int bytes)
{
    if (m_clientClosed)
        return;
    // Together with writeOut, this keeps at most one SOCKS read ahead of the application: a new
    // read starts only once this one is fully written.
    m_socksLength = bytes;
    m_socksWritten = 0;
    m_waitingForRoom = false;
    if (writeOut() && m_socksLength == -1)
        startSocksReceive();
}

bool TcpFlow::writeOut()
{
    while (true) {
        // Each chunk is bounded by the free send buffer. For example, with 5000 bytes pending and
        // 2920 free, 2920 bytes are written and the next pass finds nothing free and stops.
        const int chunk = std::min(m_socksLength - m_socksWritten, int(tcp_sndbuf(m_pcb)));
        if (chunk <= 0)
            break;
        // The copy flag is needed because m_socksBuffer is reused by the next read.
        const err_t err = tcp_write(m_pcb, m_socksBuffer + m_socksWritten, uint16_t(chunk), TCP_WRITE_FLAG_COPY);
        // ERR_MEM is not fatal: the rest goes out from onStackSent.
        if (err == ERR_MEM)
            break;
        if (err != ERR_OK) {
            abortClient();
            // A false result means the connection is gone, and callers must not touch it.
            return false;
        }
        m_socksWritten += chunk;
        m_unacknowledged += chunk;
    }
    if (tcp_output(m_pcb) != ERR_OK) {
        abortClient();
        return false;
    }
    if (m_socksWritten == m_socksLength) {
        m_socksLength = -1;
        return true;
    }
    if (m_unacknowledged == 0) {
        // Nothing in flight, so no sent callback would ever come.
        abortClient();
        return false;
    }
    m_waitingForRoom = true;
    return true;
}

err_t TcpFlow::onStackSent(void *arg, tcp_pcb *pcb, uint16_t length)
{
    TcpFlow *flow = static_cast<TcpFlow *>(arg);
    Context &context = flow->m_context;
    context.abortedNow = nullptr;
    flow->m_unacknowledged -= length;
    // A positive m_socksLength means a read is still partly unwritten.
    if (flow->m_socksLength > 0) {
        flow->m_waitingForRoom = false;
        // The read is started under synchronized so that what it triggers, including an abort,
        // happens before this callback returns its result.
        if (flow->writeOut() && flow->m_socksLength == -1 && !flow->m_socksClosed)
            synchronized(context.loop, [flow]() { flow->startSocksReceive(); });
    } else if (flow->m_socksClosed && flow->m_unacknowledged == 0) {
        flow->releaseClient();
    }
    return context.abortedNow == pcb ? ERR_ABRT : ERR_OK;
}

void TcpFlow::onStackError(void *arg, err_t)
{
    // The stack has freed the connection already.
    TcpFlow *flow = static_cast<TcpFlow *>(arg);
    // Cleared so that nothing later uses the connection the stack has already freed.
    flow->m_pcb = nullptr;
    flow->clientGone();
}

void TcpFlow::detachCallbacks()
{
    // With the arg cleared, no further stack callback reaches this flow.
    tcp_arg(m_pcb, nullptr);
    tcp_err(m_pcb, nullptr);
    tcp_recv(m_pcb, nullptr);
    tcp_sent(m_pcb, nullptr);
}

void TcpFlow::releaseClient()
{
    detachCallbacks();
    // When tcp_close fails, the connection is aborted instead, and the abort is recorded for the
    // running callback's result.
    if (tcp_close(m_pcb) != ERR_OK) {
        tcp_abort(m_pcb);
        m_aborted = true;
        m_context.abortedNow = m_pcb;
    }
    m_pcb = nullptr;
    clientGone();
}

void TcpFlow::abortClient()
{
    detachCallbacks();
    tcp_abort(m_pcb);
    m_aborted = true;
    m_context.abortedNow = m_pcb;
    m_pcb = nullptr;
    clientGone();
}

void TcpFlow::clientGone()
{
    m_clientClosed = true;
    // The SOCKS side is still open, so the flow stays alive.
    if (!m_socksClosed) {
        // Bytes the application sent still go out once the server is up; a
        // server that never came up is given up at once.
        if (m_socksUp && m_clientUsed > 0)
            return;
        releaseSocks();
        return;
    }
    releaseFlow();
}

void TcpFlow::releaseSocks()
{
    const bool wasUp = m_socksUp;
    // The connection stays open to deliver the last SOCKS bytes, so later data from the
    // application is discarded instead of being buffered.
    if (wasUp && !m_clientClosed)
        tcp_recv(m_pcb, &TcpFlow::onStackReceiveDiscarded);
    m_socks.release();
    m_socksClosed = true;
    // The SOCKS client is released, so a send that was in flight will not report back.
    m_sending = false;
    m_flushJob.unqueue();
    // Pending or unacknowledged SOCKS bytes keep the client side open, and onStackSent closes it.
    if (wasUp && !m_clientClosed && (m_socksLength >= 0 || m_unacknowledged > 0))
        return;   // the sent callback closes the client side when done
    if (!m_clientClosed) {
        releaseClient();
        return;
    }
    releaseFlow();
}

void TcpFlow::releaseFlow()
{
    // The last step: after delete this, no member may be used.
    m_flushJob.release();
    m_context.flows.remove(*this);
    --m_context.count;
    delete this;
}
