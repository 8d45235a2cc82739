#pragma once

#include "bridge/loop/completionport.h"
#include "bridge/loop/iooperation.h"
#include "bridge/socket/packetreceiveinterface.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

class EventLoop;

// The TUN device that the routes send the applications' packets into. It
// must already exist as a tun-mode interface named by the device description's
// connection name; the bridge attaches to it (IFF_TUN | IFF_NO_PI, with the
// per-packet offload header IFF_VNET_HDR), reads its MTU and sets it up.
// Reads deliver one bare IP packet each, with complete checksums. The system
// is asked to hand over large TCP segments uncut (TunOffload): then a read
// holds up to 64 KiB, else one packet of at most the MTU; a packet larger
// than the read buffer (an MTU raised after the open) is dropped. Writes are
// one packet each, or one TCP segment of up to 64 KiB that the system takes
// as the run of MTU-sized segments it stands for (sendTcpRun): one write
// instead of dozens.
class TapDevice
{
public:
    using ErrorHandler = std::function<void()>;

    TapDevice() = default;
    ~TapDevice();
    TapDevice(const TapDevice &) = delete;
    TapDevice &operator=(const TapDevice &) = delete;

    bool open(EventLoop &loop, std::string_view spec, ErrorHandler errorHandler);
    void release();

    // The largest read: the largest IPv4 packet once the system hands over
    // uncut segments.
    static constexpr int MaxOffloadedRead = 65535;

    int frameMtu() const { return m_mtu; }
    PacketReceiveInterface &receiveInterface() { return *m_receiveInterface; }
    // Writes one packet and waits until the device has taken it. Packets
    // shorter than 14 bytes and write failures are dropped silently.
    void send(const uint8_t *data, int length);
    // Writes an IPv4 TCP segment (IP header without options) whose payload
    // stands for consecutive segments of segmentSize bytes, the last one
    // possibly shorter. The TCP checksum field must hold the sum of the
    // pseudo-header only: the system completes it where it needs to.
    void sendTcpRun(const uint8_t *data, int length, int headersLength, int segmentSize);

private:
    void onReceive(uint8_t *buffer);
    void onReadCompleted(IoEvent event, size_t bytes);
    void write(const uint8_t *data, int length);

    EventLoop *m_loop = nullptr;
    ErrorHandler m_errorHandler;
    int m_fd = -1;
    int m_mtu = 0;
    int m_readCapacity = 0;
    FdWatch m_watch;
    IoOperation m_sendOperation;
    const uint8_t *m_sendData = nullptr;
    int m_sendLength = 0;
    uint8_t m_sendHeader[10] = {};      // struct virtio_net_hdr of the write
    uint8_t m_readHeader[10] = {};
    IoOperation m_readOperation;
    uint8_t *m_readBuffer = nullptr;
    uint8_t m_overflowProbe = 0;
    std::optional<PacketReceiveInterface> m_receiveInterface;
};
