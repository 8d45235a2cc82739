// Stream and datagram sockets on loopback, inside the test's own network
// namespace: connect, refusal, partial sends, peer close, datagrams with
// packet info, oversize datagrams.

#include "unit/bridge/minitest.h"

#include "bridge/socket/datagramsocket.h"
#include "bridge/loop/eventloop.h"
#include "bridge/socket/streamconnection.h"
#include "bridge/socket/streamconnector.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The IPv4 loopback address as four octets, shared by the helpers and by the address checks.
const uint8_t Loopback[4] = {127, 0, 0, 1};

// Runs the loop until quit() or a generous deadline (then the case fails).
int runWithDeadline(EventLoop &loop, int64_t ms = 5000)
{
    // The deadline quits with 99, a code no case expects, so a hang fails the CHECK_EQ on run()'s
    // result instead of stalling. The timer lives on this stack frame, so it is removed before
    // returning.
    Timer deadline([&]() { loop.quit(99); }, ms);
    loop.setTimer(deadline);
    const int code = loop.run();
    loop.removeTimer(deadline);
    return code;
}

int listenOnLoopback(BridgeAddress &address)
{
    // Port 0 in the zeroed sockaddr_in lets the system pick a free port. getsockname reads it back
    // in network byte order, the same order in which BridgeAddress ports are compared later.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || listen(s, 4) != 0)
        std::abort();
    socklen_t len = sizeof(in);
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    address = BridgeAddress::ipv4(Loopback, in.sin_port);
    return s;
}

int udpOnLoopback(BridgeAddress &address)
{
    // Unlike the listener, this socket is non-blocking, so the peer code can poll with recvfrom
    // and read -1 as nothing arrived yet.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0)
        std::abort();
    socklen_t len = sizeof(in);
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    address = BridgeAddress::ipv4(Loopback, in.sin_port);
    return s;
}

} // namespace

TEST(connectSendReceiveAndPeerClose)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress serverAddress;
    const int server = listenOnLoopback(serverAddress);

    StreamConnector connector;
    StreamConnection connection;
    int peer = -1;
    std::string received;
    std::vector<StreamConnection::Event> events;
    uint8_t buffer[64];
    const std::string hello = "hello";

    // All the work happens in the connect handler: the connection is built from the connector,
    // both directions are initialised, then one send and one receive are started.
    REQUIRE(connector.create(serverAddress, *loop, [&](bool isError) {
        CHECK(!isError);
        REQUIRE(connection.create(connector, *loop, [&](StreamConnection::Event e) {
            events.push_back(e);
            loop->quit(0);
        }));
        connection.initSend();
        connection.initReceive();
        BridgeAddress local;
        CHECK(connection.localAddress(local));
        CHECK(local.family == AddressFamily::IPv4);
        CHECK(local.port != 0);
        // The peer is accepted only after the send completes; it must read exactly "hello" and
        // then answers "world".
        connection.sendInterface().setDoneHandler([&](int n) {
            CHECK_EQ(n, int(hello.size()));
            peer = accept(server, nullptr, nullptr);
            char got[16] = {};
            CHECK_EQ(read(peer, got, sizeof(got)), ssize_t(5));
            CHECK_EQ(std::string(got), hello);
            CHECK_EQ(write(peer, "world", 5), ssize_t(5));
        });
        connection.receiveInterface().setDoneHandler([&](int n) {
            received.append(reinterpret_cast<char *>(buffer), size_t(n));
            // Once all five bytes have arrived, the peer closes. The receive restarted below then
            // reports the close as the connection's only event, and that event quits the loop.
            if (received.size() == 5)
                close(peer);        // the peer closes: receive side closed
            connection.receiveInterface().receive(buffer, sizeof(buffer));
        });
        connection.sendInterface().send(reinterpret_cast<const uint8_t *>(hello.data()), int(hello.size()));
        connection.receiveInterface().receive(buffer, sizeof(buffer));
    }));
    CHECK_EQ(runWithDeadline(*loop), 0);
    CHECK_EQ(received, std::string("world"));
    REQUIRE(events.size() == 1);
    CHECK(events[0] == StreamConnection::Event::ReceiveClosed);
    connection.release();
    close(server);
}

TEST(connectRefused)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress address;
    const int s = listenOnLoopback(address);
    // Closing the listener frees the port, so a connect to it is refused and the handler runs once
    // with isError true.
    close(s);       // nothing listens on that port any more
    StreamConnector connector;
    int calls = 0;
    bool error = false;
    REQUIRE(connector.create(address, *loop, [&](bool isError) {
        ++calls;
        error = isError;
        loop->quit(0);
    }));
    CHECK_EQ(runWithDeadline(*loop), 0);
    CHECK_EQ(calls, 1);
    CHECK(error);
    // The connector is released twice; the second call runs on an already released connector.
    connector.release();
    connector.release();
    // A family that is no address at all fails at once.
    StreamConnector none;
    // A default BridgeAddress has no address family, so create() fails at once and returns false
    // without a handler call.
    CHECK(!none.create(BridgeAddress(), *loop, [](bool) {}));
}

TEST(releaseWhileConnectingAndSending)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress address;
    const int server = listenOnLoopback(address);
    // Released at once: the connect in flight is cancelled and no handler runs.
    {
        StreamConnector connector;
        REQUIRE(connector.create(address, *loop, [&](bool) { CHECK(false); }));
        // Releasing right after create() cancels the connect; the handler fails the case if it
        // ever runs.
        connector.release();
    }
    // Running the loop for 20 ms gives any late completion the chance to reach that handler.
    Timer settle([&]() { loop->quit(0); }, 20);
    loop->setTimer(settle);
    CHECK_EQ(loop->run(), 0);
    close(server);
}

TEST(partialSendsDeliverEverything)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress serverAddress;
    const int server = listenOnLoopback(serverAddress);
    // 8 MiB is meant to be more than the loopback buffers take at once while the peer drains
    // slowly; sawPartial and sends > 1 check this.
    std::vector<uint8_t> data(8 * 1024 * 1024);
    // The pattern does not repeat every 256 bytes, so a chunk delivered twice or at the wrong
    // offset breaks got == data.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + i / 251);
    size_t offset = 0;
    int sends = 0;
    bool sawPartial = false;
    std::vector<uint8_t> got;
    int peer = -1;

    StreamConnector connector;
    StreamConnection connection;
    // The peer reads only from a timer, so the socket buffers fill up and
    // sends complete partially.
    Timer drain;
    // Every millisecond the peer does at most four 64 KiB reads, and the timer is re-armed until
    // every byte has arrived.
    drain.setInterval(1);
    drain.setHandler([&]() {
        uint8_t chunk[65536];
        for (int i = 0; i < 4; ++i) {
            const ssize_t n = read(peer, chunk, sizeof(chunk));
            // The peer is non-blocking, so an empty buffer gives -1 and ends this round.
            if (n <= 0)
                break;
            got.insert(got.end(), chunk, chunk + n);
        }
        if (got.size() == data.size())
            loop->quit(0);
        else
            loop->setTimer(drain);
    });
    REQUIRE(connector.create(serverAddress, *loop, [&](bool isError) {
        REQUIRE(!isError);
        // Any connection event during the transfer counts as an error and quits with 1.
        REQUIRE(connection.create(connector, *loop, [&](StreamConnection::Event) { loop->quit(1); }));
        peer = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
        connection.initSend();
        connection.sendInterface().setDoneHandler([&](int n) {
            ++sends;
            // A completion smaller than the remainder is partial, and the rest is sent from the
            // new offset. For example, if 2621440 of 8388608 bytes are taken, the next send starts
            // there with 5767168 bytes.
            if (size_t(n) < data.size() - offset)
                sawPartial = true;
            offset += size_t(n);
            if (offset < data.size())
                connection.sendInterface().send(data.data() + offset, int(data.size() - offset));
        });
        connection.sendInterface().send(data.data(), int(data.size()));
        loop->setTimer(drain);
    }));
    // The transfer gets 20 seconds instead of the default 5.
    CHECK_EQ(runWithDeadline(*loop, 20000), 0);
    CHECK(sawPartial);
    CHECK(sends > 1);
    CHECK(got == data);
    connection.release();
    close(peer);
    close(server);
}

TEST(datagramsWithPacketInfo)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress peerAddress;
    const int peer = udpOnLoopback(peerAddress);

    DatagramSocket socket;
    // The error handler quits with 1, which fails the case.
    REQUIRE(socket.create(AddressFamily::IPv4, *loop, [&]() { loop->quit(1); }));
    REQUIRE(socket.bind(BridgeAddress::ipv4(Loopback, 0)));
    BridgeAddress local;
    REQUIRE(socket.localAddress(local));
    CHECK(local.port != 0);     // the port the system chose

    // Both directions are sized to 100 bytes, which makes 100 the receive limit that the 200-byte
    // datagram exceeds.
    socket.initReceive(100);
    socket.initSend(100);
    uint8_t buffer[100];
    std::vector<std::string> received;
    socket.receiveInterface().setDoneHandler([&](int n) {
        received.emplace_back(reinterpret_cast<char *>(buffer), size_t(n));
        CHECK(socket.lastSource() == peerAddress);
        CHECK(socket.lastLocalDestination() == BridgeIpAddress::ipv4(Loopback));
        if (received.size() == 2)
            loop->quit(0);
        else
            socket.receiveInterface().receive(buffer);
    });
    socket.receiveInterface().receive(buffer);

    sockaddr_storage to;
    const socklen_t toLength = local.toSockaddr(to);
    // 200 bytes against a receive size of 100.
    std::string big(200, 'B');
    // Too large for the receive MTU: dropped, the receive goes on.
    CHECK_EQ(sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(200));
    // These are sent after the oversize datagram, so receiving "first" shows that the receive went
    // on past the dropped one.
    CHECK_EQ(sendto(peer, "first", 5, 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(5));
    CHECK_EQ(sendto(peer, "second", 6, 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(6));
    CHECK_EQ(runWithDeadline(*loop), 0);
    REQUIRE(received.size() == 2);
    CHECK_EQ(received[0], std::string("first"));
    CHECK_EQ(received[1], std::string("second"));

    socket.release();
    close(peer);
}

TEST(datagramWaitsForSendAddresses)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress peerAddress;
    const int peer = udpOnLoopback(peerAddress);
    DatagramSocket socket;
    REQUIRE(socket.create(AddressFamily::IPv4, *loop, [&]() { loop->quit(1); }));
    REQUIRE(socket.bind(BridgeAddress::ipv4(Loopback, 0)));
    BridgeAddress local;
    REQUIRE(socket.localAddress(local));
    socket.initSend(100);
    bool sent = false;
    socket.sendInterface().setDoneHandler([&]() {
        sent = true;
        loop->quit(0);
    });
    // The send is queued before any send addresses are set, so it has no destination yet.
    socket.sendInterface().send(reinterpret_cast<const uint8_t *>("reply"), 5);
    char got[16];
    // After 30 ms, the send must not have completed, and the non-blocking recv must find nothing.
    // Only then are the addresses set, which lets the waiting send go out.
    Timer later([&]() {
        CHECK(!sent);
        CHECK_EQ(recv(peer, got, sizeof(got), 0), ssize_t(-1));
        socket.setSendAddresses(peerAddress, BridgeIpAddress::ipv4(Loopback));
    }, 30);
    loop->setTimer(later);
    CHECK_EQ(runWithDeadline(*loop), 0);
    CHECK(sent);
    sockaddr_in from = {};
    socklen_t fromLength = sizeof(from);
    CHECK_EQ(recvfrom(peer, got, sizeof(got), 0, reinterpret_cast<sockaddr *>(&from), &fromLength), ssize_t(5));
    CHECK_EQ(std::string(got, 5), std::string("reply"));
    // The reply must come from the socket's own bound port on loopback; both ports are in network
    // byte order.
    CHECK_EQ(from.sin_port, local.port);
    CHECK_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    socket.release();
    close(peer);
}

TEST(unboundDatagramSocketReceivesAfterItsFirstSend)
{
    auto loop = EventLoop::create();
    REQUIRE(loop);
    BridgeAddress peerAddress;
    const int peer = udpOnLoopback(peerAddress);
    DatagramSocket socket;
    REQUIRE(socket.create(AddressFamily::IPv4, *loop, [&]() { loop->quit(1); }));
    // The socket is never bound explicitly.
    socket.initReceive(64);
    socket.initSend(64);
    uint8_t buffer[64];
    std::string answer;
    socket.receiveInterface().setDoneHandler([&](int n) {
        answer.assign(reinterpret_cast<char *>(buffer), size_t(n));
        loop->quit(0);
    });
    // This receive is started before the socket has a local address; the case passes only if it is
    // answered after the first send.
    socket.receiveInterface().receive(buffer);      // waits for a local address
    // No local source address is given for the send.
    socket.setSendAddresses(peerAddress, BridgeIpAddress());
    socket.sendInterface().setDoneHandler([&]() {
        char q[8];
        sockaddr_in from = {};
        socklen_t fl = sizeof(from);
        // The peer answers whoever asked.
        for (int i = 0; i < 100; ++i) {
            const ssize_t n = recvfrom(peer, q, sizeof(q), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n > 0) {
                sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr *>(&from), fl);
                return;
            }
            usleep(1000);
        }
        // No ping within the tries fails the case, and the loop then ends at its deadline.
        CHECK(false);
    });
    socket.sendInterface().send(reinterpret_cast<const uint8_t *>("ping"), 4);
    CHECK_EQ(runWithDeadline(*loop), 0);
    CHECK_EQ(answer, std::string("pong"));
    close(peer);
}

MINITEST_MAIN
