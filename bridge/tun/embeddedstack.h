#pragma once

#include "bridge/socket/packetpassinterface.h"
#include "bridge/loop/pendingjob.h"
#include "bridge/loop/timer.h"

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "lwip/err.h"
#include "lwip/netif.h"

struct tcp_pcb;
class EventLoop;

// lwIP inside the event loop: packets read from the device go into the
// stack (unless the UDP path takes them first), the stack's output goes to
// the device, one interface "tw0" accepts TCP for any destination, and one
// listener bound to it accepts connections to any address and port, each
// taking the address the application connected to as its local side.
//
// Output is gathered until the loop is idle:
// - Pure acknowledgements (no data, no flag but ACK) are held back: a later
//   one of the same connection replaces the one held, so that a burst of
//   segments read from the device is answered by one acknowledgement instead
//   of one for every second segment; a duplicate acknowledgement is never
//   folded into another.
// - Consecutive data segments of one connection are joined into one run
//   that goes to the device in one write (Hooks::writeTcpRun). With that
//   hook the stack sums no TCP data itself: a run's checksum field holds
//   the pseudo-header's sum for the system to complete, and the other TCP
//   packets (handshakes, acknowledgements, resets) get theirs on the way out.
// Any other packet first sends what is gathered, so the order on the device
// stays that of the stack for every connection.
//
// lwIP is process-global: only one EmbeddedStack exists at a time.
class EmbeddedStack
{
public:
    struct Hooks {
        // Offered every packet first; returns true when it took the packet.
        std::function<bool(const uint8_t *data, int length)> divert;
        // Writes one packet to the device (synchronously).
        std::function<void(const uint8_t *data, int length)> writeToDevice;
        // Writes one IPv4 TCP segment that stands for a run of segments of
        // segmentSize bytes, its checksum field holding the pseudo-header
        // sum only (TapDevice::sendTcpRun). Without it, every segment is
        // written on its own.
        std::function<void(const uint8_t *data, int length, int headersLength, int segmentSize)> writeTcpRun;
        // The listener's accept callback (lwIP's tcp_accept_fn contract).
        std::function<err_t(tcp_pcb *newConnection, err_t error)> accept;
        // Asked to stop the program (the stack could not start).
        std::function<void()> quitRequest;
        // True once a stop was requested: from then on nothing is written.
        std::function<bool()> isQuitting;
    };

    static constexpr int64_t TcpTimerIntervalMs = 250;
    // Acknowledgements held back at most at a time, and their largest size
    // (IPv4 and TCP headers with options).
    static constexpr int MaxHeldAcks = 64;
    static constexpr int MaxAckLength = 60;
    // The largest run of data segments written at once (an IPv4 packet).
    static constexpr int MaxRunLength = 65535;

    // Addresses in network byte order.
    EmbeddedStack(EventLoop &loop, int deviceMtu, uint32_t address, uint32_t netmask, Hooks hooks);
    ~EmbeddedStack();
    EmbeddedStack(const EmbeddedStack &) = delete;
    EmbeddedStack &operator=(const EmbeddedStack &) = delete;

    // The device read pump sends every packet here: one IPv4 packet of up
    // to 65535 bytes (a TCP segment the system left uncut may be larger
    // than the device MTU).
    static constexpr int MaxInputLength = 65535;
    PacketPassInterface &deviceInput() { return m_deviceInput; }

    // Queues the start job (it brings the stack up on the loop's next turn)
    // and starts the 250 ms TCP timer.
    void start();
    // Closes the listener, removes the interface, stops the timer and the
    // start job. Connections must have been aborted by their owners first.
    void shutdown();

    bool hasInterface() const { return m_haveInterface; }
    tcp_pcb *listener() const { return m_listener; }
    netif *interface() { return &m_netif; }

    // Writes one packet to the device between a marker job and a
    // synchronize, so that every job the write causes has run on return.
    void writeToDevice(const uint8_t *data, int length);
    // MTU bytes (at least 1) for gathering a packet before it is written.
    std::vector<uint8_t> &deviceWriteBuffer() { return m_writeBuffer; }

private:
    void onDeviceInput(const uint8_t *data, int length);
    void onStart();
    void onTcpTimer();
    bool quitting() const;
    void requestQuit();

    static err_t netifInit(netif *nif);
    static err_t netifInput(pbuf *p, netif *nif);
    static err_t netifOutput(netif *nif, pbuf *p, const ip4_addr_t *address);
    static err_t acceptCallback(void *arg, tcp_pcb *newConnection, err_t error);
    err_t output(pbuf *p);
    bool holdAck(const pbuf *p);
    void dropHeldAck(const uint8_t *packet);
    void flushAcks();
    bool addToRun(const pbuf *p);
    void flushRun();
    void flushOutput();

    EventLoop &m_loop;
    int m_deviceMtu;
    uint32_t m_address;
    uint32_t m_netmask;
    Hooks m_hooks;
    PacketPassInterface m_deviceInput;
    PendingJob m_startJob;
    Timer m_tcpTimer;
    int m_tick = 0;
    netif m_netif = {};
    bool m_haveInterface = false;
    tcp_pcb *m_listener = nullptr;
    std::vector<uint8_t> m_writeBuffer;
    struct HeldAck {
        uint8_t bytes[MaxAckLength];
        int length;
    };
    std::array<HeldAck, MaxHeldAcks> m_heldAcks;
    int m_heldCount = 0;
    struct TcpRun {
        std::vector<uint8_t> bytes;
        int length = 0;         // 0: no run
        int headers = 0;        // IPv4 and TCP headers
        int segment = 0;        // payload of the first segment
        uint32_t nextSeq = 0;
        bool lastFull = true;   // every segment so far had the first one's size
    } m_run;
    PendingJob m_flushJob;
};
