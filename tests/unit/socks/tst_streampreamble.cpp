/*
 * Checks the bytes StreamPreamble builds for a node identity, and two hex helpers. Every preamble
 * starts with a 24-byte header. The header holds the user id and the account value as 4-byte
 * big-endian integers, then the token fitted to exactly 16 bytes. withKind appends one byte,
 * withRequestTail appends the given bytes unchanged, and probe appends filler.
 */
#include <QtTest>

#include "socks/hextobytes.h"
#include "socks/streampreamble.h"

class TestStreamPreamble : public QObject
{
    Q_OBJECT
private slots:
    void preamble_data();
    void preamble();
    void probeFiller();
    void hexToBytes_data();
    void hexToBytes();
    void isHexOfLength_data();
    void isHexOfLength();
};

namespace {
// The token is exactly the 16 bytes the header holds, so rows that use it need no padding or
// cutting.
const QByteArray kToken = QByteArray::fromHex("00112233445566778899aabbccddeeff");
}

void TestStreamPreamble::preamble_data()
{
    QTest::addColumn<QByteArray>("built");
    QTest::addColumn<QByteArray>("expected");

    NodeIdentity user7{7, 1, kToken};
    QTest::newRow("udp relay, user 7 account 1")
        << StreamPreamble::withKind(user7, StreamPreamble::UdpRelay)
        << QByteArray::fromHex("00000007" "00000001") + kToken + QByteArray(1, '\0');
    QTest::newRow("connect a.b:80")
        << StreamPreamble::withRequestTail(user7, QByteArray::fromHex("0303612e620050"))
        << QByteArray::fromHex("00000007" "00000001") + kToken + QByteArray::fromHex("0303612e620050");
    NodeIdentity negative{-2, 1, kToken};
    // -2 is written as its 32-bit two's complement, fffffffe, not rejected or clamped.
    QTest::newRow("negative user id in two's complement")
        << StreamPreamble::withKind(negative, 0)
        << QByteArray::fromHex("fffffffe" "00000001") + kToken + QByteArray(1, '\0');
    NodeIdentity bigAccount{52013, 0x01020304, kToken};
    // 52013 is 0xcb2d, and the account value is distinct from it, so the row shows both fields are
    // big-endian and the user id comes first.
    QTest::newRow("user id before account value")
        << StreamPreamble::identity(bigAccount)
        << QByteArray::fromHex("0000cb2d" "01020304") + kToken;
    QTest::newRow("direct channel")
        << StreamPreamble::directChannel()
        << QByteArray::fromHex("00000000" "00000001" "000102030405060708090a0b0c0d0e0f" "0d");
    NodeIdentity shortToken{1, 1, QByteArray::fromHex("aabb")};
    // The 2-byte token is followed by 14 zero bytes to reach 16.
    QTest::newRow("short token padded to 16 bytes")
        << StreamPreamble::identity(shortToken)
        << QByteArray::fromHex("00000001" "00000001" "aabb" "0000000000000000000000000000");
    NodeIdentity longToken{1, 1, kToken + "xyz"};
    // The three bytes after a full 16-byte token are dropped.
    QTest::newRow("long token cut to 16 bytes")
        << StreamPreamble::identity(longToken)
        << QByteArray::fromHex("00000001" "00000001") + kToken;
    const QByteArray data(100, 'd');
    // Client data read together with the request stays after it, so the tail is copied whole and
    // not cut at the request's end.
    QTest::newRow("request with client data in the same read")
        << StreamPreamble::withRequestTail(user7, QByteArray::fromHex("017f0000010050") + data)
        << QByteArray::fromHex("00000007" "00000001") + kToken + QByteArray::fromHex("017f0000010050") + data;
}

void TestStreamPreamble::preamble()
{
    QFETCH(QByteArray, built);
    QFETCH(QByteArray, expected);
    // Comparing hex strings makes a failure print readable bytes instead of raw binary.
    QCOMPARE(built.toHex(), expected.toHex());
}

void TestStreamPreamble::probeFiller()
{
    // The probe is the 24-byte header, then one byte pinned to 25, then 299 filler bytes. Filler
    // byte i, counted from 0, is i modulo 256, so index 25 + 298 holds 298 - 256 = 42.
    const QByteArray p = StreamPreamble::probe(NodeIdentity{3, 1, kToken}, 299);
    QCOMPARE(p.size(), 24 + 1 + 299);
    QCOMPARE(quint8(p.at(24)), quint8(25));
    QCOMPARE(quint8(p.at(25)), quint8(0));
    QCOMPARE(quint8(p.at(25 + 255)), quint8(255));
    QCOMPARE(quint8(p.at(25 + 256)), quint8(0));
    QCOMPARE(quint8(p.at(25 + 298)), quint8(42));
}

void TestStreamPreamble::hexToBytes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");
    // An odd trailing digit is dropped, so five characters give two bytes.
    QTest::newRow("odd length, mixed case") << "0aFF1" << QByteArray::fromHex("0aff");
    QTest::newRow("empty") << "" << QByteArray();
    // A pair that is not valid hex becomes a 0 byte instead of ending the parse.
    QTest::newRow("bad pair gives 0") << "zz10g1" << QByteArray::fromHex("001000");
    QTest::newRow("32 characters") << "00112233445566778899AABBCCDDEEFF" << kToken;
}

void TestStreamPreamble::hexToBytes()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);
    QCOMPARE(::hexToBytes(text).toHex(), bytes.toHex());
}

void TestStreamPreamble::isHexOfLength_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("ok");
    QTest::newRow("32 hex") << "00112233445566778899aabbccddeeFF" << true;
    QTest::newRow("31 hex") << "00112233445566778899aabbccddeeF" << false;
    QTest::newRow("33 hex") << "00112233445566778899aabbccddeeFF0" << false;
    QTest::newRow("non-hex") << "00112233445566778899aabbccddeeFx" << false;
    QTest::newRow("empty") << "" << false;
}

void TestStreamPreamble::isHexOfLength()
{
    QFETCH(QString, text);
    QFETCH(bool, ok);
    // 16 counts bytes, so only exactly 32 hex digits, in either case, pass.
    QCOMPARE(::isHexOfLength(text, 16), ok);
}

QTEST_GUILESS_MAIN(TestStreamPreamble)
#include "tst_streampreamble.moc"
