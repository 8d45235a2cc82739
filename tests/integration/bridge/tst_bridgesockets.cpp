// Stream and datagram sockets on loopback, inside the test's own network
// namespace: connect, refusal, partial sends, peer close, datagrams with
// packet info, oversize datagrams.
#include "loopdriver.h"

#include "bridge/socket/datagramsocket.h"
#include "bridge/socket/streamconnection.h"
#include "bridge/socket/streamconnector.h"

#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const uint8_t Loopback[4] = {127, 0, 0, 1};

int listenOnLoopback(BridgeAddress &address)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&in), sizeof(in)) != 0 || listen(s, 4) != 0)
        std::abort();
    socklen_t len = sizeof(in);
    getsockname(s, reinterpret_cast<sockaddr *>(&in), &len);
    // sin_port from getsockname is already in network byte order and is passed on unchanged. This
    // matches the other helpers, which convert with htons before calling BridgeAddress::ipv4, and
    // the check that compares from.sin_port with local.port.
    address = BridgeAddress::ipv4(Loopback, in.sin_port);
    return s;
}

// Same as listenOnLoopback but for UDP, with no listen. It is non-blocking so that drain and the
// recvfrom polls in the run conditions return at once when nothing is queued, instead of stalling
// the loop.
int udpOnLoopback(BridgeAddress &address)
{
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

// Every datagram waiting on a non-blocking socket.
std::vector<std::string> drain(int fd)
{
    std::vector<std::string> out;
    char buffer[512];
    for (;;) {
        // Each recv takes exactly one datagram; bytes past 512 are discarded by the kernel. On the
        // non-blocking socket an empty queue gives -1, which ends the loop, and a zero-length
        // datagram adds an empty string.
        const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0)
            return out;
        out.emplace_back(buffer, size_t(n));
    }
}

// A driven loop and a plain UDP socket on loopback as the peer of the
// bridge's datagram sockets; any socket error is noted.
struct DatagramFixture {
    // The peer socket lives exactly as long as the fixture: opened in the constructor, closed in
    // the destructor.
    DatagramFixture() { peer = udpOnLoopback(peerAddress); }
    ~DatagramFixture() { close(peer); }
    bool create(DatagramSocket &socket)
    {
        // The error callback only raises a flag. The tests add f.error to their run conditions so
        // that a socket error ends the wait early rather than running into the timeout.
        return socket.create(AddressFamily::IPv4, *driver.loop, [this]() { error = true; });
    }

    LoopDriver driver;
    BridgeAddress peerAddress;
    int peer = -1;
    bool error = false;
};

} // namespace

class TestBridgeSockets : public QObject {
    Q_OBJECT
private slots:
    // Covers the full life of a connection: connect, one send and one receive each way, then the
    // peer closing its side. The run steps below wait in turn for each stage before acting.
    void connectSendReceiveAndPeerClose()
    {
        LoopDriver driver;
        EventLoop &loop = *driver.loop;
        BridgeAddress serverAddress;
        const int server = listenOnLoopback(serverAddress);

        StreamConnector connector;
        StreamConnection connection;
        int peer = -1;
        std::string received;
        std::vector<StreamConnection::Event> events;
        uint8_t buffer[64];
        const std::string hello = "hello";
        BridgeAddress local;
        bool connectFailed = false, haveLocal = false;
        int sent = 0;

        // Everything is set up inside the connect handler because the connection is created from
        // the completed connector. If create fails, the handler returns and no send or receive is
        // started.
        QVERIFY(connector.create(serverAddress, loop, [&](bool isError) {
            connectFailed = isError;
            if (isError || !connection.create(connector, loop, [&](StreamConnection::Event e) { events.push_back(e); }))
                return;
            connection.initSend();
            connection.initReceive();
            haveLocal = connection.localAddress(local);
            // Sent bytes are summed because a send may complete in more than one part.
            connection.sendInterface().setDoneHandler([&](int n) { sent += n; });
            // The receive is re-armed after each completion so that later data, and the close that
            // follows it, are still observed.
            connection.receiveInterface().setDoneHandler([&](int n) {
                received.append(reinterpret_cast<char *>(buffer), size_t(n));
                connection.receiveInterface().receive(buffer, sizeof(buffer));
            });
            connection.sendInterface().send(reinterpret_cast<const uint8_t *>(hello.data()), int(hello.size()));
            connection.receiveInterface().receive(buffer, sizeof(buffer));
        }));
        std::string atPeer;
        QVERIFY(driver.run({
            {[&]() { return connection.isOpen() && sent == int(hello.size()); },
             [&]() {
                 // Accepting only now still works, because the kernel completed the handshake into
                 // the listen backlog. SOCK_NONBLOCK makes the read below return -1 instead of
                 // blocking the loop while no data has arrived.
                 peer = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
             }},
            {[&]() {
                 char got[16];
                 // The condition is polled, so the peer's bytes accumulate across turns until all
                 // five of "hello" are there.
                 const ssize_t n = read(peer, got, sizeof(got));
                 if (n > 0)
                     atPeer.append(got, size_t(n));
                 return atPeer.size() >= hello.size();
             },
             [&]() { QCOMPARE(write(peer, "world", 5), ssize_t(5)); }},
            {[&]() { return received.size() >= 5; }, [&]() { close(peer); }},   // the peer closes
            {[&]() { return !events.empty(); }, {}},
        }));
        QVERIFY(!connectFailed);
        QVERIFY(haveLocal);
        QVERIFY(local.family == AddressFamily::IPv4);
        QVERIFY(local.port != 0);
        QCOMPARE(QByteArray::fromStdString(atPeer), QByteArray("hello"));
        QCOMPARE(QByteArray::fromStdString(received), QByteArray("world"));
        // The peer closing its side is reported exactly once, and as ReceiveClosed rather than as
        // an error event.
        QCOMPARE(events.size(), size_t(1));
        QVERIFY(events[0] == StreamConnection::Event::ReceiveClosed);   // not an error
        connection.release();
        close(server);
    }

    void connectRefused()
    {
        LoopDriver driver;
        EventLoop &loop = *driver.loop;
        BridgeAddress address;
        // The listener exists only to reserve a free port; closing it makes the connect to that
        // port get refused.
        const int s = listenOnLoopback(address);
        close(s);       // nothing listens on that port any more
        StreamConnector connector;
        int calls = 0;
        bool error = false;
        QVERIFY(connector.create(address, loop, [&](bool isError) {
            ++calls;
            error = isError;
        }));
        QVERIFY(driver.run({{[&]() { return calls > 0; }, {}}}));
        // The handler must run exactly once, with isError true.
        QCOMPARE(calls, 1);
        QVERIFY(error);
        connector.release();
        // A second release on the same connector has to be accepted as well.
        connector.release();
        // A family that is no address at all fails at once.
        StreamConnector none;
        QVERIFY(!none.create(BridgeAddress(), loop, [](bool) {}));
    }

    // Released at once: the connect in flight is cancelled and its handler
    // never runs, not even after a connect started later has completed.
    void releaseWhileConnecting()
    {
        LoopDriver driver;
        EventLoop &loop = *driver.loop;
        BridgeAddress address;
        const int server = listenOnLoopback(address);
        int releasedCalls = 0, laterCalls = 0;
        {
            StreamConnector connector;
            QVERIFY(connector.create(address, loop, [&](bool) { ++releasedCalls; }));
            connector.release();
        }
        StreamConnector later;
        QVERIFY(later.create(address, loop, [&](bool) { ++laterCalls; }));
        // A connect started later to the same listener has completed, so the loop ran long enough
        // for the released one to have reported if it were going to.
        QVERIFY(driver.run({{[&]() { return laterCalls > 0; }, {}}}));
        QCOMPARE(releasedCalls, 0);
        later.release();
        close(server);
    }

    void partialSendsDeliverEverything()
    {
        LoopDriver driver;
        EventLoop &loop = *driver.loop;
        BridgeAddress serverAddress;
        const int server = listenOnLoopback(serverAddress);
        // 8 MiB is far more than the loopback socket buffers hold, so the sender is forced into
        // partial sends.
        std::vector<uint8_t> data(8 * 1024 * 1024);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7 + i / 251);
        size_t offset = 0;
        int sends = 0;
        bool sawPartial = false;
        bool failed = false;
        std::vector<uint8_t> got;
        int peer = -1;

        StreamConnector connector;
        StreamConnection connection;
        QVERIFY(connector.create(serverAddress, loop, [&](bool isError) {
            // Any connection event counts as failure, since the peer never closes during this
            // test.
            failed = isError || !connection.create(connector, loop, [&](StreamConnection::Event) { failed = true; });
            if (failed)
                return;
            // The connect has completed, so the connection is already in the accept queue. If
            // accept4 still fails, peer stays -1 and the read loop skips it.
            peer = accept4(server, nullptr, nullptr, SOCK_NONBLOCK);
            connection.initSend();
            connection.sendInterface().setDoneHandler([&](int n) {
                ++sends;
                // The done count is compared with what was still outstanding. For example, if the
                // first send of 8388608 bytes reports fewer, the completion was partial.
                if (size_t(n) < data.size() - offset)
                    sawPartial = true;
                offset += size_t(n);
                if (offset < data.size())
                    connection.sendInterface().send(data.data() + offset, int(data.size() - offset));
            });
            connection.sendInterface().send(data.data(), int(data.size()));
        }));
        // The peer reads a little on each turn, so the socket buffers fill
        // up and sends complete partially.
        QVERIFY(driver.run({{[&]() {
            if (failed)
                return true;
            uint8_t chunk[65536];
            // At most four 64 KiB reads per turn, up to 256 KiB. The 8 MiB therefore takes at
            // least 32 turns, which keeps the buffers full in between.
            for (int i = 0; i < 4 && peer >= 0; ++i) {
                const ssize_t n = read(peer, chunk, sizeof(chunk));
                if (n <= 0)
                    break;
                got.insert(got.end(), chunk, chunk + n);
            }
            return got.size() == data.size();
        }, {}}}, 60000));
        QVERIFY(!failed);
        QVERIFY(sawPartial);
        QVERIFY(sends > 1);
        QVERIFY(got == data);
        connection.release();
        close(peer);
        close(server);
    }

    void datagramsWithPacketInfo()
    {
        DatagramFixture f;
        const int peer = f.peer;
        DatagramSocket socket;
        QVERIFY(f.create(socket));
        // Port 0 lets the system choose, which localAddress then reports.
        QVERIFY(socket.bind(BridgeAddress::ipv4(Loopback, 0)));
        BridgeAddress local;
        QVERIFY(socket.localAddress(local));
        QVERIFY(local.port != 0);     // the port the system chose

        // Both sides get a 100-byte limit. The 200-byte datagram below exceeds it.
        socket.initReceive(100);
        socket.initSend(100);
        uint8_t buffer[100];
        std::vector<std::string> received;
        int wrongSource = 0, wrongDestination = 0;
        socket.receiveInterface().setDoneHandler([&](int n) {
            received.emplace_back(reinterpret_cast<char *>(buffer), size_t(n));
            wrongSource += !(socket.lastSource() == f.peerAddress);
            wrongDestination += !(socket.lastLocalDestination() == BridgeIpAddress::ipv4(Loopback));
            // Re-armed only until two datagrams have arrived, so a third receive is never left
            // pending.
            if (received.size() < 2)
                socket.receiveInterface().receive(buffer);
        });
        socket.receiveInterface().receive(buffer);

        sockaddr_storage to;
        const socklen_t toLength = local.toSockaddr(to);
        std::string big(200, 'B');
        // Too large for the receive MTU: dropped, the receive goes on.
        QCOMPARE(sendto(peer, big.data(), big.size(), 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(200));
        QCOMPARE(sendto(peer, "first", 5, 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(5));
        QCOMPARE(sendto(peer, "second", 6, 0, reinterpret_cast<sockaddr *>(&to), toLength), ssize_t(6));
        QVERIFY(f.driver.run({{[&]() { return received.size() == 2 || f.error; }, {}}}));
        QVERIFY(!f.error);
        QCOMPARE(received, (std::vector<std::string>{"first", "second"}));
        QCOMPARE(wrongSource, 0);
        QCOMPARE(wrongDestination, 0);

        socket.release();
    }

    // A datagram handed over before the send addresses are set waits: a
    // second socket's datagram, sent after it, arrives first; then setting
    // the addresses lets the waiting one go.
    void datagramWaitsForSendAddresses()
    {
        DatagramFixture f;
        const int peer = f.peer;
        DatagramSocket socket, marker;
        QVERIFY(f.create(socket));
        QVERIFY(f.create(marker));
        QVERIFY(socket.bind(BridgeAddress::ipv4(Loopback, 0)));
        BridgeAddress local;
        QVERIFY(socket.localAddress(local));
        socket.initSend(100);
        marker.initSend(100);
        bool sent = false, markerSent = false;
        socket.sendInterface().setDoneHandler([&]() { sent = true; });
        marker.sendInterface().setDoneHandler([&]() { markerSent = true; });
        socket.sendInterface().send(reinterpret_cast<const uint8_t *>("reply"), 5);
        // The marker gets its addresses before its send; the first socket still has none.
        marker.setSendAddresses(f.peerAddress, BridgeIpAddress());
        marker.sendInterface().send(reinterpret_cast<const uint8_t *>("marker"), 6);

        std::vector<std::string> beforeAddresses;
        // It starts as true, so the check below passes only if the step action actually ran and
        // saw sent still false.
        bool sentBeforeAddresses = true;
        QVERIFY(f.driver.run({
            {[&]() { return markerSent || f.error; },
             [&]() {
                 sentBeforeAddresses = sent;
                 // The peer's queue holds only the marker's datagram at this point, since "reply"
                 // is still held back by the socket.
                 beforeAddresses = drain(peer);
                 // Giving the socket a destination and a local source address releases the
                 // datagram that was held back.
                 socket.setSendAddresses(f.peerAddress, BridgeIpAddress::ipv4(Loopback));
             }},
            {[&]() { return sent || f.error; }, {}},
        }));
        QVERIFY(!f.error);
        QVERIFY(!sentBeforeAddresses);
        QCOMPARE(beforeAddresses, (std::vector<std::string>{"marker"}));
        char got[16];
        sockaddr_in from = {};
        socklen_t fromLength = sizeof(from);
        QCOMPARE(recvfrom(peer, got, sizeof(got), 0, reinterpret_cast<sockaddr *>(&from), &fromLength), ssize_t(5));
        QCOMPARE(QByteArray(got, 5), QByteArray("reply"));
        // The reply leaves from the bound socket: its source port is the one localAddress
        // reported.
        QCOMPARE(from.sin_port, local.port);
        QCOMPARE(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        socket.release();
        marker.release();
    }

    // The socket is never bound. Its receive can only proceed once the first send makes the system
    // assign a local port, and the peer then answers to that port.
    void unboundDatagramSocketReceivesAfterItsFirstSend()
    {
        DatagramFixture f;
        const int peer = f.peer;
        DatagramSocket socket;
        QVERIFY(f.create(socket));
        socket.initReceive(64);
        socket.initSend(64);
        uint8_t buffer[64];
        std::string answer;
        socket.receiveInterface().setDoneHandler([&](int n) { answer.assign(reinterpret_cast<char *>(buffer), size_t(n)); });
        socket.receiveInterface().receive(buffer);      // waits for a local address
        socket.setSendAddresses(f.peerAddress, BridgeIpAddress());
        socket.sendInterface().setDoneHandler([]() {});
        socket.sendInterface().send(reinterpret_cast<const uint8_t *>("ping"), 4);
        sockaddr_in from = {};
        socklen_t fromLength = sizeof(from);
        char question[8];
        ssize_t asked = -1;
        QVERIFY(f.driver.run({
            // The peer answers whoever asked.
            {[&]() {
                 // The peer's socket is non-blocking, so this returns -1 until "ping" arrives.
                 // recvfrom also fills from with the sender's endpoint, which the answer is sent
                 // back to.
                 asked = recvfrom(peer, question, sizeof(question), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
                 return asked > 0 || f.error;
             },
             [&]() { sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr *>(&from), fromLength); }},
            {[&]() { return !answer.empty() || f.error; }, {}},
        }));
        QVERIFY(!f.error);
        QCOMPARE(QByteArray(question, int(asked)), QByteArray("ping"));
        QCOMPARE(QByteArray::fromStdString(answer), QByteArray("pong"));
        socket.release();
    }
};

// The appless main runs the tests without creating any Qt application object.
QTEST_APPLESS_MAIN(TestBridgeSockets)
#include "tst_bridgesockets.moc"
