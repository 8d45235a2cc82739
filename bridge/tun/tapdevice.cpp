#include "bridge/tun/tapdevice.h"

#include "bridge/loop/eventloop.h"
#include "bridge/tun/tapspec.h"
#include "bridge/tun/tunoffload.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The interface exists and is a tun-mode device (not tap, not anything
// else). Attaching to a name that does not exist would create a new device,
// which the bridge must never do.
bool isExistingTunDevice(const std::string &name)
{
    const std::string path = "/sys/class/net/" + name + "/tun_flags";
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    unsigned flags = 0;
    const bool ok = std::fscanf(f, "%x", &flags) == 1;
    std::fclose(f);
    return ok && (flags & (IFF_TUN | IFF_TAP)) == IFF_TUN;
}

// MTU and administrative state through an ordinary socket's interface ioctls.
bool readMtuAndSetUp(const std::string &name, int &mtu)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq ifr = {};
    std::memcpy(ifr.ifr_name, name.data(), name.size());
    bool ok = ioctl(s, SIOCGIFMTU, &ifr) == 0;
    if (ok)
        mtu = ifr.ifr_mtu;
    if (ok)
        ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok && !(ifr.ifr_flags & IFF_UP)) {
        ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    ::close(s);
    return ok;
}

} // namespace

TapDevice::~TapDevice()
{
    release();
}

bool TapDevice::open(EventLoop &loop, std::string_view specText, ErrorHandler errorHandler)
{
    release();
    TapSpec spec;
    if (!TapSpec::parse(specText, spec))
        return false;
    if (!isExistingTunDevice(spec.connectionName))
        return false;
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
    std::memcpy(ifr.ifr_name, spec.connectionName.data(), spec.connectionName.size());
    // Fails with EBUSY when another program is attached already. A device
    // that vanished since the check above would be created afresh, without
    // IFF_PERSIST: closing the descriptor removes it again.
    int mtu = 0;
    int headerSize = int(sizeof(TunOffloadHeader));
    static_assert(sizeof(TunOffloadHeader) == sizeof(m_sendHeader), "offload header size");
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNGETIFF, &ifr) != 0 || !(ifr.ifr_flags & IFF_PERSIST)
        || ioctl(fd, TUNSETVNETHDRSZ, &headerSize) != 0
        || !readMtuAndSetUp(spec.connectionName, mtu) || mtu <= 0 || !loop.port().associate(m_watch, fd)) {
        ::close(fd);
        return false;
    }
    // The system may leave checksums and the cutting of large TCP segments
    // to the bridge: one read then carries up to 64 KiB of a connection
    // instead of one MTU. A system that refuses hands over ordinary packets.
    m_readCapacity = mtu;
    if (ioctl(fd, TUNSETOFFLOAD, (unsigned long)(TUN_F_CSUM | TUN_F_TSO4)) == 0)
        m_readCapacity = std::max(mtu, MaxOffloadedRead);
    m_loop = &loop;
    m_fd = fd;
    m_mtu = mtu;
    m_errorHandler = std::move(errorHandler);
    m_sendOperation.init(loop, {}, [this]() -> ssize_t {
        iovec parts[2] = {{m_sendHeader, sizeof(m_sendHeader)}, {const_cast<uint8_t *>(m_sendData), size_t(m_sendLength)}};
        const ssize_t n = ::writev(m_fd, parts, 2);
        return n < 0 ? -errno : n;
    });
    m_readOperation.init(loop, [this](IoEvent event, size_t bytes) { onReadCompleted(event, bytes); },
                         [this]() -> ssize_t {
                             // One byte beyond the buffer tells a packet that
                             // did not fit from one that filled it exactly.
                             iovec parts[3] = {{m_readHeader, sizeof(m_readHeader)},
                                               {m_readBuffer, size_t(m_readCapacity)}, {&m_overflowProbe, 1}};
                             const ssize_t n = ::readv(m_fd, parts, 3);
                             if (n < 0)
                                 return -errno;
                             // The header is not part of the packet.
                             return n < ssize_t(sizeof(m_readHeader)) ? 0 : n - ssize_t(sizeof(m_readHeader));
                         });
    m_receiveInterface.emplace(loop, m_readCapacity, [this](uint8_t *buffer) { onReceive(buffer); });
    return true;
}

void TapDevice::release()
{
    if (!m_loop)
        return;
    m_receiveInterface.reset();
    const bool reading = m_readOperation.isPending();
    m_loop->port().dissociate(m_watch);    // cancels the read in flight
    if (reading)
        m_loop->wait(m_readOperation);
    m_readBuffer = nullptr;
    m_readOperation.release();
    m_sendOperation.release();
    if (::close(m_fd) != 0)
        std::abort();
    m_fd = -1;
    m_loop = nullptr;
}

void TapDevice::onReceive(uint8_t *buffer)
{
    m_readBuffer = buffer;
    m_loop->port().start(m_watch, IoDirection::Read, m_readOperation);
}

void TapDevice::onReadCompleted(IoEvent event, size_t bytes)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    if (event == IoEvent::Succeeded) {
        // Larger than the buffer (an MTU raised since the open, without
        // offloads): the buffer holds only the packet's start, and the driver
        // may report the packet's whole length. Drop it, as one whose
        // offload header does not fit it, and read the next one.
        TunOffloadHeader header;
        std::memcpy(&header, m_readHeader, sizeof(header));
        if (bytes > size_t(m_readCapacity) || !TunOffload::completeRead(header, m_readBuffer, bytes)) {
            m_loop->port().start(m_watch, IoDirection::Read, m_readOperation);
            return;
        }
    }
    m_readBuffer = nullptr;
    if (event == IoEvent::Failed) {
        if (m_errorHandler)
            m_errorHandler();
        return;
    }
    m_receiveInterface->done(int(bytes));
}

void TapDevice::send(const uint8_t *data, int length)
{
    if (length < 14)
        return;
    std::memset(m_sendHeader, 0, sizeof(m_sendHeader));
    write(data, length);
}

void TapDevice::sendTcpRun(const uint8_t *data, int length, int headersLength, int segmentSize)
{
    if (length <= headersLength || segmentSize <= 0)
        return;
    const TunOffloadHeader header = TunOffload::tcpRun(length, headersLength, segmentSize);
    std::memcpy(m_sendHeader, &header, sizeof(header));
    write(data, length);
}

void TapDevice::write(const uint8_t *data, int length)
{
    if (!m_loop)
        return;
    m_sendData = data;
    m_sendLength = length;
    m_loop->port().start(m_watch, IoDirection::Write, m_sendOperation);
    m_loop->wait(m_sendOperation);
}
