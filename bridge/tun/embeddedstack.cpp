#include "bridge/tun/embeddedstack.h"

#include "bridge/loop/eventloop.h"
#include "bridge/tun/inetchecksum.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip4_frag.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

// TCP asks for its timer when connections appear; the bridge runs it all
// the time, so there is nothing to arm.
extern "C" void tcp_timer_needed(void)
{
}

// The stack's checksum routine (LWIP_CHKSUM): the folded sum of the words
// as they lie in memory.
extern "C" unsigned short vexalo_lwip_checksum(const void *data, int length)
{
    return length > 0 ? InetChecksum::sumInMemoryOrder(data, size_t(length)) : 0;
}

namespace {

EmbeddedStack *activeStack = nullptr;

// IPv4 header without options followed by a TCP header (with or without
// options) and nothing else, flags exactly ACK.
bool isPureAck(const uint8_t *d, int length)
{
    if (length < 40 || d[0] != 0x45 || d[9] != 6 || ((d[2] << 8) | d[3]) != length)
        return false;
    const int tcpHeader = (d[32] >> 4) * 4;
    return tcpHeader == length - 20 && (d[33] & 0x3F) == 0x10;
}

// Same addresses and ports (source and destination).
bool sameConnection(const uint8_t *a, const uint8_t *b)
{
    return std::memcmp(a + 12, b + 12, 12) == 0;
}

uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// The folded sum of the pseudo-header of an IPv4 TCP segment of tcpLength
// bytes whose addresses are at d + 12.
uint16_t pseudoHeaderSum(const uint8_t *d, int tcpLength)
{
    uint8_t pseudo[12];
    std::memcpy(pseudo, d + 12, 8);
    pseudo[8] = 0;
    pseudo[9] = 6;
    put16(pseudo + 10, uint32_t(tcpLength));
    return InetChecksum::sum(pseudo, sizeof pseudo);
}

// Fills in the TCP checksum of an IPv4 TCP packet (not a fragment) that the
// stack sent without one.
void fillTcpChecksum(uint8_t *d, int length)
{
    if (length < 20 || (d[0] >> 4) != 4 || d[9] != 6 || ((d[6] & 0x3F) | d[7]))
        return;
    const int ipHeader = (d[0] & 0x0F) * 4;
    const int tcpLength = length - ipHeader;
    if (ipHeader < 20 || tcpLength < 20 || ((d[2] << 8) | d[3]) != length)
        return;
    uint8_t *tcp = d + ipHeader;
    put16(tcp + 16, 0);
    put16(tcp + 16, InetChecksum::finish(InetChecksum::sum(tcp, size_t(tcpLength), pseudoHeaderSum(d, tcpLength))));
}

// IPv4 without options or fragmentation carrying TCP data, flags ACK and
// perhaps PSH: a segment that may join a run. Returns the payload length,
// or 0 when it may not.
int runnablePayload(const uint8_t *d, int length)
{
    if (length < 40 || d[0] != 0x45 || d[9] != 6 || ((d[2] << 8) | d[3]) != length || (d[6] & 0x3F) || d[7])
        return 0;
    const int tcpHeader = (d[32] >> 4) * 4;
    if (tcpHeader < 20 || 20 + tcpHeader >= length)
        return 0;
    if ((d[33] & 0x3F & ~0x08) != 0x10)
        return 0;
    return length - 20 - tcpHeader;
}

// Same acknowledgement number and window: a duplicate acknowledgement.
bool sameAckAndWindow(const uint8_t *a, const uint8_t *b)
{
    return std::memcmp(a + 28, b + 28, 4) == 0 && std::memcmp(a + 34, b + 34, 2) == 0;
}
bool lwipInitialised = false;

} // namespace

EmbeddedStack::EmbeddedStack(EventLoop &loop, int deviceMtu, uint32_t address, uint32_t netmask, Hooks hooks)
    : m_loop(loop)
    , m_deviceMtu(deviceMtu)
    , m_address(address)
    , m_netmask(netmask)
    , m_hooks(std::move(hooks))
    , m_deviceInput(loop, std::max(deviceMtu, MaxInputLength), [this](const uint8_t *data, int length) { onDeviceInput(data, length); })
    , m_tcpTimer([this]() { onTcpTimer(); }, TcpTimerIntervalMs)
    , m_writeBuffer(size_t(deviceMtu > 0 ? deviceMtu : 1))
{
    assert(!activeStack);
    activeStack = this;
    m_startJob.init(loop, [this]() { onStart(); });
    m_flushJob.init(loop, [this]() { flushOutput(); });
    if (m_hooks.writeTcpRun)
        m_run.bytes.resize(MaxRunLength);
}

EmbeddedStack::~EmbeddedStack()
{
    shutdown();
    activeStack = nullptr;
}

void EmbeddedStack::start()
{
    m_tick = 0;
    m_startJob.queue();
    m_loop.setTimer(m_tcpTimer);
}

void EmbeddedStack::shutdown()
{
    if (m_listener) {
        tcp_close(m_listener);
        m_listener = nullptr;
    }
    if (m_haveInterface) {
        netif_remove(&m_netif);
        m_haveInterface = false;
    }
    m_loop.removeTimer(m_tcpTimer);
    m_startJob.release();
    m_flushJob.release();
    m_heldCount = 0;
    m_run.length = 0;
}

bool EmbeddedStack::quitting() const
{
    return m_hooks.isQuitting && m_hooks.isQuitting();
}

void EmbeddedStack::requestQuit()
{
    if (!quitting() && m_hooks.quitRequest)
        m_hooks.quitRequest();
}

void EmbeddedStack::onDeviceInput(const uint8_t *data, int length)
{
    // The bytes are consumed before this returns, so the next read may start.
    m_deviceInput.done();
    if (m_hooks.divert && m_hooks.divert(data, length))
        return;
    if (!m_haveInterface || length <= 0 || length > MaxInputLength)
        return;
    pbuf *p = pbuf_alloc(PBUF_RAW, u16_t(length), PBUF_POOL);
    if (!p)
        return;     // out of buffers: TCP retransmits
    if (pbuf_take(p, data, u16_t(length)) != ERR_OK)
        std::abort();
    if (m_netif.input(p, &m_netif) != ERR_OK)
        pbuf_free(p);
}

void EmbeddedStack::onStart()
{
    if (!lwipInitialised) {
        lwip_init();
        lwipInitialised = true;
    }
    ip4_addr_t address, netmask, gateway;
    ip4_addr_set_u32(&address, m_address);
    ip4_addr_set_u32(&netmask, m_netmask);
    ip4_addr_set_zero(&gateway);
    if (!netif_add(&m_netif, &address, &netmask, &gateway, this, &EmbeddedStack::netifInit,
                   &EmbeddedStack::netifInput)) {
        requestQuit();
        return;
    }
    m_haveInterface = true;
    if (m_hooks.writeTcpRun) {
        // The stack's TCP data leaves in runs whose checksums the system
        // completes; the other TCP packets get theirs on the way out
        // (output): the stack sums no data twice.
        NETIF_SET_CHECKSUM_CTRL(&m_netif, NETIF_CHECKSUM_ENABLE_ALL & ~NETIF_CHECKSUM_GEN_TCP);
    }
    // The only interface: "tw0", whatever lwIP counted before (a stack that
    // was started and shut down earlier in the same process).
    m_netif.num = 0;
    netif_set_up(&m_netif);
    netif_set_link_up(&m_netif);
    netif_set_tcp_catch_all(&m_netif, 1);
    netif_set_default(&m_netif);

    tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) {
        requestQuit();
        return;
    }
    if (tcp_bind_to_netif_name(pcb, "tw0") != ERR_OK) {
        tcp_close(pcb);
        requestQuit();
        return;
    }
    tcp_bind_netif(pcb, &m_netif);
    tcp_pcb *listener = tcp_listen_with_backlog(pcb, 255);
    if (!listener) {
        tcp_close(pcb);
        requestQuit();
        return;
    }
    m_listener = listener;
    tcp_arg(m_listener, this);
    tcp_accept(m_listener, &EmbeddedStack::acceptCallback);
}

void EmbeddedStack::onTcpTimer()
{
    m_loop.setTimer(m_tcpTimer);
    tcp_tmr();
    m_tick = (m_tick + 1) % 4;
    if (m_tick == 0)
        ip_reass_tmr();
}

err_t EmbeddedStack::netifInit(netif *nif)
{
    nif->name[0] = 't';
    nif->name[1] = 'w';
    nif->output = &EmbeddedStack::netifOutput;
    return ERR_OK;
}

err_t EmbeddedStack::netifInput(pbuf *p, netif *nif)
{
    const int version = p->len > 0 ? static_cast<const uint8_t *>(p->payload)[0] >> 4 : 0;
    if (version == 4)
        return ip4_input(p, nif);
    // IPv6 and anything else: not bridged.
    pbuf_free(p);
    return ERR_OK;
}

err_t EmbeddedStack::netifOutput(netif *nif, pbuf *p, const ip4_addr_t *)
{
    return static_cast<EmbeddedStack *>(nif->state)->output(p);
}

err_t EmbeddedStack::output(pbuf *p)
{
    if (quitting())
        return ERR_OK;
    if (holdAck(p) || addToRun(p))
        return ERR_OK;
    flushOutput();
    if (!p->next && !m_hooks.writeTcpRun) {
        if (p->len <= m_deviceMtu)
            writeToDevice(static_cast<const uint8_t *>(p->payload), p->len);
        return ERR_OK;
    }
    if (p->tot_len > m_deviceMtu)
        return ERR_OK;
    int length = 0;
    for (pbuf *q = p; q; q = q->next) {
        std::memcpy(m_writeBuffer.data() + length, q->payload, q->len);
        length += q->len;
    }
    if (m_hooks.writeTcpRun)
        fillTcpChecksum(m_writeBuffer.data(), length);
    writeToDevice(m_writeBuffer.data(), length);
    return ERR_OK;
}

bool EmbeddedStack::holdAck(const pbuf *p)
{
    if (p->next || p->len > MaxAckLength || p->len > m_deviceMtu)
        return false;
    const auto *data = static_cast<const uint8_t *>(p->payload);
    if (!isPureAck(data, p->len))
        return false;
    HeldAck *slot = nullptr;
    for (int i = 0; i < m_heldCount; ++i) {
        if (sameConnection(m_heldAcks[size_t(i)].bytes, data)) {
            slot = &m_heldAcks[size_t(i)];
            break;
        }
    }
    if (slot && sameAckAndWindow(slot->bytes, data)) {
        // A duplicate tells the peer something by itself: both go out.
        writeToDevice(slot->bytes, slot->length);
        if (quitting())
            return true;
    } else if (!slot) {
        if (m_heldCount == MaxHeldAcks)
            flushAcks();
        slot = &m_heldAcks[size_t(m_heldCount++)];
    }
    std::memcpy(slot->bytes, data, p->len);
    slot->length = p->len;
    if (m_hooks.writeTcpRun)
        fillTcpChecksum(slot->bytes, slot->length);
    m_flushJob.queueWhenIdle();
    return true;
}

void EmbeddedStack::dropHeldAck(const uint8_t *packet)
{
    for (int i = 0; i < m_heldCount; ++i) {
        if (sameConnection(m_heldAcks[size_t(i)].bytes, packet)) {
            for (int j = i + 1; j < m_heldCount; ++j)
                m_heldAcks[size_t(j - 1)] = m_heldAcks[size_t(j)];
            --m_heldCount;
            return;
        }
    }
}

bool EmbeddedStack::addToRun(const pbuf *p)
{
    if (m_run.bytes.empty() || p->tot_len > m_deviceMtu)
        return false;
    // The headers decide; they are in the first piece of what lwIP sends.
    const auto *first = static_cast<const uint8_t *>(p->payload);
    if (p->len < 40)
        return false;
    uint8_t headers[60];
    const int headersLength = 20 + (first[32] >> 4) * 4;
    if (headersLength > p->len || headersLength > int(sizeof(headers)))
        return false;
    std::memcpy(headers, first, size_t(headersLength));
    // runnablePayload reads only the headers and the total length.
    const int payload = runnablePayload(headers, p->tot_len);
    if (payload <= 0)
        return false;

    TcpRun &run = m_run;
    const uint32_t seq = get32(headers + 24);
    const bool joins = run.length > 0 && run.headers == headersLength && run.lastFull && payload <= run.segment
        && run.nextSeq == seq && run.length + payload <= MaxRunLength
        && std::memcmp(run.bytes.data() + 12, headers + 12, 12) == 0          // addresses and ports
        && std::memcmp(run.bytes.data() + 28, headers + 28, 4) == 0           // acknowledgement
        && std::memcmp(run.bytes.data() + 34, headers + 34, 2) == 0           // window
        && std::memcmp(run.bytes.data() + 40, headers + 40, size_t(headersLength - 40)) == 0;   // options
    if (!joins) {
        flushRun();
        if (quitting())
            return true;
        std::memcpy(run.bytes.data(), headers, size_t(headersLength));
        run.length = headersLength;
        run.headers = headersLength;
        run.segment = payload;
        run.lastFull = true;
    } else {
        run.bytes[33] |= headers[33] & 0x08;     // PSH of any segment
        run.lastFull = payload == run.segment;
    }
    // This segment's acknowledgement and window are newer than one held.
    dropHeldAck(headers);
    int skip = headersLength;
    for (const pbuf *q = p; q; q = q->next) {
        const int take = q->len - skip;
        if (take > 0) {
            std::memcpy(run.bytes.data() + run.length, static_cast<const uint8_t *>(q->payload) + skip, size_t(take));
            run.length += take;
        }
        skip = take < 0 ? -take : 0;
    }
    run.nextSeq = seq + uint32_t(payload);
    m_flushJob.queueWhenIdle();
    return true;
}

void EmbeddedStack::flushRun()
{
    TcpRun &run = m_run;
    if (run.length == 0)
        return;
    const int length = run.length;
    run.length = 0;
    if (quitting())
        return;
    // One segment or many: the stack left the checksum to the system, which
    // completes it from the pseudo-header's sum.
    uint8_t *d = run.bytes.data();
    put16(d + 2, uint32_t(length));
    put16(d + 10, 0);
    put16(d + 10, InetChecksum::finish(InetChecksum::sum(d, 20)));
    put16(d + 36, pseudoHeaderSum(d, length - 20));
    PendingJob marker;
    marker.init(m_loop);
    marker.queue();
    m_hooks.writeTcpRun(d, length, run.headers, run.segment);
    m_loop.synchronize(marker);
}

void EmbeddedStack::flushOutput()
{
    m_flushJob.unqueue();
    flushRun();
    flushAcks();
}

void EmbeddedStack::flushAcks()
{
    if (m_heldCount == 0)
        return;
    // Taken first: a write may run jobs that hold new acknowledgements.
    const int count = m_heldCount;
    HeldAck held[MaxHeldAcks];
    std::memcpy(held, m_heldAcks.data(), sizeof(HeldAck) * size_t(count));
    m_heldCount = 0;
    for (int i = 0; i < count && !quitting(); ++i)
        writeToDevice(held[i].bytes, held[i].length);
}

void EmbeddedStack::writeToDevice(const uint8_t *data, int length)
{
    if (!m_hooks.writeToDevice)
        return;
    PendingJob marker;
    marker.init(m_loop);
    marker.queue();
    m_hooks.writeToDevice(data, length);
    m_loop.synchronize(marker);
}

err_t EmbeddedStack::acceptCallback(void *arg, tcp_pcb *newConnection, err_t error)
{
    auto *self = static_cast<EmbeddedStack *>(arg);
    if (!self->m_hooks.accept)
        return ERR_MEM;
    return self->m_hooks.accept(newConnection, error);
}
