/*
 * Checks WireName and WireLabel text forms and ordering, WireReader name decompression and its
 * limits, header, question and EDNS parsing, and WireWriter name compression, buffer limits and
 * the OPT record it adds. Reader tests place a payload after header(), so payload offset 0 is
 * message offset 12. Positions passed to readName and reported in errors count from the payload,
 * while compression pointers count from the message start. Writer tests start a WireWriter with a
 * question, write into it, and compare slices of toBytes(). Errors are compared as the "runtime:"
 * or "range:" text produced by thrownText.
 */
#include <QtTest>

#include "dnswiretestutil.h"
#include "dns/dnswirename.h"
#include "dns/dnswirereader.h"
#include "dns/dnswirewriter.h"

namespace {

// Writes id, flags and the four counts as big-endian 16-bit fields in that order.
QByteArray header(int qd, int an, int ns, int ar, quint16 id = 0x1234, quint16 flags = 0x8180)
{
    QByteArray h;
    for (int v : {int(id), int(flags), qd, an, ns, ar}) {
        h.append(char(v >> 8));
        h.append(char(v & 0xFF));
    }
    return h;
}

// A payload whose names are read directly at a position (no question).
QString nameAt(const QByteArray &payload, int pos)
{
    const QByteArray msg = header(0, 0, 0, 0) + payload;
    WireReader reader(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
    uint16_t p = uint16_t(pos);
    return QString::fromStdString(reader.readName(p).toText());
}

// Root at payload 0, then `pointers` pointers, each to the one before it.
QByteArray pointerChain(int pointers)
{
    QByteArray payload("\x00", 1);
    int previous = 0;
    for (int i = 0; i < pointers; ++i) {
        const int offset = previous + 12;
        previous = payload.size();
        // The shift binds tighter than |, so the top two bits mark a pointer and the remaining
        // bits carry the offset's high byte.
        payload.append(char(0xC0 | offset >> 8));
        payload.append(char(offset & 0xFF));
    }
    return payload;
}

// A length byte n followed by n copies of c.
QByteArray labelOf(int n, char c)
{
    return QByteArray(1, char(n)) + QByteArray(n, c);
}

// The OPT record the writer is expected to append for a UDP size of 4000.
const char kOpt4000[] = "00 0029 0fa0 00 00 0000 0000";

} // namespace

class TestDnsWire : public QObject
{
    Q_OBJECT
private slots:
    void dottedNames_data();
    void dottedNames();
    void labelOrder();

    void readName_data();
    void readName();
    void readNameAdvancesPastFirstPointer();
    void emptyMessage();
    void tooSmall();
    void question();
    void ednsDetection_data();
    void ednsDetection();

    void writeName_data();
    void writeName();
    void writerErrors_data();
    void writerErrors();
    void ednsRecord_data();
    void ednsRecord();
    void ednsNeverShrinksBelowWritten();
    void noPointerBeyondFourteenBits();
};

// labels is the expected label count; rows with an error leave labels and text unused.
void TestDnsWire::dottedNames_data()
{
    QTest::addColumn<QByteArray>("dotted");
    QTest::addColumn<int>("labels");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");

    QTest::newRow("root") << QByteArray(".") << 0 << "." << "";
    // Empty text gives the root, just as "." does.
    QTest::newRow("empty text") << QByteArray("") << 0 << "." << "";
    QTest::newRow("plain") << QByteArray("www.example.com") << 3 << "www.example.com." << "";
    QTest::newRow("trailing dot adds nothing") << QByteArray("example.com.") << 2 << "example.com." << "";
    // Only one trailing dot is dropped; any other pair of dots gives an empty label.
    QTest::newRow("two dots give an empty label") << QByteArray("a..b") << 3 << "a..b." << "";
    QTest::newRow("leading dot") << QByteArray(".a") << 2 << ".a." << "";
    QTest::newRow("space escaped") << QByteArray("a b.c") << 2 << "a\\032b.c." << "";
    QTest::newRow("high byte escaped") << QByteArray("\xff") << 1 << "\\255." << "";
    // A backslash in the input is a plain byte, so the dot after it still splits labels, and the
    // backslash itself is escaped in the text.
    QTest::newRow("no escapes parsed") << QByteArray("a\\.b") << 2 << "a\\\\.b." << "";
    QTest::newRow("63 bytes") << QByteArray(63, 'x') << 1 << QString(63, 'x') + "." << "";
    // A label longer than 63 bytes makes fromDotted throw a range error.
    QTest::newRow("64 bytes") << QByteArray(64, 'x') + ".com" << 0 << "" << "range: label too long";
}

void TestDnsWire::dottedNames()
{
    QFETCH(QByteArray, dotted);
    QFETCH(int, labels);
    QFETCH(QString, text);
    QFETCH(QString, error);
    WireName name;
    // The assignment happens inside the lambda, so after a throw name stays default and only the
    // error is compared.
    QCOMPARE(thrownText([&] { name = WireName::fromDotted(stdBytes(dotted)); }), error);
    if (!error.isEmpty())
        return;
    QCOMPARE(int(name.size()), labels);
    QCOMPARE(QString::fromStdString(name.toText()), text);
}

void TestDnsWire::labelOrder()
{
    // A dot inside a label is escaped in text.
    WireName dotted;
    // The dot here is part of the label, not a separator.
    dotted.pushBack(WireLabel("a.b"));
    dotted.pushFront(WireLabel("x"));
    QCOMPARE(QString::fromStdString(dotted.toText()), QStringLiteral("x.a\\.b."));

    // Label equality ignores case.
    QVERIFY(WireLabel("Example") == WireLabel("eXAMPLE"));
    QVERIFY(WireLabel("ab") < WireLabel("abc"));
    QVERIFY(!(WireLabel("abc") < WireLabel("AB")));
    // Bytes compare signed: 0x80 sorts before 'A'.
    QVERIFY(WireLabel("\x80") < WireLabel("A"));
    // Folding goes to upper case, so '_' (0x5F) sorts after 'a' folded to 'A'.
    QVERIFY(WireLabel("a") < WireLabel("_"));

    // append adds the other name's labels after the last label, and the result equals the name
    // spelled with different case.
    WireName a = WireName::fromDotted("www");
    a.append(WireName::fromDotted("example.com"));
    QCOMPARE(a, WireName::fromDotted("WWW.Example.COM"));
    // popFront drops "www" and popBack drops "com".
    a.popFront();
    a.popBack();
    QCOMPARE(QString::fromStdString(a.toText()), QStringLiteral("example."));
}

void TestDnsWire::readName_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("pos");
    QTest::addColumn<QString>("expected");

    // With ab at payload 0, pointer c0 0c targets "a" and c0 0e targets "b".
    const QByteArray ab = hexBytes("01 61 01 62 00"); // a.b. at payload 0

    QTest::newRow("labels") << ab << 0 << "a.b.";
    QTest::newRow("root") << hexBytes("00") << 0 << ".";
    QTest::newRow("pointer back") << ab + hexBytes("01 63 c0 0c") << 5 << "c.a.b.";
    QTest::newRow("pointer to a suffix") << ab + hexBytes("c0 0e") << 5 << "b.";
    // A length byte with either of the top two bits set is taken as a pointer; its low six bits
    // and the next byte give the offset.
    QTest::newRow("length byte 0x40 is a pointer") << ab + hexBytes("40 0c") << 5 << "a.b.";
    QTest::newRow("length byte 0x80 is a pointer") << ab + hexBytes("80 0c") << 5 << "a.b.";
    // bf ff masks to 0x3fff = 16383, which is payload 16371, not before the pointer at 5.
    QTest::newRow("length byte 0xbf masks to 0x3f") << ab + hexBytes("bf ff") << 5
                                                   << "error: runtime: compression pointer not backwards: 16371 >= 5";
    QTest::newRow("self pointer") << hexBytes("c0 0c") << 0
                                  << "error: runtime: compression pointer not backwards: 0 >= 0";
    // The pointer at payload 2 targets message offset 14, which is payload 2, itself.
    QTest::newRow("self pointer after a label") << hexBytes("01 61 c0 0e") << 0
                                                << "error: runtime: compression pointer not backwards: 2 >= 2";
    // A pointer must target a payload position before its own; 4 is past the pointer at 2.
    QTest::newRow("forward pointer") << hexBytes("01 61 c0 10 00 00") << 0
                                     << "error: runtime: compression pointer not backwards: 4 >= 2";
    // A target below message offset 12 lands in the header and is reported as a message offset.
    QTest::newRow("pointer into the header") << ab + hexBytes("c0 05") << 5
                                             << "error: runtime: compression pointer into the header: 5";
    QTest::newRow("pointer to offset 0") << ab + hexBytes("c0 00") << 5
                                         << "error: runtime: compression pointer into the header: 0";
    // Only the first pointer byte is present.
    QTest::newRow("pointer cut off") << ab + hexBytes("c0") << 5
                                     << "error: range: read past the end of the message";
    QTest::newRow("label past the end") << hexBytes("03 61 62") << 0
                                        << "error: range: read past the end of the message";
    QTest::newRow("no terminator") << hexBytes("01 61") << 0 << "error: range: read past the end of the message";
    // Reading starts at the last pointer, so 127 hops reach the root.
    QTest::newRow("127 hops") << pointerChain(127) << 1 + 2 * 126 << ".";
    QTest::newRow("128 hops") << pointerChain(128) << 1 + 2 * 127
                              << "error: runtime: compression pointer chain longer than 127 hops";
    // The pointer at 4 points back to 0, where a label swallows the pointer
    // at 2: every turn adds a label, and the name limit ends it.
    QTest::newRow("loop through a label") << hexBytes("03 78 c0 0c c0 0c") << 2
                                          << "error: runtime: name longer than 255 bytes";
    // 3*(1+63) + (1+61) + 1 root byte = 255 bytes, the largest accepted; the next row has 63 in
    // the last label, which makes 256.
    const QByteArray l63 = labelOf(63, 'x');
    QTest::newRow("255-byte name") << l63 + l63 + l63 + labelOf(61, 'y') + hexBytes("00") << 0
                                   << (QString(63, 'x') + ".").repeated(3) + QString(61, 'y') + ".";
    QTest::newRow("256-byte name") << l63 + l63 + l63 + labelOf(62, 'y') + hexBytes("00") << 0
                                   << "error: runtime: name longer than 255 bytes";
    // Reading at 129 gives two labels of 128 bytes, then a pointer to payload 0 adds 128 more plus
    // the root: 257 bytes.
    QTest::newRow("long name by pointer") << l63 + l63 + hexBytes("00") + l63 + l63 + hexBytes("c0 0c") << 129
                                          << "error: runtime: name longer than 255 bytes";
}

void TestDnsWire::readName()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, pos);
    QFETCH(QString, expected);
    QString got;
    const QString error = thrownText([&] { got = nameAt(payload, pos); });
    // Errors are prefixed with "error: " so they can share the expected column with names.
    QCOMPARE(error.isEmpty() ? got : QStringLiteral("error: ") + error, expected);
}

void TestDnsWire::readNameAdvancesPastFirstPointer()
{
    // Payload: "a." at 0, then at 3 the label "b" and a pointer back to "a.", then one spare byte.
    const QByteArray msg = header(0, 0, 0, 0) + hexBytes("01 61 00  01 62 c0 0c  ff");
    WireReader reader(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
    uint16_t p = 3;
    QCOMPARE(QString::fromStdString(reader.readName(p).toText()), QStringLiteral("b.a."));
    // p stops just after the first pointer (payload 5-6), not at the pointer's target.
    QCOMPARE(int(p), 7);
    QCOMPARE(int(reader.position()), 0); // the reader's own position is untouched
    // Without an argument, readName uses and advances the reader's own position, ending after "a."
    // at 3.
    QCOMPARE(QString::fromStdString(reader.readName().toText()), QStringLiteral("a."));
    QCOMPARE(int(reader.position()), 3);
    QCOMPARE(int(reader.read16()), 0x0162);
    // Only c0 0c ff, three bytes, remain, so a 4-byte read fails.
    QCOMPARE(thrownText([&] { reader.read32(); }), QStringLiteral("range: read past the end of the message"));
}

// With no question the name is the root and the type is 0; without an OPT record the payload size
// reads as 0.
void TestDnsWire::emptyMessage()
{
    const QByteArray msg = header(0, 0, 0, 0);
    WireReader reader(reinterpret_cast<const uint8_t *>(msg.constData()), 12);
    QVERIFY(reader.questionName().isRoot());
    QCOMPARE(int(reader.questionType()), 0);
    QCOMPARE(int(reader.id()), 0x1234);
    QCOMPARE(int(reader.flags()), 0x8180);
    QVERIFY(!reader.ednsPresent());
    QCOMPARE(int(reader.payloadSize()), 0);
}

// A buffer under 12 bytes cannot hold a header, so the constructor throws.
void TestDnsWire::tooSmall()
{
    const QByteArray msg = header(0, 0, 0, 0).left(11);
    QCOMPARE(thrownText([&] { WireReader(reinterpret_cast<const uint8_t *>(msg.constData()), 11); }),
             QStringLiteral("runtime: DNS message too small"));
}

// The question is the whole payload, so the position after reading it equals the payload length.
void TestDnsWire::question()
{
    const QByteArray msg = header(1, 0, 0, 0) + hexBytes("07 6578616d706c65 03 636f6d 00 001c 0001");
    WireReader reader(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
    QCOMPARE(QString::fromStdString(reader.questionName().toText()), QStringLiteral("example.com."));
    QCOMPARE(int(reader.questionType()), 28);
    QCOMPARE(int(reader.questionClass()), 1);
    QCOMPARE(int(reader.position()), msg.size() - 12);
}

// q is the question "a.", a is an answer pointing to it, and opt reads back as "4096 1 1" in the
// rows using it.
void TestDnsWire::ednsDetection_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QString>("expected"); // "udp version do", "none" or the error

    const QByteArray q = hexBytes("01 61 00 0001 0001");
    const QByteArray a = hexBytes("c0 0c 0001 0001 00000e10 0004 7f000001");
    const QByteArray opt = hexBytes("00 0029 1000 00 01 8000 0000");

    QTest::newRow("OPT only") << header(1, 0, 0, 1) + q + opt << "4096 1 1";
    QTest::newRow("OPT after an answer") << header(1, 1, 0, 1) + q + a + opt << "4096 1 1";
    QTest::newRow("OPT with an option") << header(1, 0, 0, 1) + q + hexBytes("00 0029 0200 00 00 0000 0004 000a0000")
                                        << "512 0 0";
    // An OPT record counts only when it is the last record.
    QTest::newRow("OPT not last") << header(1, 0, 0, 2) + q + opt + a << "none";
    QTest::newRow("no OPT") << header(1, 1, 0, 1) + q + a + a << "none";
    // The counts claim two answers but only one is present, so skipping to the last record fails.
    QTest::newRow("counts beyond the data") << header(1, 2, 0, 1) + q + a + opt
                                            << "range: skip past the end of the message";
}

// Detection must leave the position at 7, the length of q, just after the question.
void TestDnsWire::ednsDetection()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, expected);
    QString got;
    const QString error = thrownText([&] {
        WireReader r(reinterpret_cast<const uint8_t *>(message.constData()), uint16_t(message.size()));
        got = r.ednsPresent() ? QStringLiteral("%1 %2 %3").arg(r.ednsUdpSize()).arg(r.ednsVersion()).arg(r.ednsDo())
                              : QStringLiteral("none");
        // detection leaves the read position after the question
        QCOMPARE(int(r.position()), 7);
    });
    QCOMPARE(error.isEmpty() ? got : error, expected);
}

void TestDnsWire::writeName_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("compress");
    QTest::addColumn<QByteArray>("expected"); // bytes after the question

    // question a.example at offset 12: "a" at 12, "example" at 14
    QTest::newRow("same name twice") << QByteArray("a.example") << true << hexBytes("c0 0c");
    // Compression matches names regardless of case.
    QTest::newRow("differs only in case") << QByteArray("A.EXAMPLE") << true << hexBytes("c0 0c");
    // Only "b" is written in full; the rest points to "example" at 14.
    QTest::newRow("shared suffix") << QByteArray("b.example") << true << hexBytes("01 62 c0 0e");
    QTest::newRow("nothing shared") << QByteArray("b.test") << true << hexBytes("01 62 04 74657374 00");
    QTest::newRow("compression off") << QByteArray("a.example") << false
                                     << hexBytes("01 61 07 6578616d706c65 00");
    // The root is a single zero byte with nothing to compress.
    QTest::newRow("root") << QByteArray(".") << true << hexBytes("00");
}

// Writer for question a.example, type 1, class 1, with a 512-byte buffer.
void TestDnsWire::writeName()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, compress);
    QFETCH(QByteArray, expected);
    WireWriter w(WireName::fromDotted("a.example"), 1, 1, 512);
    w.writeName(WireName::fromDotted(stdBytes(name)), compress);
    const QByteArray question = hexBytes("01 61 07 6578616d706c65 00 0001 0001");
    const QByteArray msg = qtBytes(w.toBytes());
    // writeName changes no header count; the header shows only the question count.
    QCOMPARE(msg.left(12), hexBytes("0000 0000 0001 0000 0000 0000"));
    QCOMPARE(msg.mid(12, question.size()), question);
    QCOMPARE(msg.mid(12 + question.size()).toHex(' '), expected.toHex(' '));

    // A name written later points at the earliest spelling; compression off
    // still registers names for later pointers.
    w.writeName(WireName::fromDotted("c.b.test"), true);
    const QByteArray more = qtBytes(w.toBytes()).mid(msg.size());
    // The question ends at 12 + 15 = 27 = 0x1b, where "b.test" was first written, so c.b.test
    // needs only "c" and a pointer there.
    if (name == "b.test")
        QCOMPARE(more.toHex(' '), hexBytes("01 63 c0 1b").toHex(' '));
    else if (name == "a.example" && !compress)
        QCOMPARE(more.toHex(' '), hexBytes("01 63 01 62 04 74657374 00").toHex(' '));
}

// which selects a case in writerErrors; an empty error means no exception.
void TestDnsWire::writerErrors_data()
{
    QTest::addColumn<int>("which");
    QTest::addColumn<QString>("error");
    QTest::newRow("string of 256 bytes") << 0 << "runtime: character string longer than 255 bytes";
    QTest::newRow("string of 255 bytes") << 1 << "";
    QTest::newRow("write past the buffer") << 2 << "range: write past the end of the message buffer";
    QTest::newRow("name past the buffer") << 3 << "range: write past the end of the message buffer";
    QTest::newRow("empty label inside a name") << 4 << "runtime: empty label inside a name";
    QTest::newRow("question larger than the buffer") << 5 << "range: write past the end of the message buffer";
}

void TestDnsWire::writerErrors()
{
    QFETCH(int, which);
    QFETCH(QString, error);
    const QString got = thrownText([&] {
        // Case 5 uses a 16-byte buffer, smaller than the 12-byte header plus the 7-byte question
        // for "a", so the constructor throws.
        WireWriter w(WireName::fromDotted("a"), 1, 1, which == 5 ? 16 : 300);
        switch (which) {
        case 0: w.writeString(std::string(256, 'x')); break;
        case 1: w.writeString(std::string(255, 'x')); break;
        // 300 - 12 - 7 = 281 bytes are free after the question; this blob is one byte longer.
        case 2: w.writeBlob(std::string(300 - 12 - 7 + 1, 'x')); break;
        case 3:
            // The blob leaves 3 bytes free.
            w.writeBlob(std::string(300 - 12 - 7 - 3, 'x'));
            w.writeName(WireName::fromDotted("bb"), true); // 4 bytes: one too many
            break;
        // fromDotted accepts an empty label, but writeName rejects it.
        case 4: w.writeName(WireName::fromDotted("a..b"), true); break;
        }
    });
    QCOMPARE(got, error);
}

// expected is the header counts followed by the bytes after the question.
void TestDnsWire::ednsRecord_data()
{
    QTest::addColumn<int>("maxSize");
    QTest::addColumn<int>("udpSize");
    QTest::addColumn<bool>("doBit");
    QTest::addColumn<int>("rcode");
    QTest::addColumn<QByteArray>("expected"); // header counts and what follows the question

    QTest::newRow("query form") << 500 << 4000 << false << 0 << hexBytes("0001 0000 0000 0001") + hexBytes(kOpt4000);
    QTest::newRow("DO and extended rcode") << 512 << 1232 << true << 0x30
                                           << hexBytes("0001 0000 0000 0001 00 0029 04d0 03 00 8000 0000");
    // The requested UDP size of 12 is not used; the expected record carries the writer's own 512
    // instead.
    QTest::newRow("small udp size ignored") << 512 << 12 << false << 0
                                            << hexBytes("0001 0000 0000 0001 00 0029 0200 00 00 0000 0000");
}

void TestDnsWire::ednsRecord()
{
    QFETCH(int, maxSize);
    QFETCH(int, udpSize);
    QFETCH(bool, doBit);
    QFETCH(int, rcode);
    QFETCH(QByteArray, expected);
    WireWriter w(WireName::fromDotted("a"), 1, 1, uint16_t(maxSize));
    w.enableEdns(uint16_t(udpSize), doBit, rcode);
    const QByteArray msg = qtBytes(w.toBytes());
    // Bytes 4 to 11 are the counts; 12 + 7 skips the header and the question for "a".
    QCOMPARE((msg.mid(4, 8) + msg.mid(12 + 7)).toHex(' '), expected.toHex(' '));
    // The record is added once.
    QCOMPARE(qtBytes(w.toBytes()), msg);
    // And reads back.
    WireReader r(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
    QVERIFY(r.ednsPresent());
    QCOMPARE(int(r.ednsDo()), int(doBit));
}

void TestDnsWire::ednsNeverShrinksBelowWritten()
{
    // 40-byte writer: 28 bytes of payload, 7 taken by the question, 20 more
    // written; an EDNS size of 20 would leave 8, so the buffer stays at 27.
    WireWriter w(WireName::fromDotted("a"), 1, 1, 40);
    w.setId(0x4242);
    w.writeBlob(std::string(20, 'z'));
    w.enableEdns(20, true, 0);
    // Capacity is never below what was already written.
    QVERIFY(w.capacity() >= w.position());
    QCOMPARE(int(w.position()), 27);
    // The OPT record cannot follow: the message falls back to the question
    // and the OPT record alone, with counts that match.
    const QByteArray msg = qtBytes(w.toBytes());
    // The 20 written bytes are dropped, leaving the header, the question and the OPT record, with
    // an additional count of 1.
    QCOMPARE(msg.toHex(' '), hexBytes("4242 0000 0001 0000 0000 0001  01 61 00 0001 0001  00 0029 0027 00 00 8000 0000")
                                 .toHex(' '));
    WireReader r(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
    QVERIFY(r.ednsPresent());
    QCOMPARE(int(r.ednsUdpSize()), 39);

    // Growing keeps what was written.
    WireWriter g(WireName::fromDotted("a"), 1, 1, 20);
    // Raising the size to 4000 grows the 20-byte writer, so the 1000-byte blob then fits and the
    // question stays in place.
    g.enableEdns(4000, false, 0);
    g.writeBlob(std::string(1000, 'q'));
    QCOMPARE(qtBytes(g.toBytes()).mid(12, 7), hexBytes("01 61 00 0001 0001"));
}

void TestDnsWire::noPointerBeyondFourteenBits()
{
    // A name first written at offset 0x4000 or later cannot be pointed to:
    // it is written in full again, and the pointer goes to a suffix that can.
    WireWriter w(WireName::fromDotted("test"), 1, 1, 0x5000);
    // A payload position of 0x4000 - 12 puts the next name at message offset 0x4000.
    const int start = 0x4000 - 12;
    w.writeBlob(std::string(start - w.position(), 'p'));
    // "x" is written in full, followed by a pointer to "test" in the question at 12.
    w.writeName(WireName::fromDotted("x.test"), true);
    // The first x.test starts at 0x4000, beyond 14 bits, so this one is written as the same bytes
    // again.
    w.writeName(WireName::fromDotted("x.test"), true);
    const QByteArray msg = qtBytes(w.toBytes());
    QCOMPARE(msg.mid(0x4000).toHex(' '), hexBytes("01 78 c0 0c  01 78 c0 0c").toHex(' '));
}

// Generates main() without creating an application object.
QTEST_APPLESS_MAIN(TestDnsWire)
#include "tst_dnswire.moc"
