/*
 * Checks three things: that WireReader turns the records of a reply into the expected text forms,
 * that it enforces each record's declared data length, and that record generators write the
 * expected data bytes through a WireWriter. Reader tests build a message by joining header(), the
 * kQuestion bytes and records made by record(). readAll() then calls readRecord until it returns
 * false, collecting one text line per record and any exception text. Writer tests build one
 * generator per row, call writeData on a writer that already holds a question, and compare only
 * the bytes after that question.
 */
#include <QtTest>
#include <QHostAddress>

#include "dnswiretestutil.h"
#include "dns/dnsrecords.h"
#include "dns/dnswirereader.h"
#include "dns/dnswirewriter.h"

namespace {

// Question example.com A IN: "example" at offset 12, "com" at 20.
const char kQuestion[] = "07 6578616d706c65 03 636f6d 00 0001 0001";

// Builds the 12-byte header: a fixed id, fixed flags and a question count of one, then the answer,
// authority and additional counts as big-endian 16-bit values, so an=1 appends 00 01; the char
// casts keep only the low 16 bits of each count.
QByteArray header(int an, int ns, int ar)
{
    QByteArray h = hexBytes("abcd 8180 0001");
    for (int v : {an, ns, ar}) {
        h.append(char(v >> 8));
        h.append(char(v & 0xFF));
    }
    return h;
}

// One record owned by example.com (a pointer to the question) of this type
// and data; the length is the data's own unless given.
QByteArray record(int type, const QByteArray &data, int length = -1)
{
    // The default of -1 means "use the data's size"; giving another length makes the declared
    // length disagree with the bytes, which the dataLength rows need.
    if (length < 0)
        length = data.size();
    // The owner is a compression pointer to message offset 12, where the question name starts.
    QByteArray r = hexBytes("c0 0c");
    // Type, then class 1, each as two big-endian bytes.
    for (int v : {type, 1}) {
        r.append(char(v >> 8));
        r.append(char(v & 0xFF));
    }
    // The TTL, which the tests expect to read back as 3600.
    r += hexBytes("00000e10");
    r.append(char(length >> 8));
    r.append(char(length & 0xFF));
    // The data is appended whatever length was declared, so a short declared length leaves bytes
    // that the reader takes as the start of the next record.
    return r + data;
}

struct ReadResult
{
    QStringList lines; // "section type ttl owner | text" per record
    // Text from thrownText, empty when reading ended without an exception; lines gathered before a
    // throw are kept.
    QString error;
};

// The reader is built inside the lambda, so an exception from its constructor is captured too;
// messages are assumed to fit the uint16_t size.
ReadResult readAll(const QByteArray &msg)
{
    ReadResult out;
    out.error = thrownText([&] {
        WireReader reader(reinterpret_cast<const uint8_t *>(msg.constData()), uint16_t(msg.size()));
        WireReader::Section section;
        WireName name;
        uint16_t type = 0;
        uint32_t ttl = 0;
        std::unique_ptr<RRGen> content;
        while (reader.readRecord(section, name, type, ttl, content)) {
            // On a mismatch, QCOMPARE returns from the lambda, which ends reading while the test
            // failure stays recorded.
            QCOMPARE(content->type(), type);
            // The section is printed as a number; sections() shows 1 for answer, 2 for authority
            // and 3 for additional.
            out.lines << QStringLiteral("%1 %2 %3 %4 | %5")
                             .arg(int(section))
                             .arg(type)
                             .arg(ttl)
                             .arg(QString::fromStdString(name.toText()), QString::fromStdString(content->toText()));
        }
    });
    return out;
}

} // namespace

// Each _data slot feeds rows to the slot of the same name without the suffix, as QtTest requires.
class TestDnsRecords : public QObject
{
    Q_OBJECT
private slots:
    void textForms_data();
    void textForms();
    void sections();
    void dataLength_data();
    void dataLength();
    void writeData_data();
    void writeData();
};

// Each row gives a record type, its raw data and the text the reader must produce for it.
void TestDnsRecords::textForms_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("text");

    QTest::newRow("A") << 1 << hexBytes("7f000001") << "127.0.0.1";
    QTest::newRow("A high bytes") << 1 << hexBytes("c0a8fffe") << "192.168.255.254";
    QTest::newRow("AAAA") << 28 << hexBytes("20010db8000000000000000000000001") << "2001:db8::1";
    QTest::newRow("AAAA zero") << 28 << hexBytes("00000000000000000000000000000000") << "::";
    QTest::newRow("AAAA loopback") << 28 << hexBytes("00000000000000000000000000000001") << "::1";
    QTest::newRow("AAAA single zero group kept") << 28 << hexBytes("20010db8000000010001000100010001")
                                                 << "2001:db8:0:1:1:1:1:1";
    // When two zero runs are equally long, the expected text compresses only the first one.
    QTest::newRow("AAAA first longest run") << 28 << hexBytes("20010000000000010000000000010001")
                                            << "2001::1:0:0:1:1";
    QTest::newRow("AAAA IPv4-mapped") << 28 << hexBytes("00000000000000000000ffffc0000201") << "::ffff:192.0.2.1";
    QTest::newRow("NS") << 2 << hexBytes("02 6e73 c0 0c") << "ns.example.com.";
    QTest::newRow("CNAME") << 5 << hexBytes("03 777777 c0 0c") << "www.example.com.";
    // The data is a pointer to offset 20, where "com" sits in the question, so the text is just
    // "com.".
    QTest::newRow("PTR") << 12 << hexBytes("c0 14") << "com.";
    QTest::newRow("MX") << 15 << hexBytes("000a 04 6d61696c c0 0c") << "10 mail.example.com.";
    QTest::newRow("TXT") << 16 << hexBytes("02 6162 01 63") << "\"ab\" \"c\"";
    QTest::newRow("TXT empty string") << 16 << hexBytes("00") << "\"\"";
    QTest::newRow("SOA") << 6 << hexBytes("02 6e73 c0 0c 04 726f6f74 c0 0c 78a3a51e 00001c20 00000708 00093a80 0000012c")
                         << "ns.example.com. root.example.com. 2023990558 7200 1800 604800 300";
    QTest::newRow("SRV") << 33 << hexBytes("0001 0002 01bb 03 737276 00") << "1 2 443 srv.";
    QTest::newRow("NAPTR") << 35 << hexBytes("0064 000a 01 55 08 453249552b736970 00 04 5f736970 c0 0c")
                           << "100 10 \"U\" \"E2IU+sip\" \"\" _sip.example.com.";
    QTest::newRow("RRSIG") << 46
                           << hexBytes("0001 08 02 00000e10 65000000 64000000 1234 c0 0c deadbeef")
                           << "A 8 2 3600 1694498816 1677721600 4660 example.com.";
    // A covered type with no known name is shown as "?".
    QTest::newRow("RRSIG unknown covered type") << 46 << hexBytes("0063 0d 01 0000003c 00000002 00000001 0001 00")
                                                << "? 13 1 60 2 1 1 .";
    // Types the reader does not know use the generic form: \#, the byte count, then the bytes in
    // hex.
    QTest::newRow("unknown type") << 99 << hexBytes("0102ff") << "\\# 3 0102ff";
    QTest::newRow("unknown type, no data") << 99 << QByteArray() << "\\# 0";
    // Type 41 in the answer section gets the generic form as well.
    QTest::newRow("OPT as unknown") << 41 << hexBytes("000a0000") << "\\# 4 000a0000";
}

// Each row becomes one answer after the question, so the expected line always has section 1, TTL
// 3600 and owner example.com.
void TestDnsRecords::textForms()
{
    QFETCH(int, type);
    QFETCH(QByteArray, data);
    QFETCH(QString, text);
    const ReadResult r = readAll(header(1, 0, 0) + hexBytes(kQuestion) + record(type, data));
    QCOMPARE(r.error, QString());
    QCOMPARE(r.lines, QStringList{QStringLiteral("1 %1 3600 example.com. | %2").arg(type).arg(text)});
    // The lookup turns address texts back into addresses.
    if (type == 1 || type == 28) {
        // Parsing the expected text back with QHostAddress checks that the text round-trips to the
        // original bytes.
        const QHostAddress address(text);
        QByteArray bytes;
        if (type == 1) {
            // The IPv4 value is written most significant byte first to match the wire order.
            const quint32 v = address.toIPv4Address();
            for (int shift = 24; shift >= 0; shift -= 8)
                bytes.append(char(v >> shift));
        } else {
            const Q_IPV6ADDR v = address.toIPv6Address();
            bytes = QByteArray(reinterpret_cast<const char *>(v.c), 16);
        }
        // Hex strings are compared so that a failure prints readable bytes.
        QCOMPARE(bytes.toHex(), data.toHex());
    }
}

void TestDnsRecords::sections()
{
    // An answer, an authority record, an OPT record; trailing bytes after the
    // counted records are not read as records.
    const QByteArray msg = header(1, 1, 1) + hexBytes(kQuestion) + record(1, hexBytes("0a000001"))
        + record(2, hexBytes("c0 0c")) + hexBytes("00 0029 1000 00 00 0000 0000") + hexBytes("c0 0c 0001");
    // The OPT record has a root owner and zero TTL, and it prints in the generic form with no
    // data.
    const ReadResult r = readAll(msg);
    QCOMPARE(r.error, QString());
    QCOMPARE(r.lines, (QStringList{
                          QStringLiteral("1 1 3600 example.com. | 10.0.0.1"),
                          QStringLiteral("2 2 3600 example.com. | example.com."),
                          QStringLiteral("3 41 0 . | \\# 0"),
                      }));
}

// The expected column is the record texts joined by spaces, then " | ", then the error text,
// trimmed; second is a valid record placed after a bad one, so rows that fail early show no text.
void TestDnsRecords::dataLength_data()
{
    QTest::addColumn<QByteArray>("records");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("expected"); // the texts read, then the error

    const QByteArray second = record(1, hexBytes("0a000002"));
    // The declared length is 5, but an A record consumes only 4 bytes, so the reader reports the
    // mismatch instead of moving on.
    QTest::newRow("A with 5 data bytes") << record(1, hexBytes("0a000001 ff")) + second << 2
                                         << "| runtime: record data of type 1 uses 4 of its 5 bytes";
    // Here the A record reads 4 bytes although only 3 are declared, so it is over-use that gets
    // reported.
    QTest::newRow("A with 3 data bytes") << record(1, hexBytes("0a0000"), 3) + second << 2
                                         << "| runtime: record data of type 1 uses 4 of its 3 bytes";
    QTest::newRow("MX name past its length") << record(15, hexBytes("000a 00"), 2) + second << 2
                                             << "| runtime: record data of type 15 uses 3 of its 2 bytes";
    QTest::newRow("TXT string crosses the data end") << record(16, hexBytes("05 6162"), 3) + second << 2
                                                     << "| runtime: record data of type 16 uses 6 of its 3 bytes";
    // The declared 4 bytes run past the 2 bytes left in the message, which gives a range error
    // instead of a length mismatch.
    QTest::newRow("data past the message") << record(1, hexBytes("0a00"), 4) << 1
                                           << "| range: read past the end of the message";
    // Keeping 8 bytes cuts the record inside its fixed part before the length field.
    QTest::newRow("truncated record header") << record(1, hexBytes("0a000001")).left(8) << 1
                                             << "| range: read past the end of the message";
    // With exact lengths both records read and no error follows.
    QTest::newRow("exact lengths") << record(16, hexBytes("01 61")) + second << 2 << "\"a\" 10.0.0.2 |";
    // A count above the records present is not an error: reading stops when the data ends.
    QTest::newRow("fewer records than counted") << second << 3 << "10.0.0.2 |";
}

void TestDnsRecords::dataLength()
{
    QFETCH(QByteArray, records);
    QFETCH(int, count);
    QFETCH(QString, expected);
    const ReadResult r = readAll(header(count, 0, 0) + hexBytes(kQuestion) + records);
    QStringList texts;
    for (const QString &line : r.lines)
        texts << line.section(QStringLiteral(" | "), 1);
    QCOMPARE((texts.join(' ') + " | " + r.error).trimmed(), expected);
}

// kind picks a constructor branch in writeData; a non-empty error means writeData must throw that
// text, and then expected is unused.
void TestDnsRecords::writeData_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("expected"); // bytes after the question
    QTest::addColumn<QString>("error");

    QTest::newRow("A") << "A" << hexBytes("c0000201") << "";
    QTest::newRow("AAAA") << "AAAA" << hexBytes("20010db8000000000000000000000001") << "";
    // The mixed-case name still compresses to a pointer to the question at offset 12.
    QTest::newRow("MX compresses its name") << "MX" << hexBytes("0005 04 6d61696c c0 0c") << "";
    QTest::newRow("TXT") << "TXT" << hexBytes("02 6162 01 63") << "";
    QTest::newRow("TXT of 256 bytes") << "TXT256" << QByteArray() << "runtime: character string longer than 255 bytes";
    QTest::newRow("NAPTR string of 256 bytes") << "NAPTR256" << QByteArray()
                                               << "runtime: character string longer than 255 bytes";
    // The SRV target "com" is written as a pointer to offset 20, inside the question.
    QTest::newRow("SRV") << "SRV" << hexBytes("0001 0002 0035 c0 14") << "";
    QTest::newRow("unknown") << "unknown" << hexBytes("0102") << "";
}

// writeData writes only the record data, with no owner, type or length, as the expected bytes
// show.
void TestDnsRecords::writeData()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, expected);
    QFETCH(QString, error);
    std::unique_ptr<RRGen> rr;
    if (kind == "A")
        rr = std::make_unique<AGen>(0xc0000201);
    else if (kind == "AAAA")
        rr = std::make_unique<AAAAGen>(std::array<uint8_t, 16>{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
    else if (kind == "MX")
        rr = std::make_unique<MXGen>(5, WireName::fromDotted("mail.EXAMPLE.com"));
    else if (kind == "TXT")
        rr = std::make_unique<TXTGen>(std::vector<std::string>{"ab", "c"});
    else if (kind == "TXT256")
        rr = std::make_unique<TXTGen>(std::vector<std::string>{"ok", std::string(256, 'x')});
    else if (kind == "NAPTR256") {
        // Only regexp is set, so the 256-byte regexp is the one string that can raise the error.
        auto n = std::make_unique<NAPTRGen>();
        n->regexp = std::string(256, 'r');
        rr = std::move(n);
    } else if (kind == "SRV")
        rr = std::make_unique<SRVGen>(1, 2, 53, WireName::fromDotted("com"));
    else
        rr = std::make_unique<UnknownGen>(99, std::string("\x01\x02", 2));

    // Writer for question example.com with type 1 and class 1 and a 1024-byte buffer; its question
    // matches kQuestion, which the offset arithmetic below relies on.
    WireWriter w(WireName::fromDotted("example.com"), 1, 1, 1024);
    const QString got = thrownText([&] { rr->writeData(w); });
    QCOMPARE(got, error);
    if (!error.isEmpty())
        return;
    const QByteArray msg = qtBytes(w.toBytes());
    // Skips the 12-byte header and the question, leaving only what writeData added.
    QCOMPARE(msg.mid(12 + hexBytes(kQuestion).size()).toHex(' '), expected.toHex(' '));
}

// Generates main() without creating an application object.
QTEST_APPLESS_MAIN(TestDnsRecords)
#include "tst_dnsrecords.moc"
