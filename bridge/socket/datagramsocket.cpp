/*
 * Drives a non-blocking UDP socket through the event loop's completion port. create associates the
 * descriptor and wires the send and receive operations, whose attempt callbacks call sendmsg and
 * recvmsg. Packets from the send interface go to the one remote address given to setSendAddresses,
 * optionally from a chosen local IP through a packet-info control message. Receives are held back
 * until the socket has a local address, which comes from bind or from the first send. Each
 * completed datagram records its source and local destination. A failed operation calls the error
 * handler, and LoopReleased releases the whole socket.
 */
#include "bridge/socket/datagramsocket.h"

#include "bridge/loop/eventloop.h"
#include "bridge/socket/private/socketutil.h"

#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

DatagramSocket::~DatagramSocket()
{
    release();
}

bool DatagramSocket::create(AddressFamily family, EventLoop &loop, Handler handler)
{
    // Any previous socket is released first, so create may be called again on the same object.
    release();
    const int fd = openSocket(family, SOCK_DGRAM);
    if (fd < 0)
        return false;
    // No SO_REUSEADDR: no other socket may share the port and read replies.
    if (!loop.port().associate(m_watch, fd)) {
        ::close(fd);
        return false;
    }
    // Asks the kernel to attach each datagram's local destination as a control message, which
    // attemptReceive reads; setsockopt failures are ignored.
    const int one = 1;
    if (family == AddressFamily::IPv4)
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    else
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    m_loop = &loop;
    m_fd = fd;
    m_family = family;
    m_handler = std::move(handler);
    m_hasLocalAddress = false;
    // Each operation pairs a completion callback with an attempt callback that makes the system
    // call and returns a byte count or a negative errno; both capture this.
    m_sendOperation.init(loop, [this](IoEvent event, size_t) { onSendCompleted(event); },
                         [this]() { return attemptSend(); });
    m_receiveOperation.init(loop, [this](IoEvent event, size_t bytes) { onReceiveCompleted(event, bytes); },
                            [this]() { return attemptReceive(); });
    // The job runs startSend from the loop when the addresses arrive after a packet is already
    // waiting.
    m_sendJob.init(loop, [this]() { startSend(); });
    return true;
}

void DatagramSocket::release()
{
    if (!m_loop)
        return;
    // The interfaces are released before the descriptor closes, because their releases cancel and
    // wait for operations that still use m_fd.
    releaseSend();
    releaseReceive();
    m_loop->port().dissociate(m_watch);
    ::close(m_fd);
    m_fd = -1;
    m_sendJob.release();
    m_sendOperation.release();
    m_receiveOperation.release();
    m_loop = nullptr;
}

bool DatagramSocket::bind(const BridgeAddress &address)
{
    sockaddr_storage ss;
    const socklen_t length = address.toSockaddr(ss);
    // Family None gives length 0 and fails without calling bind.
    if (length == 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&ss), length) != 0)
        return false;
    // A successful bind gives a local address, which lets a receive that was held back start now.
    gotLocalAddress();
    return true;
}

bool DatagramSocket::localAddress(BridgeAddress &out) const
{
    return socketLocalAddress(m_fd, out);
}

void DatagramSocket::gotLocalAddress()
{
    m_hasLocalAddress = true;
    // A receive that was asked for before the socket had a local address starts here.
    if (m_receiveWaiting) {
        m_receiveWaiting = false;
        startReceive();
    }
}

void DatagramSocket::fail()
{
    if (m_handler)
        m_handler();
}

// ---- send -------------------------------------------------------------------

void DatagramSocket::initSend(int mtu)
{
    m_addressesSet = false;
    m_sendWaiting = false;
    m_sending = false;
    // Each packet the user sends arrives in onSend as a data pointer and a length.
    m_sendInterface.emplace(*m_loop, mtu, [this](const uint8_t *data, int length) { onSend(data, length); });
}

void DatagramSocket::releaseSend()
{
    if (!m_sendInterface)
        return;
    // A queued startSend must not run after the interface is gone.
    m_sendJob.unqueue();
    if (m_sendOperation.isPending()) {
        m_loop->port().cancel(m_sendOperation);
        // Cancelling and then waiting ensures no send completion for this interface runs after it
        // is reset.
        m_loop->wait(m_sendOperation);
    }
    m_sending = false;
    m_sendWaiting = false;
    m_sendInterface.reset();
}

void DatagramSocket::setSendAddresses(const BridgeAddress &remote, const BridgeIpAddress &localIp)
{
    m_remote = remote;
    m_localIp = localIp;
    m_addressesSet = true;
    // A packet that arrived before the addresses goes out through the job, so the send starts from
    // the loop rather than inside this call.
    if (m_sendWaiting && !m_sending)
        m_sendJob.queue();
}

void DatagramSocket::onSend(const uint8_t *data, int length)
{
    m_sendData = data;
    m_sendLength = length;
    m_sendWaiting = true;
    // Without addresses the packet waits, and setSendAddresses picks it up later.
    if (m_addressesSet)
        startSend();
}

void DatagramSocket::startSend()
{
    // Guards against starting twice, for example when the job and onSend both reach here.
    if (!m_sendWaiting || m_sending)
        return;
    m_sendWaiting = false;
    m_sending = true;
    m_loop->port().start(m_watch, IoDirection::Write, m_sendOperation);
}

ssize_t DatagramSocket::attemptSend()
{
    sockaddr_storage to;
    const socklen_t toLength = m_remote.toSockaddr(to);
    // With no remote family the operation completes with EDESTADDRREQ instead of sending.
    if (toLength == 0)
        return -EDESTADDRREQ;
    iovec iov;
    iov.iov_base = const_cast<uint8_t *>(m_sendData);
    iov.iov_len = size_t(m_sendLength);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = toLength;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Sized for the larger IPv6 packet info, so one buffer serves both families.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
    if (m_localIp.family == AddressFamily::IPv4) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info = {};
        // ipi_spec_dst selects the source address; ipi_ifindex stays 0.
        std::memcpy(&info.ipi_spec_dst, m_localIp.bytes, 4);
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    } else if (m_localIp.family == AddressFamily::IPv6) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IPV6;
        c->cmsg_type = IPV6_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
        in6_pktinfo info = {};
        std::memcpy(&info.ipi6_addr, m_localIp.bytes, 16);
        std::memcpy(CMSG_DATA(c), &info, sizeof(info));
    }
    const ssize_t n = ::sendmsg(m_fd, &msg, MSG_NOSIGNAL);
    // Errors are returned as a negative errno, for example EAGAIN as -EAGAIN.
    return n < 0 ? -errno : n;
}

void DatagramSocket::onSendCompleted(IoEvent event)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    m_sending = false;
    if (event == IoEvent::Failed) {
        fail();
        return;
    }
    // The system binds an unbound socket on its first send.
    if (!m_hasLocalAddress)
        gotLocalAddress();
    // done lets the user's done handler run, after which the user may hand over the next packet.
    m_sendInterface->done();
}

// ---- receive ----------------------------------------------------------------

void DatagramSocket::initReceive(int mtu)
{
    m_receiveWaiting = false;
    m_receiveInterface.emplace(*m_loop, mtu, [this](uint8_t *buffer) { onReceive(buffer); });
}

void DatagramSocket::releaseReceive()
{
    if (!m_receiveInterface)
        return;
    if (m_receiveOperation.isPending()) {
        m_loop->port().cancel(m_receiveOperation);
        m_loop->wait(m_receiveOperation);
    }
    m_receiveWaiting = false;
    m_receiveBuffer = nullptr;
    m_receiveInterface.reset();
}

void DatagramSocket::onReceive(uint8_t *buffer)
{
    // The buffer is kept for attemptReceive, which fills it.
    m_receiveBuffer = buffer;
    if (m_hasLocalAddress)
        startReceive();
    else
        m_receiveWaiting = true;
}

void DatagramSocket::startReceive()
{
    m_loop->port().start(m_watch, IoDirection::Read, m_receiveOperation);
}

ssize_t DatagramSocket::attemptReceive()
{
    for (;;) {
        sockaddr_storage from;
        iovec iov;
        iov.iov_base = m_receiveBuffer;
        // At most mtu bytes are read, and a longer datagram sets MSG_TRUNC in msg_flags.
        iov.iov_len = size_t(m_receiveInterface->mtu());
        alignas(cmsghdr) unsigned char control[64];
        msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof(from);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(m_fd, &msg, 0);
        if (n < 0)
            return -errno;
        // A datagram larger than the MTU does not fit: drop it, read on.
        if (msg.msg_flags & MSG_TRUNC)
            continue;
        // The result is ignored; an unknown family leaves the source as family None.
        BridgeAddress::fromSockaddr(reinterpret_cast<sockaddr *>(&from), msg.msg_namelen, m_pendingSource);
        // Reset so that a datagram without packet info does not inherit the previous destination.
        m_pendingDestination = BridgeIpAddress();
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                m_pendingDestination = BridgeIpAddress::ipv4(reinterpret_cast<const uint8_t *>(&info.ipi_addr));
            } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                in6_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof(info));
                m_pendingDestination = BridgeIpAddress::ipv6(reinterpret_cast<const uint8_t *>(&info.ipi6_addr));
            }
        }
        return n;
    }
}

void DatagramSocket::onReceiveCompleted(IoEvent event, size_t bytes)
{
    if (event == IoEvent::LoopReleased) {
        release();
        return;
    }
    if (event == IoEvent::Failed) {
        fail();
        return;
    }
    // The pending values become the last ones only on success, so a failed receive leaves the
    // previous datagram's addresses readable.
    m_lastSource = m_pendingSource;
    m_lastDestination = m_pendingDestination;
    m_receiveInterface->done(int(bytes));
}
