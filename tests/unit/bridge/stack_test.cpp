// The embedded stack with an in-memory device: what the patched lwIP
// answers to packets read from the device, and what it writes back.

#include "unit/bridge/fakeport.h"
#include "unit/bridge/minitest.h"
#include "unit/bridge/packets.h"

#include "bridge/tun/embeddedstack.h"
#include "bridge/loop/eventloop.h"

#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

#include <deque>
#include <functional>

using packets::Bytes;
using packets::Ipv4View;

namespace {

// One loop, one stack, a device that records what is written, and a script
// of steps run one at a time whenever the loop has nothing else to do. Time
// moves only when a step moves it.
struct Harness {
    FakeClock clock;
    FakePort port{clock};
    EventLoop loop{port, clock};
    // Every packet the stack wrote to the device, in order; steps clear it to look only at later
    // output.
    std::vector<Bytes> written;
    // Emptied by the error callback, because lwIP has already freed a connection when it reports
    // the error.
    std::vector<tcp_pcb *> accepted;
    std::vector<std::string> received;
    bool quitting = false;
    int quitRequests = 0;
    // When unset, the divert hook answers false and every packet goes to the stack.
    std::function<bool(const uint8_t *, int)> divert;
    std::deque<std::function<void()>> steps;
    IoOperation stepper;
    // Holds the bytes being sent, so the pointer given to send stays valid until the done handler
    // moves on.
    Bytes inFlight;
    std::deque<Bytes> toDevice;
    EmbeddedStack stack;

    Harness()
        : stack(loop, 1500, inet_addr("10.10.0.1"), inet_addr("255.255.255.0"), hooks())
    {
        // Each finished device send pulls the next waiting packet, so inputs go in one at a time
        // and in queue order.
        stack.deviceInput().setDoneHandler([this]() { feed(); });
        // The stepper carries no I/O: each completion runs one scripted step, or quits with 0 once
        // the script is empty, which run checks.
        stepper.init(loop, [this](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased) {
                stepper.release();
                return;
            }
            if (steps.empty()) {
                loop.quit(0);
                return;
            }
            auto step = std::move(steps.front());
            steps.pop_front();
            step();
        });
        // A step is posted only when the fake port has nothing else to deliver, so all work caused
        // by the previous step settles first.
        port.onIdle = [this]() { port.post(stepper, true, 0); };
        stack.start();
    }

    ~Harness()
    {
        // lwIP is process-wide: leave no connection behind for the next case.
        while (tcp_active_pcbs)
            tcp_abort(tcp_active_pcbs);
        // Listening connections are on neither list, which is why a case that opens its own
        // listener closes it itself.
        while (tcp_tw_pcbs)
            tcp_abort(tcp_tw_pcbs);
        stack.shutdown();
    }

    EmbeddedStack::Hooks hooks()
    {
        EmbeddedStack::Hooks h;
        // Short-circuits, so an unset divert function is never called.
        h.divert = [this](const uint8_t *d, int n) { return divert && divert(d, n); };
        h.writeToDevice = [this](const uint8_t *d, int n) { written.emplace_back(d, d + n); };
        h.accept = [this](tcp_pcb *pcb, err_t err) -> err_t {
            if (err != ERR_OK || !pcb)
                return ERR_VAL;
            accepted.push_back(pcb);
            // Every connection gets the harness as its argument, which the capture-less callbacks
            // below cast back.
            tcp_arg(pcb, this);
            tcp_recv(pcb, [](void *arg, tcp_pcb *c, pbuf *p, err_t) -> err_t {
                auto *self = static_cast<Harness *>(arg);
                // A null buffer means the peer closed its side; the connection is left as it is.
                if (!p)
                    return ERR_OK;
                std::string data(p->tot_len, '\0');
                pbuf_copy_partial(p, &data[0], p->tot_len, 0);
                self->received.push_back(data);
                // Acknowledges the consumed bytes so the receive window reopens.
                tcp_recved(c, p->tot_len);
                pbuf_free(p);
                return ERR_OK;
            });
            tcp_err(pcb, [](void *arg, err_t) {
                auto *self = static_cast<Harness *>(arg);
                self->accepted.clear();
            });
            return ERR_OK;
        };
        h.quitRequest = [this]() { ++quitRequests; };
        h.isQuitting = [this]() { return quitting; };
        return h;
    }

    // The device input takes one packet at a time; the rest wait.
    void input(const Bytes &packet)
    {
        toDevice.push_back(packet);
        // If a packet is already in flight or others wait, this one waits and feed later runs from
        // the done handler.
        if (stack.deviceInput().isIdle() && toDevice.size() == 1)
            feed();
    }

    void feed()
    {
        if (toDevice.empty())
            return;
        inFlight = toDevice.front();
        toDevice.pop_front();
        stack.deviceInput().send(inFlight.data(), int(inFlight.size()));
    }

    void step(std::function<void()> s) { steps.push_back(std::move(s)); }

    void advance(int64_t ms)
    {
        for (int64_t t = 0; t < ms; t += EmbeddedStack::TcpTimerIntervalMs)
            step([this]() { clock.now += EmbeddedStack::TcpTimerIntervalMs; });
    }

    void run() { CHECK_EQ(loop.run(), 0); }
};

const char *App = "10.10.0.23";
const char *Remote = "203.0.113.5";

} // namespace

TEST(synToAnyAddressIsAnsweredFromThatAddress)
{
    Harness h;
    // Set in the second step and read by later ones through the reference capture; all steps run
    // inside h.run, while this local exists.
    uint32_t serverIsn = 0;
    h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
    h.step([&]() {
        REQUIRE(h.written.size() == 1);
        Ipv4View synAck(h.written[0]);
        CHECK(synAck.valid());
        CHECK(synAck.transportChecksumOk());
        CHECK_EQ(synAck.protocol(), 6);
        CHECK_EQ(synAck.source(), std::string(Remote));
        CHECK_EQ(synAck.destination(), std::string(App));
        CHECK_EQ(synAck.sourcePort(), 443);
        CHECK_EQ(synAck.destinationPort(), 40000);
        CHECK_EQ(synAck.tcpFlags(), packets::Syn | packets::Ack);
        // Client ISN 1000 plus one for the SYN gives 1001.
        CHECK_EQ(synAck.tcpAck(), 1001u);
        serverIsn = synAck.tcpSeq();
        CHECK(h.accepted.empty());      // accepted only when the handshake completes
        // The last handshake ACK: seq 1001, ack serverIsn + 1, since the SYN-ACK used one sequence
        // number.
        h.input(packets::tcp(App, 40000, Remote, 443, 1001, serverIsn + 1, packets::Ack));
    });
    h.step([&]() {
        REQUIRE(h.accepted.size() == 1);
        tcp_pcb *c = h.accepted[0];
        // The connection's local end is Remote:443 and its remote end the app, so application code
        // sees the original destination.
        CHECK_EQ(ip4_addr_get_u32(ip_2_ip4(&c->local_ip)), inet_addr(Remote));
        CHECK_EQ(c->local_port, 443);
        CHECK_EQ(ip4_addr_get_u32(ip_2_ip4(&c->remote_ip)), inet_addr(App));
        CHECK_EQ(c->remote_port, 40000);
        h.input(packets::tcp(App, 40000, Remote, 443, 1001, serverIsn + 1, packets::Ack | packets::Psh, "GET"));
    });
    h.step([&]() {
        REQUIRE(h.received.size() == 1);
        CHECK_EQ(h.received[0], std::string("GET"));
        // And the other way: data written on the connection goes out from
        // the remote address.
        h.written.clear();
        // TCP_WRITE_FLAG_COPY makes lwIP copy the literal into its own buffers; tcp_output sends
        // it now instead of waiting for a timer or an ACK.
        REQUIRE(tcp_write(h.accepted[0], "200 OK", 6, TCP_WRITE_FLAG_COPY) == ERR_OK);
        REQUIRE(tcp_output(h.accepted[0]) == ERR_OK);
    });
    h.step([&]() {
        bool sawData = false;
        // Other segments, such as the ACK for "GET", may be written too, so the data segment is
        // searched for rather than taken by index.
        for (const Bytes &p : h.written) {
            Ipv4View v(p);
            if (v.protocol() == 6 && v.tcpPayload() == "200 OK") {
                sawData = true;
                CHECK_EQ(v.source(), std::string(Remote));
                CHECK_EQ(v.sourcePort(), 443);
                CHECK(v.transportChecksumOk());
            }
        }
        CHECK(sawData);
    });
    h.run();
}

TEST(differentDestinationsGetTheirOwnConnections)
{
    Harness h;
    struct Dest {
        const char *address;
        uint16_t port;
    } dests[] = {{"203.0.113.5", 443}, {"198.51.100.7", 80}, {"192.0.2.200", 8443}, {"10.10.0.1", 22}};
    h.step([&]() {
        uint16_t sport = 50000;
        for (const Dest &d : dests)
            h.input(packets::tcp(App, sport++, d.address, d.port, 7, 0, packets::Syn));
    });
    h.step([&]() {
        // Inputs are fed one at a time in queue order, so the SYN-ACKs come out in the order of
        // the SYNs.
        REQUIRE(h.written.size() == 4);
        for (size_t i = 0; i < 4; ++i) {
            Ipv4View v(h.written[i]);
            CHECK_EQ(v.source(), std::string(dests[i].address));
            CHECK_EQ(v.sourcePort(), dests[i].port);
            CHECK_EQ(v.destinationPort(), 50000 + i);
            CHECK_EQ(v.tcpFlags(), packets::Syn | packets::Ack);
        }
    });
    h.run();
}

TEST(exactListenerWinsOverTheInterfaceListener)
{
    Harness h;
    int exactAccepts = 0;
    tcp_pcb *exact = nullptr;
    h.step([&]() {
        REQUIRE(h.stack.listener());
        // A second listener bound to the same interface name is refused, as
        // is binding a connection that is not closed.
        tcp_pcb *second = tcp_new_ip_type(IPADDR_TYPE_V4);
        CHECK_EQ(tcp_bind_to_netif_name(second, "tw0"), ERR_USE);
        CHECK_EQ(tcp_bind_to_netif_name(second, "t"), ERR_ARG);
        tcp_close(second);
        CHECK_EQ(tcp_bind_to_netif_name(h.stack.listener(), "tw1"), ERR_VAL);

        tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
        ip4_addr_t a;
        ip4_addr_set_u32(&a, inet_addr(Remote));
        ip_addr_t addr;
        ip_addr_copy_from_ip4(addr, a);
        // Bound to Remote:80, this listener matches that one address and port exactly.
        REQUIRE(tcp_bind(pcb, &addr, 80) == ERR_OK);
        exact = tcp_listen(pcb);
        REQUIRE(exact);
        tcp_arg(exact, &exactAccepts);
        // lwIP requires a callback that aborted its connection to return ERR_ABRT, so nothing
        // touches the freed connection afterwards.
        tcp_accept(exact, [](void *arg, tcp_pcb *c, err_t) -> err_t {
            ++*static_cast<int *>(arg);
            tcp_abort(c);
            return ERR_ABRT;
        });
        h.input(packets::tcp(App, 41000, Remote, 80, 1, 0, packets::Syn));
        // Port 81 matches no exact listener, so this SYN falls to the interface listener.
        h.input(packets::tcp(App, 41001, Remote, 81, 1, 0, packets::Syn));
    });
    h.step([&]() {
        REQUIRE(h.written.size() == 2);
        // Each SYN-ACK's sequence number is needed to complete its own handshake.
        const uint32_t isn80 = Ipv4View(h.written[0]).tcpSeq();
        const uint32_t isn81 = Ipv4View(h.written[1]).tcpSeq();
        h.input(packets::tcp(App, 41000, Remote, 80, 2, isn80 + 1, packets::Ack));
        h.input(packets::tcp(App, 41001, Remote, 81, 2, isn81 + 1, packets::Ack));
    });
    h.step([&]() {
        CHECK_EQ(exactAccepts, 1);
        REQUIRE(h.accepted.size() == 1);
        CHECK_EQ(h.accepted[0]->local_port, 81);
        // The harness destructor does not clear listeners, so this one is closed before the next
        // case.
        tcp_close(exact);
    });
    h.run();
}

TEST(icmpEchoOnlyForTheInterfaceAddress)
{
    Harness h;
    h.step([&]() {
        h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "ping-me"));
        // Remote is not an interface address, so this echo must get no reply.
        h.input(packets::icmpEcho(App, Remote, 7, 2, "not-me"));
    });
    h.step([&]() {
        REQUIRE(h.written.size() == 1);
        Ipv4View reply(h.written[0]);
        CHECK(reply.valid());
        CHECK_EQ(reply.protocol(), 1);
        CHECK_EQ(reply.source(), std::string("10.10.0.1"));
        CHECK_EQ(reply.destination(), std::string(App));
        CHECK_EQ(reply.transport()[0], 0);      // echo reply
        // With a correct ICMP checksum, the sum over the whole message, checksum field included,
        // comes out zero.
        CHECK_EQ(packets::checksum(reply.transport(), reply.transportLength()), 0);
        // Echo data starts after the 8-byte ICMP echo header and must come back unchanged.
        CHECK_EQ(std::string(reinterpret_cast<const char *>(reply.transport() + 8), 7), std::string("ping-me"));
    });
    h.run();
}

TEST(fragmentedEchoIsReassembled)
{
    Harness h;
    // Repeating a to z, so a misplaced or lost piece changes the compared text.
    std::string payload(1000, 'f');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char('a' + i % 26);
    const Bytes whole = packets::icmpEcho(App, "10.10.0.1", 9, 1, payload);
    // Split the ICMP message at 512 bytes into two fragments.
    const Bytes icmp(whole.begin() + 20, whole.end());
    const Bytes first(icmp.begin(), icmp.begin() + 512);
    const Bytes second(icmp.begin() + 512, icmp.end());
    h.step([&]() {
        // The second piece goes first, at offset 512 / 8 = 64, since IPv4 fragment offsets count
        // eight-byte units; the first carries 0x2000, the more-fragments bit, at offset zero.
        h.input(packets::ipv4(App, "10.10.0.1", 1, second, 512 / 8, 77));
        h.input(packets::ipv4(App, "10.10.0.1", 1, first, 0x2000, 77));
    });
    h.step([&]() {
        // One reply: the pieces are held until both arrive and are answered as one 1008-byte
        // message.
        REQUIRE(h.written.size() == 1);
        Ipv4View reply(h.written[0]);
        CHECK_EQ(reply.transportLength(), icmp.size());
        CHECK_EQ(std::string(reinterpret_cast<const char *>(reply.transport() + 8), payload.size()), payload);
    });
    h.run();
}

TEST(badPacketsAreDropped)
{
    Harness h;
    h.step([&]() {
        Bytes badTcp = packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn);
        badTcp[36] ^= 0x55;         // TCP checksum
        h.input(badTcp);
        Bytes badIp = packets::tcp(App, 40001, Remote, 443, 1000, 0, packets::Syn);
        badIp[10] ^= 0x55;          // IP header checksum
        h.input(badIp);
        Bytes truncated = packets::tcp(App, 40002, Remote, 443, 1000, 0, packets::Syn);
        // 30 bytes is shorter than the 40 bytes of IPv4 and TCP headers together.
        truncated.resize(30);
        h.input(truncated);
        h.input(Bytes());
        h.input(Bytes{0x45});
    });
    h.step([&]() {
        CHECK(h.written.empty());
        // A UDP datagram with a wrong checksum that the UDP path left alone:
        // addressed to the interface it is answered with protocol unreachable,
        // to any other address it is dropped.
        Bytes toUs = packets::udp(App, 5353, "10.10.0.1", 53, "query");
        // With a 20-byte IPv4 header, offset 26 is a byte of the UDP checksum.
        toUs[26] ^= 0x01;
        h.input(toUs);
        Bytes elsewhere = packets::udp(App, 5353, Remote, 53, "query");
        elsewhere[26] ^= 0x01;
        h.input(elsewhere);
    });
    h.step([&]() {
        REQUIRE(h.written.size() == 1);
        Ipv4View icmp(h.written[0]);
        CHECK_EQ(icmp.protocol(), 1);
        CHECK_EQ(icmp.transport()[0], 3);   // destination unreachable
        CHECK_EQ(icmp.transport()[1], 2);   // protocol
        CHECK_EQ(icmp.destination(), std::string(App));
    });
    h.run();
}

TEST(ipv6PacketsAreFreedWithoutReply)
{
    Harness h;
    // Many more than the stack's packet buffers: if they were kept the SYN
    // after them would find no buffer.
    Bytes v6(60, 0);
    // The first byte marks IP version 6; byte 5 gives a 20-byte payload, matching 60 bytes minus
    // the 40-byte IPv6 header.
    v6[0] = 0x60;
    v6[5] = 20;
    v6[6] = 6;
    v6[7] = 64;
    h.step([&]() {
        for (int i = 0; i < 3000; ++i)
            h.input(v6);
    });
    h.step([&]() {
        CHECK(h.written.empty());
        h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn));
    });
    // Exactly one SYN-ACK, which needs a free packet buffer.
    h.step([&]() { CHECK_EQ(h.written.size(), size_t(1)); });
    h.run();
}

TEST(divertedPacketsNeverReachTheStack)
{
    Harness h;
    int diverted = 0;
    h.divert = [&](const uint8_t *d, int n) {
        ++diverted;
        // Byte 9 of an IPv4 header is the protocol, 17 for UDP; the length test keeps the read
        // inside the packet.
        return n >= 20 && d[9] == 17;   // take UDP
    };
    h.step([&]() {
        h.input(packets::udp(App, 5353, "10.10.0.1", 53, "query"));   // would get an ICMP answer
        h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "x"));
    });
    h.step([&]() {
        // The hook is asked about both packets, ICMP included, though it keeps only the UDP one.
        CHECK_EQ(diverted, 2);
        REQUIRE(h.written.size() == 1);
        CHECK_EQ(Ipv4View(h.written[0]).protocol(), 1);
        // The only write is the echo reply, type 0: the stack never saw the UDP datagram, so it
        // sent no ICMP answer for it.
        CHECK_EQ(Ipv4View(h.written[0]).transport()[0], 0);
    });
    h.run();
}

TEST(timerDrivesRetransmission)
{
    Harness h;
    h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
    // Without advancing time only the first SYN-ACK is sent.
    h.step([&]() { CHECK_EQ(h.written.size(), size_t(1)); });
    h.advance(5000);
    h.step([&]() {
        // The unanswered SYN-ACK went out again.
        REQUIRE(h.written.size() >= 2);
        Ipv4View again(h.written[1]);
        CHECK_EQ(again.tcpFlags(), packets::Syn | packets::Ack);
        // The retransmission reuses the original sequence number.
        CHECK_EQ(again.tcpSeq(), Ipv4View(h.written[0]).tcpSeq());
    });
    h.run();
}

TEST(nothingWrittenAfterQuit)
{
    Harness h;
    h.step([&]() {
        // Set before any input, so the hooks report quitting from the first packet on.
        h.quitting = true;
        h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "late"));
        h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn));
    });
    // Timers run for 5000 ms of fake time as well, so neither a late answer nor a retransmission
    // may appear.
    h.advance(5000);
    h.step([&]() { CHECK(h.written.empty()); });
    h.run();
}

MINITEST_MAIN
