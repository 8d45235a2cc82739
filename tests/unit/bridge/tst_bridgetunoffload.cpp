// Packets as the TUN device hands them over with offloads on: partial
// checksums completed, uncut TCP segments taken as they are, anything else
// the system could not have meant dropped. Checked against the hand-built
// packets and the plain RFC 1071 sum of the test support.
#include "support/bridge/packets.h"

#include "bridge/tun/inetchecksum.h"
#include "bridge/tun/tunoffload.h"

#include <QtTest>

#include <random>

using packets::Bytes;
using packets::Ipv4View;

Q_DECLARE_METATYPE(Bytes)

namespace {

const char *App = "10.10.0.23";
const char *Remote = "203.0.113.5";

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char(i * 7 + i / 251);
    return s;
}

// What the system leaves in the checksum field of a packet whose checksum
// it hands on: the folded pseudo-header sum (with the transport length).
void makePartial(Bytes &p, size_t fieldOffset)
{
    const Ipv4View v(p);
    Bytes pseudo(12);
    std::memcpy(&pseudo[0], &p[12], 8);
    pseudo[9] = v.protocol();
    packets::put16(&pseudo[10], uint16_t(v.transportLength()));
    packets::put16(&p[v.headerLength() + fieldOffset], uint16_t(~packets::checksum(pseudo.data(), pseudo.size())));
}

TunOffloadHeader needsChecksum(uint16_t start, uint16_t offset, uint8_t gso = TunOffload::GsoNone)
{
    TunOffloadHeader h;
    h.flags = TunOffload::NeedsChecksum;
    h.gsoType = gso;
    h.checksumStart = start;
    h.checksumOffset = offset;
    if (gso != TunOffload::GsoNone) {
        h.headersLength = 40;
        h.segmentSize = 1460;
    }
    return h;
}

// A TCP segment of up to 64 KiB, as one IPv4 packet.
Bytes largeSegment(size_t payload)
{
    return packets::tcp(App, 40000, Remote, 443, 1001, 5001, packets::Ack | packets::Psh, pattern(payload));
}

uint16_t udpChecksumField(const Bytes &p)
{
    return packets::get16(&p[26]);
}

} // namespace

class TestBridgeTunOffload : public QObject {
    Q_OBJECT
private slots:
    // The fast sum against the plain one, over every length up to a few
    // hundred bytes, every start alignment and carried-in sums.
    void sumMatchesThePlainSum()
    {
        std::mt19937 random(7);
        Bytes data(700);
        for (uint8_t &b : data)
            b = uint8_t(random());
        for (size_t offset = 0; offset < 4; ++offset) {
            for (size_t length = 0; length + offset <= 300; ++length) {
                const uint8_t *d = data.data() + offset;
                const uint16_t plain = uint16_t(~packets::checksum(d, length));
                QCOMPARE(InetChecksum::sum(d, length), plain);
                const uint32_t initial = uint32_t(random()) & 0x3FFFFF;
                QCOMPARE(InetChecksum::sum(d, length, initial), uint16_t(~packets::checksum(d, length, initial)));
                // In memory order: the same sum, its bytes as they would be stored.
                const uint16_t inMemory = InetChecksum::sumInMemoryOrder(d, length);
                uint8_t stored[2];
                std::memcpy(stored, &inMemory, 2);
                QCOMPARE(packets::get16(stored), plain);
            }
        }
        // All ones and long runs: carries fold in, nothing overflows.
        Bytes ones(65535, 0xFF);
        QCOMPARE(InetChecksum::sum(ones.data(), ones.size()), uint16_t(~packets::checksum(ones.data(), ones.size())));
        QCOMPARE(InetChecksum::sum(data.data(), 0), uint16_t(0));
    }

    void partialChecksumsAreCompleted_data()
    {
        QTest::addColumn<Bytes>("packet");
        QTest::addColumn<int>("fieldOffset");       // within the transport header
        QTest::addColumn<int>("gso");
        QTest::addColumn<int>("flags");
        const int partial = TunOffload::NeedsChecksum;

        Bytes syn = packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn);
        makePartial(syn, 16);
        QTest::newRow("tcp without data") << syn << 16 << int(TunOffload::GsoNone) << partial;
        Bytes odd = packets::tcp(App, 40000, Remote, 443, 1000, 1, packets::Ack, pattern(1001));
        makePartial(odd, 16);
        QTest::newRow("tcp, odd length") << odd << 16 << int(TunOffload::GsoNone) << partial;
        Bytes large = largeSegment(65535 - 40);
        makePartial(large, 16);
        QTest::newRow("uncut tcp segment of 64 KiB") << large << 16 << int(TunOffload::GsoTcpV4) << partial;
        Bytes ecn = largeSegment(20000);
        makePartial(ecn, 16);
        QTest::newRow("uncut tcp segment, ecn") << ecn << 16 << int(TunOffload::GsoTcpV4 | TunOffload::GsoEcn) << partial;
        // The field's partial sum is not trusted: computed afresh, whatever
        // the system put there (with or without the length).
        Bytes garbage = largeSegment(3000);
        packets::put16(&garbage[36], 0x1234);
        QTest::newRow("tcp, field not the pseudo-header sum") << garbage << 16 << int(TunOffload::GsoTcpV4) << partial;
        Bytes merged = largeSegment(9000);
        packets::put16(&merged[36], 0x4321);
        // Segments the system merged on the way in carry the first one's
        // checksum, whether flagged or not.
        QTest::newRow("uncut tcp segment without the flag") << merged << 16 << int(TunOffload::GsoTcpV4) << 0;
        Bytes dns = packets::udp(App, 53000, "198.51.100.53", 53, pattern(37));
        makePartial(dns, 6);
        QTest::newRow("udp") << dns << 6 << int(TunOffload::GsoNone) << partial;
    }

    void partialChecksumsAreCompleted()
    {
        QFETCH(Bytes, packet);
        QFETCH(int, fieldOffset);
        QFETCH(int, gso);
        QFETCH(int, flags);
        const Bytes original = packet;
        QVERIFY(!Ipv4View(packet).transportChecksumOk());
        TunOffloadHeader h = needsChecksum(20, uint16_t(fieldOffset), uint8_t(gso));
        h.flags = uint8_t(flags);
        QVERIFY(TunOffload::completeRead(h, packet.data(), packet.size()));
        QVERIFY(Ipv4View(packet).valid());
        QVERIFY(Ipv4View(packet).transportChecksumOk());
        // Nothing but the checksum field changed.
        for (size_t i = 0; i < packet.size(); ++i) {
            if (i != 20 + size_t(fieldOffset) && i != 21 + size_t(fieldOffset))
                QCOMPARE(packet[i], original[i]);
        }
    }

    // A UDP datagram whose checksum computes to 0 carries 0xFFFF (0 would
    // mean "no checksum").
    void udpChecksumOfZeroIsSentAsAllOnes()
    {
        // Two payload bytes chosen so that the sum over everything else is
        // cancelled: the checksum then computes to 0.
        Bytes p = packets::udp(App, 53000, Remote, 53, std::string(8, '\0'));
        packets::put16(&p[26], 0);
        const uint16_t rest = uint16_t(~packets::transportChecksum(App, Remote, 17, Bytes(p.begin() + 20, p.end())));
        packets::put16(&p[28], uint16_t(~rest));
        packets::put16(&p[26], 0);
        QCOMPARE(packets::transportChecksum(App, Remote, 17, Bytes(p.begin() + 20, p.end())), uint16_t(0));
        makePartial(p, 6);
        QVERIFY(TunOffload::completeRead(needsChecksum(20, 6), p.data(), p.size()));
        QCOMPARE(udpChecksumField(p), uint16_t(0xFFFF));
        QVERIFY(Ipv4View(p).transportChecksumOk());
    }

    // Another protocol with its checksum left partial: the offload's own rule,
    // the sum from the start offset over the field's partial sum.
    void otherProtocolsFollowTheHeadersOffsets()
    {
        Bytes echo = packets::icmpEcho(App, Remote, 7, 1, pattern(57));
        const uint16_t good = packets::get16(&echo[22]);
        packets::put16(&echo[22], 0);
        QVERIFY(TunOffload::completeRead(needsChecksum(20, 2), echo.data(), echo.size()));
        QCOMPARE(packets::get16(&echo[22]), good);

        // Offsets outside the packet: dropped.
        QVERIFY(!TunOffload::completeRead(needsChecksum(20, uint16_t(echo.size() - 21)), echo.data(), echo.size()));
        QVERIFY(!TunOffload::completeRead(needsChecksum(uint16_t(echo.size()), 0), echo.data(), echo.size()));
        Bytes v6(60, 0);
        v6[0] = 0x60;
        QVERIFY(!TunOffload::completeRead(needsChecksum(200, 6), v6.data(), v6.size()));
        QVERIFY(TunOffload::completeRead(needsChecksum(40, 6), v6.data(), v6.size()));
    }

    void whatTheBridgeDidNotAskForIsDropped_data()
    {
        QTest::addColumn<Bytes>("packet");
        QTest::addColumn<int>("gso");
        QTest::addColumn<bool>("accepted");
        const Bytes tcp = largeSegment(4000);
        QTest::newRow("uncut tcp segment") << tcp << int(TunOffload::GsoTcpV4) << true;
        QTest::newRow("tcp over IPv6 uncut") << tcp << 4 << false;
        QTest::newRow("udp cut by the bridge") << tcp << 5 << false;
        QTest::newRow("unknown kind") << tcp << 3 << false;
        QTest::newRow("uncut udp datagram") << packets::udp(App, 1, Remote, 2, pattern(3000)) << 1 << false;
        Bytes fragment = tcp;
        packets::put16(&fragment[6], 0x2000);
        QTest::newRow("uncut tcp segment as a fragment") << fragment << 1 << false;
        Bytes bigTcp = tcp;
        packets::put16(&bigTcp[2], 0);          // a length that does not fit 16 bits
        QTest::newRow("uncut tcp segment without total length") << bigTcp << 1 << false;
        Bytes cut = tcp;
        cut.resize(1000);
        QTest::newRow("uncut tcp segment, read cut short") << cut << 1 << false;
        QTest::newRow("empty read") << Bytes() << int(TunOffload::GsoTcpV4) << false;
    }

    void whatTheBridgeDidNotAskForIsDropped()
    {
        QFETCH(Bytes, packet);
        QFETCH(int, gso);
        QFETCH(bool, accepted);
        TunOffloadHeader h;
        h.gsoType = uint8_t(gso);
        QCOMPARE(TunOffload::completeRead(h, packet.data(), packet.size()), accepted);
    }

    // Without the flag the packet is the system's as it is: a wrong checksum
    // stays wrong (the stack or the UDP path drops it).
    void completeChecksumsAreLeftAlone()
    {
        Bytes p = packets::tcp(App, 40000, Remote, 443, 1000, 0, packets::Syn);
        p[36] ^= 0x55;
        const Bytes before = p;
        QVERIFY(TunOffload::completeRead(TunOffloadHeader(), p.data(), p.size()));
        QCOMPARE(p, before);
        QVERIFY(TunOffload::completeRead(TunOffloadHeader(), nullptr, 0));
    }

    void headerOfAWrittenRun()
    {
        const TunOffloadHeader run = TunOffload::tcpRun(40 + 3 * 1460, 40, 1460);
        QCOMPARE(int(run.flags), int(TunOffload::NeedsChecksum));
        QCOMPARE(int(run.gsoType), int(TunOffload::GsoTcpV4));
        QCOMPARE(int(run.headersLength), 40);
        QCOMPARE(int(run.segmentSize), 1460);
        QCOMPARE(int(run.checksumStart), 20);
        QCOMPARE(int(run.checksumOffset), 16);
        // One segment's worth needs no cutting, only its checksum.
        QCOMPARE(int(TunOffload::tcpRun(40 + 1460, 40, 1460).gsoType), int(TunOffload::GsoNone));
    }
};

QTEST_APPLESS_MAIN(TestBridgeTunOffload)
#include "tst_bridgetunoffload.moc"
