// The embedded stack with an in-memory device: what the patched lwIP
// answers to packets read from the device, and what it writes back.
#include "support/bridge/fakeport.h"
#include "support/bridge/packets.h"

#include "bridge/loop/eventloop.h"
#include "bridge/tun/embeddedstack.h"
#include "bridge/tun/udppacket.h"

#include <QtTest>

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
    std::vector<Bytes> written;
    struct Run {
        Bytes bytes;
        int headers;
        int segment;
    };
    std::vector<Run> runs;      // also in written, in order
    std::vector<tcp_pcb *> accepted;
    std::vector<std::string> received;
    bool quitting = false;
    int quitRequests = 0;
    std::function<bool(const uint8_t *, int)> divert;
    std::deque<std::function<void()>> steps;
    IoOperation stepper;
    Bytes inFlight;
    std::deque<Bytes> toDevice;
    EmbeddedStack stack;

    Harness()
        : stack(loop, 1500, inet_addr("10.10.0.1"), inet_addr("255.255.255.0"), hooks())
    {
        stack.deviceInput().setDoneHandler([this]() { feed(); });
        stepper.init(loop, [this](IoEvent e, size_t) {
            if (e == IoEvent::LoopReleased) {
                stepper.release();
                return;
            }
            if (steps.empty() || QTest::currentTestFailed()) {
                loop.quit(0);
                return;
            }
            auto step = std::move(steps.front());
            steps.pop_front();
            step();
        });
        port.onIdle = [this]() { port.post(stepper, true, 0); };
        stack.start();
    }

    ~Harness()
    {
        // lwIP is process-wide: leave no connection behind for the next case.
        while (tcp_active_pcbs)
            tcp_abort(tcp_active_pcbs);
        while (tcp_tw_pcbs)
            tcp_abort(tcp_tw_pcbs);
        stack.shutdown();
    }

    EmbeddedStack::Hooks hooks()
    {
        EmbeddedStack::Hooks h;
        h.divert = [this](const uint8_t *d, int n) { return divert && divert(d, n); };
        h.writeToDevice = [this](const uint8_t *d, int n) { written.emplace_back(d, d + n); };
        h.writeTcpRun = [this](const uint8_t *d, int n, int headers, int segment) {
            runs.push_back({Bytes(d, d + n), headers, segment});
            // What the system makes of it: the checksum completed over the
            // partial sum in the field.
            Bytes p(d, d + n);
            const Ipv4View v(p);
            packets::put16(&p[v.headerLength() + 16], 0);
            const Bytes tcp(v.transport(), v.transport() + v.transportLength());
            packets::put16(&p[v.headerLength() + 16],
                           packets::transportChecksum(v.source().c_str(), v.destination().c_str(), 6, tcp));
            written.push_back(p);
        };
        h.accept = [this](tcp_pcb *pcb, err_t err) -> err_t {
            if (err != ERR_OK || !pcb)
                return ERR_VAL;
            accepted.push_back(pcb);
            tcp_arg(pcb, this);
            tcp_recv(pcb, [](void *arg, tcp_pcb *c, pbuf *p, err_t) -> err_t {
                auto *self = static_cast<Harness *>(arg);
                if (!p)
                    return ERR_OK;
                std::string data(p->tot_len, '\0');
                pbuf_copy_partial(p, &data[0], p->tot_len, 0);
                self->received.push_back(data);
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

    int run() { return loop.run(); }
};

const char *App = "10.10.0.23";
const char *Remote = "203.0.113.5";

// The folded sum of the pseudo-header of an IPv4 TCP packet: what its
// checksum field holds when the system is to complete it.
uint16_t pseudoHeaderSum(const Bytes &p)
{
    Bytes pseudo(12);
    std::memcpy(pseudo.data(), &p[12], 8);
    pseudo[9] = 6;
    packets::put16(&pseudo[10], uint16_t(p.size() - 20));
    return uint16_t(~packets::checksum(pseudo.data(), pseudo.size()));
}

} // namespace

class TestBridgeStack : public QObject {
    Q_OBJECT
private slots:
    void synToAnyAddressIsAnsweredFromThatAddress()
    {
        Harness h;
        uint32_t serverIsn = 0;
        h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
        h.step([&]() {
            QCOMPARE(h.written.size(), size_t(1));
            Ipv4View synAck(h.written[0]);
            QVERIFY(synAck.valid());
            QVERIFY(synAck.transportChecksumOk());
            QCOMPARE(int(synAck.protocol()), 6);
            QCOMPARE(QByteArray::fromStdString(synAck.source()), QByteArray(Remote));
            QCOMPARE(QByteArray::fromStdString(synAck.destination()), QByteArray(App));
            QCOMPARE(int(synAck.sourcePort()), 443);
            QCOMPARE(int(synAck.destinationPort()), 40000);
            QCOMPARE(int(synAck.tcpFlags()), packets::Syn | packets::Ack);
            QCOMPARE(synAck.tcpAck(), uint32_t(1001));
            serverIsn = synAck.tcpSeq();
            QVERIFY(h.accepted.empty());      // accepted only when the handshake completes
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, serverIsn + 1, packets::Ack));
        });
        h.step([&]() {
            QCOMPARE(h.accepted.size(), size_t(1));
            tcp_pcb *c = h.accepted[0];
            QCOMPARE(uint32_t(ip4_addr_get_u32(ip_2_ip4(&c->local_ip))), uint32_t(inet_addr(Remote)));
            QCOMPARE(int(c->local_port), 443);
            QCOMPARE(uint32_t(ip4_addr_get_u32(ip_2_ip4(&c->remote_ip))), uint32_t(inet_addr(App)));
            QCOMPARE(int(c->remote_port), 40000);
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, serverIsn + 1, packets::Ack | packets::Psh, "GET"));
        });
        h.step([&]() {
            QCOMPARE(h.received.size(), size_t(1));
            QCOMPARE(QByteArray::fromStdString(h.received[0]), QByteArray("GET"));
            // And the other way: data written on the connection goes out from
            // the remote address.
            h.written.clear();
            QVERIFY(tcp_write(h.accepted[0], "200 OK", 6, TCP_WRITE_FLAG_COPY) == ERR_OK);
            QVERIFY(tcp_output(h.accepted[0]) == ERR_OK);
        });
        h.step([&]() {
            bool sawData = false;
            for (const Bytes &p : h.written) {
                Ipv4View v(p);
                if (v.protocol() == 6 && v.tcpPayload() == "200 OK") {
                    sawData = true;
                    QCOMPARE(QByteArray::fromStdString(v.source()), QByteArray(Remote));
                    QCOMPARE(int(v.sourcePort()), 443);
                    QVERIFY(v.transportChecksumOk());
                }
            }
            QVERIFY(sawData);
            // Data leaves for the system to checksum, also a single segment.
            QCOMPARE(h.runs.size(), size_t(1));
            QCOMPARE(packets::get16(&h.runs[0].bytes[36]), pseudoHeaderSum(h.runs[0].bytes));
        });
        QCOMPARE(h.run(), 0);
    }

    // A burst of segments read from the device is answered by one
    // acknowledgement, the last; duplicate acknowledgements (segments beyond
    // a gap) all go out, each on its own.
    void burstIsAcknowledgedOnce()
    {
        Harness h;
        uint32_t isn = 0;
        auto pureAcks = [&h]() {
            std::vector<uint32_t> acks;
            for (const Bytes &p : h.written) {
                Ipv4View v(p);
                if (v.protocol() == 6 && v.tcpFlags() == packets::Ack && v.tcpPayload().empty())
                    acks.push_back(v.tcpAck());
            }
            return acks;
        };
        auto segment = [&isn](uint32_t seq, char fill) {
            return packets::tcp(App, 40000, Remote, 443, seq, isn + 1, packets::Ack, std::string(100, fill));
        };
        h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
        h.step([&]() {
            isn = Ipv4View(h.written.at(0)).tcpSeq();
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, isn + 1, packets::Ack));
        });
        h.step([&]() {
            QCOMPARE(h.accepted.size(), size_t(1));
            h.written.clear();
            for (int i = 0; i < 6; ++i)
                h.input(segment(1001 + 100 * i, char('a' + i)));
        });
        h.step([&]() {
            std::string got;
            for (const std::string &r : h.received)
                got += r;
            QCOMPARE(got.size(), size_t(600));
            QCOMPARE(got.substr(500), std::string(100, 'f'));
            // Unfolded, every second segment would have been acknowledged.
            QCOMPARE(pureAcks(), std::vector<uint32_t>{1601});
            QCOMPARE(h.written.size(), size_t(1));
            QVERIFY(Ipv4View(h.written[0]).transportChecksumOk());
            h.written.clear();
            h.input(segment(1701, 'h'));
            h.input(segment(1801, 'i'));
        });
        h.step([&]() {
            QCOMPARE(pureAcks(), (std::vector<uint32_t>{1601, 1601}));
            h.written.clear();
            h.input(segment(1601, 'g'));
        });
        h.advance(500);
        h.step([&]() {
            QCOMPARE(h.received.back().size(), size_t(300));   // the gap and what waited behind it
            QCOMPARE(pureAcks(), std::vector<uint32_t>{1901});
        });
        QCOMPARE(h.run(), 0);
    }

    // Data segments the stack sends in one go leave as one run: the headers
    // of the first, every payload in order, the segment size for the system
    // to cut it again, and the pseudo-header's sum in the checksum field.
    // A segment with FIN is not folded in and follows the run.
    void consecutiveSegmentsLeaveAsOneRun()
    {
        Harness h;
        uint32_t isn = 0;
        std::string data(2000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char('A' + i % 57);
        h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
        h.step([&]() {
            isn = Ipv4View(h.written.at(0)).tcpSeq();
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, isn + 1, packets::Ack));
        });
        h.step([&]() {
            QCOMPARE(h.accepted.size(), size_t(1));
            h.written.clear();
            tcp_pcb *c = h.accepted[0];
            QVERIFY(c->mss <= 536);     // no MSS option in the SYN: several segments
            QVERIFY(tcp_write(c, data.data(), u16_t(data.size()), TCP_WRITE_FLAG_COPY) == ERR_OK);
            QVERIFY(tcp_output(c) == ERR_OK);
            QVERIFY(h.written.empty());     // held until the loop is idle
            QVERIFY(tcp_close(c) == ERR_OK);
            h.accepted.clear();
        });
        h.step([&]() {
            QCOMPARE(h.runs.size(), size_t(1));
            QCOMPARE(h.written.size(), size_t(2));
            const Harness::Run &run = h.runs[0];
            Bytes asWritten = run.bytes;
            asWritten[36] = h.written[0][36];
            asWritten[37] = h.written[0][37];
            QCOMPARE(h.written[0], asWritten);
            Ipv4View v(run.bytes);
            QVERIFY(v.valid());
            QCOMPARE(size_t(packets::get16(&run.bytes[2])), run.bytes.size());
            QCOMPARE(run.headers, 40);
            // lwIP put the FIN on the last segment: that one is not folded in.
            Ipv4View fin(h.written[1]);
            QVERIFY(fin.tcpFlags() & packets::Fin);
            QVERIFY(fin.transportChecksumOk());
            QCOMPARE(QByteArray::fromStdString(v.tcpPayload() + fin.tcpPayload()), QByteArray::fromStdString(data));
            QVERIFY(v.tcpPayload().size() >= 2 * size_t(run.segment));
            QCOMPARE(fin.tcpSeq(), isn + 1 + uint32_t(v.tcpPayload().size()));
            QCOMPARE(v.tcpSeq(), isn + 1);
            QCOMPARE(v.tcpFlags() & packets::Ack, int(packets::Ack));
            QCOMPARE(v.tcpFlags() & ~(packets::Ack | packets::Psh), 0);
            QVERIFY(run.segment > 0 && run.segment < int(data.size()));
            // The checksum field holds the folded pseudo-header sum.
            QCOMPARE(packets::get16(&run.bytes[36]), pseudoHeaderSum(run.bytes));
        });
        QCOMPARE(h.run(), 0);
    }

    // A TCP segment that the system handed over uncut, far larger than the
    // device MTU: taken whole, delivered in order after what came before,
    // and acknowledged as a whole.
    void uncutSegmentIsTakenWhole()
    {
        Harness h;
        uint32_t isn = 0;
        std::string data(40000, '\0');
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = char(i * 13 + i / 509);
        h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
        h.step([&]() {
            isn = Ipv4View(h.written.at(0)).tcpSeq();
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, isn + 1, packets::Ack));
        });
        h.step([&]() {
            QCOMPARE(h.accepted.size(), size_t(1));
            h.written.clear();
            h.input(packets::tcp(App, 40000, Remote, 443, 1001, isn + 1, packets::Ack, "head"));
            h.input(packets::tcp(App, 40000, Remote, 443, 1005, isn + 1, packets::Ack | packets::Psh, data));
        });
        h.step([&]() {
            std::string got;
            for (const std::string &r : h.received)
                got += r;
            QCOMPARE(got.size(), data.size() + 4);
            QVERIFY(got == "head" + data);
            std::vector<uint32_t> acks;
            for (const Bytes &p : h.written) {
                Ipv4View v(p);
                QVERIFY(v.transportChecksumOk());
                if (v.protocol() == 6 && v.tcpFlags() == packets::Ack)
                    acks.push_back(v.tcpAck());
            }
            QVERIFY(!acks.empty());
            QCOMPARE(acks.back(), uint32_t(1005 + data.size()));
        });
        QCOMPARE(h.run(), 0);
    }

    void differentDestinationsGetTheirOwnConnections()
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
            QCOMPARE(h.written.size(), size_t(4));
            for (size_t i = 0; i < 4; ++i) {
                Ipv4View v(h.written[i]);
                QCOMPARE(QByteArray::fromStdString(v.source()), QByteArray(dests[i].address));
                QCOMPARE(v.sourcePort(), uint16_t(dests[i].port));
                QCOMPARE(size_t(v.destinationPort()), 50000 + i);
                QCOMPARE(int(v.tcpFlags()), packets::Syn | packets::Ack);
            }
        });
        QCOMPARE(h.run(), 0);
    }

    void exactListenerWinsOverTheInterfaceListener()
    {
        Harness h;
        int exactAccepts = 0;
        tcp_pcb *exact = nullptr;
        h.step([&]() {
            QVERIFY(h.stack.listener());
            // A second listener bound to the same interface name is refused, as
            // is binding a connection that is not closed.
            tcp_pcb *second = tcp_new_ip_type(IPADDR_TYPE_V4);
            QCOMPARE(int(tcp_bind_to_netif_name(second, "tw0")), int(ERR_USE));
            QCOMPARE(int(tcp_bind_to_netif_name(second, "t")), int(ERR_ARG));
            tcp_close(second);
            QCOMPARE(int(tcp_bind_to_netif_name(h.stack.listener(), "tw1")), int(ERR_VAL));

            tcp_pcb *pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
            ip4_addr_t a;
            ip4_addr_set_u32(&a, inet_addr(Remote));
            ip_addr_t addr;
            ip_addr_copy_from_ip4(addr, a);
            QVERIFY(tcp_bind(pcb, &addr, 80) == ERR_OK);
            exact = tcp_listen(pcb);
            QVERIFY(exact);
            tcp_arg(exact, &exactAccepts);
            tcp_accept(exact, [](void *arg, tcp_pcb *c, err_t) -> err_t {
                ++*static_cast<int *>(arg);
                tcp_abort(c);
                return ERR_ABRT;
            });
            h.input(packets::tcp(App, 41000, Remote, 80, 1, 0, packets::Syn));
            h.input(packets::tcp(App, 41001, Remote, 81, 1, 0, packets::Syn));
        });
        h.step([&]() {
            QCOMPARE(h.written.size(), size_t(2));
            const uint32_t isn80 = Ipv4View(h.written[0]).tcpSeq();
            const uint32_t isn81 = Ipv4View(h.written[1]).tcpSeq();
            h.input(packets::tcp(App, 41000, Remote, 80, 2, isn80 + 1, packets::Ack));
            h.input(packets::tcp(App, 41001, Remote, 81, 2, isn81 + 1, packets::Ack));
        });
        h.step([&]() {
            QCOMPARE(exactAccepts, 1);
            QCOMPARE(h.accepted.size(), size_t(1));
            QCOMPARE(int(h.accepted[0]->local_port), 81);
            tcp_close(exact);
        });
        QCOMPARE(h.run(), 0);
    }

    void icmpEchoOnlyForTheInterfaceAddress()
    {
        Harness h;
        h.step([&]() {
            h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "ping-me"));
            h.input(packets::icmpEcho(App, Remote, 7, 2, "not-me"));
        });
        h.step([&]() {
            QCOMPARE(h.written.size(), size_t(1));
            Ipv4View reply(h.written[0]);
            QVERIFY(reply.valid());
            QCOMPARE(int(reply.protocol()), 1);
            QCOMPARE(QByteArray::fromStdString(reply.source()), QByteArray("10.10.0.1"));
            QCOMPARE(QByteArray::fromStdString(reply.destination()), QByteArray(App));
            QCOMPARE(int(reply.transport()[0]), 0);      // echo reply
            QCOMPARE(int(packets::checksum(reply.transport(), reply.transportLength())), 0);
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.transport() + 8), 7), QByteArray("ping-me"));
        });
        QCOMPARE(h.run(), 0);
    }

    void fragmentedEchoIsReassembled()
    {
        Harness h;
        std::string payload(1000, 'f');
        for (size_t i = 0; i < payload.size(); ++i)
            payload[i] = char('a' + i % 26);
        const Bytes whole = packets::icmpEcho(App, "10.10.0.1", 9, 1, payload);
        // Split the ICMP message at 512 bytes into two fragments.
        const Bytes icmp(whole.begin() + 20, whole.end());
        const Bytes first(icmp.begin(), icmp.begin() + 512);
        const Bytes second(icmp.begin() + 512, icmp.end());
        h.step([&]() {
            h.input(packets::ipv4(App, "10.10.0.1", 1, second, 512 / 8, 77));
            h.input(packets::ipv4(App, "10.10.0.1", 1, first, 0x2000, 77));
        });
        h.step([&]() {
            QCOMPARE(h.written.size(), size_t(1));
            Ipv4View reply(h.written[0]);
            QCOMPARE(reply.transportLength(), icmp.size());
            QCOMPARE(QByteArray(reinterpret_cast<const char *>(reply.transport() + 8), int(payload.size())), QByteArray::fromStdString(payload));
        });
        QCOMPARE(h.run(), 0);
    }

    void badPacketsAreDropped()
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
            truncated.resize(30);
            h.input(truncated);
            h.input(Bytes());
            h.input(Bytes{0x45});
        });
        h.step([&]() {
            QVERIFY(h.written.empty());
            // A UDP datagram with a wrong checksum that the UDP path left alone:
            // addressed to the interface it is answered with protocol unreachable,
            // to any other address it is dropped.
            Bytes toUs = packets::udp(App, 5353, "10.10.0.1", 53, "query");
            toUs[26] ^= 0x01;
            h.input(toUs);
            Bytes elsewhere = packets::udp(App, 5353, Remote, 53, "query");
            elsewhere[26] ^= 0x01;
            h.input(elsewhere);
        });
        h.step([&]() {
            QCOMPARE(h.written.size(), size_t(1));
            Ipv4View icmp(h.written[0]);
            QCOMPARE(int(icmp.protocol()), 1);
            QCOMPARE(int(icmp.transport()[0]), 3);   // destination unreachable
            QCOMPARE(int(icmp.transport()[1]), 2);   // protocol
            QCOMPARE(QByteArray::fromStdString(icmp.destination()), QByteArray(App));
        });
        QCOMPARE(h.run(), 0);
    }

    void ipv6PacketsAreFreedWithoutReply()
    {
        Harness h;
        // Many more than the stack's packet buffers: if they were kept the SYN
        // after them would find no buffer.
        Bytes v6(60, 0);
        v6[0] = 0x60;
        v6[5] = 20;
        v6[6] = 6;
        v6[7] = 64;
        h.step([&]() {
            for (int i = 0; i < 3000; ++i)
                h.input(v6);
        });
        h.step([&]() {
            QVERIFY(h.written.empty());
            h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn));
        });
        h.step([&]() { QCOMPARE(h.written.size(), size_t(1)); });
        QCOMPARE(h.run(), 0);
    }

    void divertedPacketsNeverReachTheStack()
    {
        Harness h;
        int diverted = 0;
        h.divert = [&](const uint8_t *d, int n) {
            ++diverted;
            return n >= 20 && d[9] == 17;   // take UDP
        };
        h.step([&]() {
            h.input(packets::udp(App, 5353, "10.10.0.1", 53, "query"));   // would get an ICMP answer
            h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "x"));
        });
        h.step([&]() {
            QCOMPARE(diverted, 2);
            QCOMPARE(h.written.size(), size_t(1));
            QCOMPARE(int(Ipv4View(h.written[0]).protocol()), 1);
            QCOMPARE(int(Ipv4View(h.written[0]).transport()[0]), 0);
        });
        QCOMPARE(h.run(), 0);
    }

    // Fragments of a UDP datagram are left to the stack, which reassembles
    // them (and, having no UDP of its own, answers a datagram for its own
    // address with protocol unreachable); also a later fragment whose first
    // bytes read as a UDP header.
    void udpFragmentsAreLeftToTheStack()
    {
        Harness h;
        int taken = 0;
        h.divert = [&](const uint8_t *d, int n) {
            UdpPacket::View v;
            const bool take = UdpPacket::parse(d, size_t(n), v);
            taken += take;
            return take;
        };
        std::string payload(32, 'p');
        const char lookalike[8] = {0x30, 0x39, 0x00, 0x35, 0x00, 0x10, 0x00, 0x00};   // 12345 -> 53, 16 bytes, no sum
        payload.replace(8, 8, lookalike, 8);
        const Bytes whole = packets::udp(App, 5353, "10.10.0.1", 9, payload);
        const Bytes udp(whole.begin() + 20, whole.end());
        h.step([&]() {
            h.input(packets::ipv4(App, "10.10.0.1", 17, Bytes(udp.begin(), udp.begin() + 16), 0x2000, 91));
            h.input(packets::ipv4(App, "10.10.0.1", 17, Bytes(udp.begin() + 16, udp.end()), 16 / 8, 91));
        });
        h.step([&]() {
            QCOMPARE(taken, 0);
            QCOMPARE(h.written.size(), size_t(1));
            Ipv4View icmp(h.written[0]);
            QCOMPARE(int(icmp.protocol()), 1);
            QCOMPARE(int(icmp.transport()[0]), 3);   // destination unreachable
            QCOMPARE(int(icmp.transport()[1]), 2);   // protocol
        });
        QCOMPARE(h.run(), 0);
    }

    void timerDrivesRetransmission()
    {
        Harness h;
        h.step([&]() { h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn)); });
        h.step([&]() { QCOMPARE(h.written.size(), size_t(1)); });
        h.advance(5000);
        h.step([&]() {
            // The unanswered SYN-ACK went out again.
            QVERIFY(h.written.size() >= 2);
            Ipv4View again(h.written[1]);
            QCOMPARE(int(again.tcpFlags()), packets::Syn | packets::Ack);
            QCOMPARE(again.tcpSeq(), Ipv4View(h.written[0]).tcpSeq());
        });
        QCOMPARE(h.run(), 0);
    }

    void nothingWrittenAfterQuit()
    {
        Harness h;
        h.step([&]() {
            h.quitting = true;
            h.input(packets::icmpEcho(App, "10.10.0.1", 7, 1, "late"));
            h.input(packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn));
        });
        h.advance(5000);
        h.step([&]() { QVERIFY(h.written.empty()); });
        QCOMPARE(h.run(), 0);
    }
};

QTEST_APPLESS_MAIN(TestBridgeStack)
#include "tst_bridgestack.moc"
