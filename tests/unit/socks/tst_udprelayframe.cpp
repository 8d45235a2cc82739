/*
 * Checks UdpRelayFrame, which carries a datagram over a byte stream. Each frame is a 2-byte
 * big-endian length L, then a key-length byte K, K key bytes and the payload. The key packs a
 * client's port and address, and makeKey and parseKey convert between the two. decode reads one
 * frame from a buffer, optionally at an offset. It reports Complete with the frame's total size,
 * NeedMore when the bytes run out, or Invalid when the bytes cannot form a frame. encode must give
 * back exactly the bytes decode consumed.
 */
#include "socks/udprelayframe.h"

#include <QtTest>

namespace {
QByteArray hex(const char *text)
{
    // Spaces only aid reading; they are removed before fromHex parses the digits.
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

// A 29-byte query for example.com, type A.
const char *kQuery = "ab cd 01 00 00 01 00 00 00 00 00 00 07 65 78 61 6d 70 6c 65 03 63 6f 6d 00 00 01 00 01";
} // namespace

class TstUdpRelayFrame : public QObject
{
    Q_OBJECT

private slots:
    void clientDatagramToFrame()
    {
        // A client at 127.0.0.1:50000 sends 00 00 00 01 08 08 08 08 00 35 + query.
        const QByteArray datagram = hex("00 00 00 01 08 08 08 08 00 35") + hex(kQuery);
        QCOMPARE(datagram.size(), 39);
        UdpRelayFrame frame;
        // Port 50000 is 0xC350, so the IPv4 key is the port in network order, a 00 byte, then the
        // four address bytes.
        frame.key = UdpRelayFrame::makeKey(QHostAddress("127.0.0.1"), 50000);
        // The first two datagram bytes are dropped, leaving a 37-byte payload. With the 7-byte
        // key, L = 1 + 7 + 37 = 45 = 0x2D, and the frame is 47 bytes.
        frame.payload = datagram.mid(2);
        QCOMPARE(frame.encode(), hex("00 2D 07 C3 50 00 7F 00 00 01 00 01 08 08 08 08 00 35") + hex(kQuery));
    }

    void keys_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("ipv4") << "127.0.0.1" << 50000 << hex("C3 50 00 7F 00 00 01");
        // An IPv6 key has 01 after the port, then the 16 address bytes, then four trailing bytes.
        QTest::newRow("ipv6") << "::1" << 53
            << hex("00 35 01 00000000000000000000000000000001 FF FF FF FF");
    }
    void keys()
    {
        QFETCH(QString, address);
        QFETCH(int, port);
        QFETCH(QByteArray, key);
        QCOMPARE(UdpRelayFrame::makeKey(QHostAddress(address), quint16(port)), key);
        QHostAddress parsed;
        quint16 parsedPort = 0;
        QVERIFY(UdpRelayFrame::parseKey(key, &parsed, &parsedPort));
        QCOMPARE(parsed, QHostAddress(address));
        QCOMPARE(int(parsedPort), port);
    }

    void badKeys_data()
    {
        QTest::addColumn<QByteArray>("key");
        QTest::newRow("empty") << QByteArray();
        // A key must be exactly as long as its address type needs: one byte short or one byte over
        // is rejected.
        QTest::newRow("short ipv4") << hex("C3 50 00 7F 00 00");
        QTest::newRow("trailing byte") << hex("C3 50 00 7F 00 00 01 00");
        QTest::newRow("no address") << hex("C3 50 05");
        // The bytes after the IPv6 address claim more than the key holds, so parsing must fail
        // instead of reading past the end.
        QTest::newRow("scope runs past end") << hex("00 35 01 00000000000000000000000000000001 00 00 00 08 00 65");
    }
    void badKeys()
    {
        QFETCH(QByteArray, key);
        QHostAddress address;
        quint16 port = 0;
        QVERIFY(!UdpRelayFrame::parseKey(key, &address, &port));
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("frameSize");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("payload");

        const QByteArray example = hex("00 2D 07 C3 50 00 7F 00 00 01 00 01 08 08 08 08 00 35") + hex(kQuery);
        const QByteArray examplePayload = hex("00 01 08 08 08 08 00 35") + hex(kQuery);
        QTest::newRow("example frame") << example << int(UdpRelayFrame::Complete) << 47
                                       << hex("C3 50 00 7F 00 00 01") << examplePayload;
        // Bytes after a complete frame are left alone and size stays 47, so a caller can advance
        // by size and decode the next frame.
        QTest::newRow("followed by the next frame")
            << example + example.left(5) << int(UdpRelayFrame::Complete) << 47
            << hex("C3 50 00 7F 00 00 01") << examplePayload;
        QTest::newRow("first part of a split frame") << example.left(30) << int(UdpRelayFrame::NeedMore) << 0
                                                     << QByteArray() << QByteArray();
        // 46 of 47 bytes is still NeedMore, not Invalid; size is checked only on Complete.
        QTest::newRow("one byte short") << example.left(46) << int(UdpRelayFrame::NeedMore) << 0
                                        << QByteArray() << QByteArray();
        QTest::newRow("length only") << hex("00 2D") << int(UdpRelayFrame::NeedMore) << 0 << QByteArray()
                                     << QByteArray();

        const QByteArray key6 = hex("00 35 01 20010db8000000000000000000000001 FF FF FF FF");
        const QByteArray payload6 = hex("00 04 20010db8000000000000000000000053 00 35 aa bb");
        QByteArray frame6 = hex("00 2E 17") + key6 + payload6; // L = 1 + 23 + 22
        // 0x2E is 46, so with the two length bytes the frame is 48 bytes.
        QTest::newRow("ipv6 key") << frame6 << int(UdpRelayFrame::Complete) << 48 << key6 << payload6;

        // Frames far beyond one Ethernet packet, up to the largest L.
        const QByteArray key4 = hex("C3 50 00 7F 00 00 01");
        for (int length : {4000, 65535}) {
            // The filler makes L = 1 + 7 + 8 + filler equal length; for 4000 the filler is 3984
            // bytes.
            const QByteArray payload = hex("00 01 c0 00 02 01 00 35") + QByteArray(length - 1 - 7 - 8, 'x');
            // The length is written high byte first, as the big-endian field needs.
            const QByteArray frame = QByteArray(1, char(length >> 8)) + char(length & 0xFF) + char(7) + key4 + payload;
            QTest::newRow(qPrintable(QString("L=%1").arg(length)))
                << frame << int(UdpRelayFrame::Complete) << length + 2 << key4 << payload;
            QTest::newRow(qPrintable(QString("L=%1 split").arg(length)))
                << frame.left(length / 2) << int(UdpRelayFrame::NeedMore) << 0 << QByteArray() << QByteArray();
        }

        // K > L - 1 is known to be broken from the first three bytes on.
        QTest::newRow("key longer than frame") << hex("00 05 05") << int(UdpRelayFrame::Invalid) << 0
                                               << QByteArray() << QByteArray();
        // L = 8 with K = 7 leaves an empty payload, which is also Invalid.
        QTest::newRow("key fills the frame") << hex("00 08 07 C3 50 00 7F 00 00 01")
                                             << int(UdpRelayFrame::Invalid) << 0 << QByteArray() << QByteArray();
        // L = 0 cannot even hold the key-length byte.
        QTest::newRow("zero length") << hex("00 00 00") << int(UdpRelayFrame::Invalid) << 0 << QByteArray()
                                     << QByteArray();
        // The outer lengths fit (L = 12, K = 7, a 4-byte payload), yet the payload is too short
        // for its address, so decode checks inside the payload too.
        QTest::newRow("address part cut short") << hex("00 0C 07 C3 50 00 7F 00 00 01 00 01 08 08")
                                                << int(UdpRelayFrame::Invalid) << 0 << QByteArray() << QByteArray();
        QTest::newRow("domain name cut short") << hex("00 0D 07 C3 50 00 7F 00 00 01 00 03 09 61 62 00")
                                               << int(UdpRelayFrame::Invalid) << 0 << QByteArray() << QByteArray();
    }
    void decode()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(int, result);
        QFETCH(int, frameSize);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, payload);
        UdpRelayFrame frame;
        int size = 0;
        QCOMPARE(int(UdpRelayFrame::decode(buffer, &frame, &size)), result);
        if (result == UdpRelayFrame::Complete) {
            QCOMPARE(size, frameSize);
            QCOMPARE(frame.key, key);
            QCOMPARE(frame.payload, payload);
            // Re-encoding the decoded frame must reproduce exactly the bytes decode consumed.
            QCOMPARE(frame.encode(), buffer.left(size));
        }
    }

    void decodeAtOffset()
    {
        UdpRelayFrame first, second;
        first.key = UdpRelayFrame::makeKey(QHostAddress("127.0.0.1"), 1000);
        first.payload = hex("00 01 7f 00 00 01 00 07 01 02 03");
        second.key = UdpRelayFrame::makeKey(QHostAddress("127.0.0.1"), 2000);
        second.payload = hex("00 01 7f 00 00 02 00 35 04 05");
        const QByteArray stream = first.encode() + second.encode() + hex("00");
        UdpRelayFrame frame;
        int size = 0;
        // The fourth argument is a start offset. size is the frame's own length, not an absolute
        // position, so the next offset is offset + size.
        QCOMPARE(UdpRelayFrame::decode(stream, &frame, &size, 0), UdpRelayFrame::Complete);
        const int offset = size;
        QCOMPARE(UdpRelayFrame::decode(stream, &frame, &size, offset), UdpRelayFrame::Complete);
        QCOMPARE(frame.key, second.key);
        QCOMPARE(frame.payload, second.payload);
        // The lone trailing byte is only half a length field, so the result is NeedMore.
        QCOMPARE(UdpRelayFrame::decode(stream, &frame, &size, offset + size), UdpRelayFrame::NeedMore);
    }

    void encodeTooLarge()
    {
        UdpRelayFrame frame;
        frame.key = hex("C3 50 00 7F 00 00 01");
        // A 65527-byte payload with the 7-byte key makes L = 1 + 7 + 65527 = 65535, the largest
        // 16-bit value, so the encoded frame is 65537 bytes.
        frame.payload = QByteArray(65535 - 8, 'p');
        QCOMPARE(frame.encode().size(), 65537);
        frame.payload.append('p');
        // One more byte would need L = 65536, which does not fit in 16 bits, so encode returns an
        // empty array.
        QVERIFY(frame.encode().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TstUdpRelayFrame)
#include "tst_udprelayframe.moc"
