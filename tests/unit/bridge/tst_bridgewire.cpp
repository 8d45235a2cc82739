// Wire formats of the bridge: IPv4/UDP packets on the TUN side and SOCKS5
// messages on the server side. Expected bytes were produced independently
// (Python's struct and socket modules) and are written out here.
#include "bridge/flow/socksmessage.h"
#include "bridge/tun/udppacket.h"

#include <QtTest>

#include <arpa/inet.h>

namespace {

// Both packets carry correct IPv4 header and UDP checksums as written. Tests alter copies of
// query, so one fault at a time decides the outcome.
const QByteArray query = QByteArray::fromHex(
    "450000391c460000401129e50a0a0017c6336435cf08003500251a3b"
    "123401000001000000000000076578616d706c6503636f6d0000010001");
// This is the exact output build must produce in buildsReply, checksums and all.
const QByteArray answer = QByteArray::fromHex(
    "45000025000000004011463fc63364350a0a00170035cf080011247e1234818068656c6c6f");

// These helpers point at or copy raw bytes. The pointer from u8 stays valid only while its
// QByteArray lives unchanged.
const uint8_t *u8(const QByteArray &b) { return reinterpret_cast<const uint8_t *>(b.constData()); }
QByteArray bytes(const void *p, int n) { return QByteArray(static_cast<const char *>(p), n); }
QByteArray vec(const std::vector<uint8_t> &v) { return bytes(v.data(), int(v.size())); }

// The port is stored in network byte order via htons. inet_pton's result is not checked, so the
// text must be a valid address.
BridgeAddress v4(const char *text, uint16_t port)
{
    BridgeAddress a;
    a.family = AddressFamily::IPv4;
    inet_pton(AF_INET, text, a.bytes);
    a.port = htons(port);
    return a;
}

BridgeAddress v6(const char *text, uint16_t port)
{
    BridgeAddress a;
    a.family = AddressFamily::IPv6;
    inet_pton(AF_INET6, text, a.bytes);
    a.port = htons(port);
    return a;
}

// Independent one's-complement check: a correct header or datagram sums to 0xFFFF.
uint16_t foldedSum(const QByteArray &b)
{
    // The sum adds big-endian 16-bit words and pads an odd last byte with a zero low byte. It
    // folds carries until the value fits, for example 0xFFFF + 0x0001 = 0x10000, which folds to
    // 0x0001. It returns the sum, not its complement.
    uint32_t s = 0;
    for (int i = 0; i < b.size(); i += 2)
        s += (uint8_t(b[i]) << 8) | (i + 1 < b.size() ? uint8_t(b[i + 1]) : 0);
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return uint16_t(s);
}

void setUdpChecksumField(QByteArray &p, uint16_t v)
{
    // Offset 26 is the UDP checksum field when the IPv4 header is 20 bytes long (20 + 6). The
    // value is stored high byte first.
    p[26] = char(v >> 8);
    p[27] = char(v);
}

void fixHeaderChecksum(QByteArray &p)
{
    // The field is zeroed before summing so the old checksum does not enter the new one. Only 20
    // bytes are summed, so this fits only headers without options.
    p[10] = p[11] = 0;
    const uint16_t c = uint16_t(~foldedSum(p.left(20)));
    p[10] = char(c >> 8);
    p[11] = char(c);
}

} // namespace

class TestBridgeWire : public QObject {
    Q_OBJECT
private slots:
    void parsesDnsQuery()
    {
        UdpPacket::View v;
        QVERIFY(UdpPacket::parse(u8(query), size_t(query.size()), v));
        QCOMPARE(bytes(v.source.bytes, 4), QByteArray::fromHex("0a0a0017"));
        QCOMPARE(ntohs(v.source.port), uint16_t(53000));
        QCOMPARE(bytes(v.destination.bytes, 4), QByteArray::fromHex("c6336435"));
        QCOMPARE(ntohs(v.destination.port), uint16_t(53));
        // Byte 28 is where the payload starts: a 20-byte IPv4 header plus an 8-byte UDP header.
        QCOMPARE(bytes(v.payload, int(v.payloadLength)), query.mid(28));
    }

    void refusesMalformed_data()
    {
        QTest::addColumn<QByteArray>("packet");
        // With fixHeader set, the header checksum is recomputed after the change. The row then
        // fails because of the altered field, not because of a stale header checksum.
        auto with = [](int offset, const char *hex, bool fixHeader) {
            QByteArray p = query;
            const QByteArray b = QByteArray::fromHex(hex);
            p.replace(offset, b.size(), b);
            if (fixHeader)
                fixHeaderChecksum(p);
            return p;
        };
        QTest::newRow("udp checksum wrong") << with(26, "1a3c", false);
        QTest::newRow("header checksum wrong") << with(10, "29e6", false);
        // Offset 40 is inside the payload, which the header checksum does not cover, so only the
        // UDP checksum check can catch this change.
        QTest::newRow("payload changed") << with(40, "02", false);
        QTest::newRow("ipv6 version") << with(0, "65", true);
        QTest::newRow("tcp protocol") << with(9, "06", true);
        QTest::newRow("ihl 4") << with(0, "44", true);
        QTest::newRow("ihl beyond packet") << with(0, "4f", false);
        QTest::newRow("total beyond packet") << with(2, "003a", true);
        QTest::newRow("total shorter than udp header") << with(2, "001b", true);
        QTest::newRow("udp length 7") << with(24, "0007", true);
        QTest::newRow("udp length beyond ip") << with(24, "0026", true);
        // Nineteen bytes is less than a minimal IPv4 header. Fifty bytes ends inside the payload,
        // short of what the header declares.
        QTest::newRow("19 bytes") << query.left(19);
        QTest::newRow("cut in payload") << query.left(50);
    }

    void refusesMalformed()
    {
        QFETCH(QByteArray, packet);
        UdpPacket::View v;
        QVERIFY(!UdpPacket::parse(u8(packet), size_t(packet.size()), v));
    }

    // Fragments are never taken: a first fragment carries only the start of
    // the datagram, a later one carries no UDP header at all, whatever its
    // bytes look like. The flags alone do not make a fragment.
    void fragments_data()
    {
        QTest::addColumn<QByteArray>("flagsAndOffset");
        QTest::addColumn<bool>("taken");
        // At offset 6, the more-fragments bit (0x2000) or any non-zero 13-bit offset makes a
        // fragment. Don't-fragment (0x4000) and the reserved bit (0x8000) do not.
        QTest::newRow("whole") << QByteArray::fromHex("0000") << true;
        QTest::newRow("don't fragment") << QByteArray::fromHex("4000") << true;
        QTest::newRow("reserved flag") << QByteArray::fromHex("8000") << true;
        QTest::newRow("first fragment") << QByteArray::fromHex("2000") << false;
        QTest::newRow("middle fragment") << QByteArray::fromHex("2001") << false;
        QTest::newRow("last fragment") << QByteArray::fromHex("0001") << false;
        QTest::newRow("largest offset") << QByteArray::fromHex("1fff") << false;
    }

    void fragments()
    {
        QFETCH(QByteArray, flagsAndOffset);
        QFETCH(bool, taken);
        // The same bytes each time, so that only the fragment field differs.
        QByteArray p = query;
        p.replace(6, 2, flagsAndOffset);
        // The UDP checksum does not cover the fragment field, so after this the field alone
        // decides the result.
        fixHeaderChecksum(p);
        UdpPacket::View v;
        QCOMPARE(UdpPacket::parse(u8(p), size_t(p.size()), v), taken);
    }

    // A sender that computed no checksum leaves the field 0 (RFC 768).
    void acceptsNoChecksum()
    {
        QByteArray p = query;
        // A zero field means the sender computed no checksum. Verification must be skipped, and
        // the payload length still comes from the packet.
        setUdpChecksumField(p, 0);
        UdpPacket::View v;
        QVERIFY(UdpPacket::parse(u8(p), size_t(p.size()), v));
        QCOMPARE(int(v.payloadLength), query.size() - 28);
    }

    void ignoresBytesAfterTotalLength()
    {
        // The payload must end where the lengths say, and the seven extra bytes must not appear in
        // it.
        const QByteArray p = query + QByteArray(7, 'x');
        UdpPacket::View v;
        QVERIFY(UdpPacket::parse(u8(p), size_t(p.size()), v));
        QCOMPARE(bytes(v.payload, int(v.payloadLength)), query.mid(28));
    }

    void buildsReply()
    {
        const QByteArray payload = QByteArray::fromHex("1234818068656c6c6f");
        uint8_t out[1500];
        // build returns the number of bytes written. It must match answer byte for byte, including
        // header fields and both checksums.
        const size_t n = UdpPacket::build(out, sizeof out, v4("198.51.100.53", 53), v4("10.10.0.23", 53000),
                                          u8(payload), size_t(payload.size()));
        QCOMPARE(bytes(out, int(n)), answer);
    }

    // A datagram whose checksum sums to zero travels as 0xFFFF, both ways.
    void checksumZeroIsSentAsAllOnes()
    {
        QByteArray payload = QByteArray::fromHex("0102030405060000");
        uint8_t out[64];
        const BridgeAddress from = v4("198.51.100.53", 53), to = v4("10.10.0.23", 53000);
        size_t n = UdpPacket::build(out, sizeof out, from, to, u8(payload), size_t(payload.size()));
        QVERIFY(n > 0);
        // Move the datagram's sum to 0xFFFF with the last payload word.
        QByteArray pseudo = bytes(out + 12, 8) + QByteArray::fromHex("0011") + bytes(out + 24, 2);
        QByteArray udp = bytes(out + 20, int(n) - 20);
        udp[6] = udp[7] = 0;
        const uint16_t s = foldedSum(pseudo + udp);
        // The last payload word was zero, so adding 0xFFFF - s brings the total to exactly 0xFFFF
        // with no carry. For example, s = 0x1234 gives last = 0xEDCB. The complement is then 0,
        // which must be sent as 0xFFFF.
        const uint16_t last = uint16_t(0xFFFF - s);
        payload[6] = char(last >> 8);
        payload[7] = char(last);
        n = UdpPacket::build(out, sizeof out, from, to, u8(payload), size_t(payload.size()));
        QCOMPARE(bytes(out + 26, 2), QByteArray::fromHex("ffff"));
        UdpPacket::View v;
        // The parser must accept 0xFFFF as a valid checksum.
        QVERIFY(UdpPacket::parse(out, n, v));
        // And the whole datagram is consistent for an independent check.
        QCOMPARE(foldedSum(bytes(out, 20)), uint16_t(0xFFFF));
    }

    void buildRefuses_data()
    {
        QTest::addColumn<int>("capacity");
        QTest::addColumn<int>("payload");
        QTest::addColumn<bool>("ipv6Remote");
        QTest::newRow("fits exactly") << 1500 << 1472 << false;
        QTest::newRow("one byte too many") << 1500 << 1473 << false;
        QTest::newRow("ipv6 remote") << 1500 << 10 << true;
        QTest::newRow("above 65507") << 70000 << 65508 << false;
    }

    void buildRefuses()
    {
        QFETCH(int, capacity);
        QFETCH(int, payload);
        QFETCH(bool, ipv6Remote);
        // The vector is one byte larger than the capacity passed in and starts zeroed. Its last
        // byte shows whether build wrote past the capacity.
        std::vector<uint8_t> out(size_t(capacity) + 1);
        std::vector<uint8_t> data(size_t(payload), 0xAB);
        const BridgeAddress from = ipv6Remote ? v6("2001:db8::1", 53) : v4("198.51.100.53", 53);
        const size_t n = UdpPacket::build(out.data(), size_t(capacity), from, v4("10.10.0.23", 1), data.data(),
                                          data.size());
        // The headers take 28 bytes. 65507 is 65535 minus 28, the most an IPv4 total length
        // allows. For example, 1472 + 28 = 1500 fits exactly.
        const bool fits = !ipv6Remote && payload <= 65507 && payload + 28 <= capacity;
        QCOMPARE(n, fits ? size_t(payload + 28) : size_t(0));
        QCOMPARE(out[size_t(capacity)], uint8_t(0));
    }

    void socksRequests_data()
    {
        QTest::addColumn<int>("command");
        QTest::addColumn<bool>("ipv6");
        QTest::addColumn<QByteArray>("expected");
        // A request is version 5, the command, a zero byte, the address type (1 for IPv4, 4 for
        // IPv6), the address and a big-endian port.
        QTest::newRow("connect ipv4") << 1 << false << QByteArray::fromHex("05010001cb00710501bb");
        QTest::newRow("associate ipv4") << 3 << false << QByteArray::fromHex("05030001cb00710501bb");
        QTest::newRow("connect ipv6")
            << 1 << true << QByteArray::fromHex("0501000420010db80000000000000000000000050050");
    }

    void socksRequests()
    {
        QFETCH(int, command);
        QFETCH(bool, ipv6);
        QFETCH(QByteArray, expected);
        const BridgeAddress dst = ipv6 ? v6("2001:db8::5", 80) : v4("203.0.113.5", 443);
        QCOMPARE(vec(SocksMessage::request(uint8_t(command), dst)), expected);
        // A default-constructed BridgeAddress gives an empty request.
        QVERIFY(SocksMessage::request(1, BridgeAddress()).empty());
    }

    void socksGreetingAndPassword()
    {
        // A greeting is version, method count, then the methods. An empty list, or 256 methods
        // whose count cannot fit in one byte, gives an empty vector.
        QCOMPARE(vec(SocksMessage::greeting({0})), QByteArray::fromHex("050100"));
        QCOMPARE(vec(SocksMessage::greeting({0, 2})), QByteArray::fromHex("05020002"));
        QVERIFY(SocksMessage::greeting({}).empty());
        QVERIFY(SocksMessage::greeting(std::vector<uint8_t>(256, 0)).empty());
        // This is version 1, then the length-prefixed user name and the length-prefixed password.
        // An empty user name or a 256-byte password gives an empty vector.
        QCOMPARE(vec(SocksMessage::passwordRequest("ab", "xyz")), QByteArray::fromHex("010261620378797a"));
        QVERIFY(SocksMessage::passwordRequest("", "x").empty());
        QVERIFY(SocksMessage::passwordRequest("x", std::string(256, 'p')).empty());
    }

    void socksReplyHead_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<int>("tail");
        // The tail is the address plus a 2-byte port still to read: 4 + 2 for IPv4, 16 + 2 for
        // IPv6. The reserved byte is not checked. A domain address, a non-zero reply code or a
        // version other than 5 give -1.
        QTest::newRow("ipv4") << QByteArray::fromHex("05000001") << 6;
        QTest::newRow("ipv6") << QByteArray::fromHex("05000004") << 18;
        QTest::newRow("reserved ignored") << QByteArray::fromHex("0500ff01") << 6;
        QTest::newRow("domain") << QByteArray::fromHex("05000003") << -1;
        QTest::newRow("refused") << QByteArray::fromHex("05050001") << -1;
        QTest::newRow("version 4") << QByteArray::fromHex("04000001") << -1;
    }

    void socksReplyHead()
    {
        QFETCH(QByteArray, head);
        QFETCH(int, tail);
        QCOMPARE(SocksMessage::replyTailLength(u8(head)), tail);
    }

    void socksUdpDatagrams_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("payload");
        // This row has non-zero values in the first three bytes and is still accepted, so the
        // parser does not reject them.
        QTest::newRow("ipv4") << QByteArray::fromHex("ffff0701c63364350035abcd") << true << QByteArray::fromHex("abcd");
        QTest::newRow("ipv4 empty payload") << QByteArray::fromHex("00000001c63364350035") << true << QByteArray();
        QTest::newRow("ipv6") << QByteArray::fromHex("0000000420010db80000000000000000000000050035ee") << true << QByteArray::fromHex("ee");
        QTest::newRow("ipv4 short") << QByteArray::fromHex("00000001c633643500") << false << QByteArray();
        QTest::newRow("ipv6 short") << QByteArray::fromHex("0000000420010db8000000000000000000000005") << false << QByteArray();
        QTest::newRow("domain") << QByteArray::fromHex("0000000301610035") << false << QByteArray();
        QTest::newRow("three bytes") << QByteArray::fromHex("000000") << false << QByteArray();
    }

    void socksUdpDatagrams()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, ok);
        BridgeAddress remote;
        const uint8_t *data = nullptr;
        size_t length = 0;
        QCOMPARE(SocksMessage::parseUdpDatagram(u8(datagram), size_t(datagram.size()), remote, data, length), ok);
        if (!ok)
            return;
        QFETCH(QByteArray, payload);
        QCOMPARE(bytes(data, int(length)), payload);
        QCOMPARE(ntohs(remote.port), uint16_t(53));
        // Writing the header back gives the same bytes (RSV and FRAG as zero).
        uint8_t head[22];
        const size_t n = SocksMessage::writeUdpHeader(head, remote);
        QCOMPARE(bytes(head + 3, int(n) - 3), datagram.mid(3, int(n) - 3));
        QCOMPARE(bytes(head, 3), QByteArray(3, 0));
    }
};

QTEST_APPLESS_MAIN(TestBridgeWire)
#include "tst_bridgewire.moc"
