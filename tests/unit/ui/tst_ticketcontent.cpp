/*
 * Checks TicketContent through its static pictureType and decode and its instance encode.
 * Data-driven rows feed byte samples and wire strings to QTest, and the expected picture types are
 * compared in order. Helpers build a PNG-signed buffer, a bitmap-shaped buffer, compact JSON wire
 * text and base64. Each decode call here passes a limit of 1024, which the oversized row exceeds.
 * The round trip encodes and then decodes the same value, so encode's key names must match the
 * ones decode reads.
 */
#include "ui/private/ticketcontent.h"

#include <QtTest>

#include <QJsonDocument>
#include <QJsonObject>

// A ticket message's content: its text and pictures, the pictures' types
// told by their bytes, and what is refused.
class TestTicketContent : public QObject
{
    Q_OBJECT
private slots:
    void pictureType_data();
    void pictureType();
    void decode_data();
    void decode();
    void roundTrip();
    void textAloneStaysText();
};

namespace {

// The PNG file signature followed by `rest`. The round trip passes different rests so that its two
// pictures hold different bytes.
QByteArray png(const QByteArray &rest = "rest")
{
    return QByteArray::fromHex("89504e470d0a1a0a") + rest;
}

// Builds 34 bytes: "BM", 12 zero bytes, a little-endian 40 at offset 14, then 16 bytes of 0x01.
// The "BM text" row shares only the two-letter prefix and is expected to give no type.
QByteArray bmp()
{
    QByteArray b("BM");
    b += QByteArray(12, '\0');
    b += QByteArray::fromHex("28000000"); // a 40-byte header follows
    b += QByteArray(16, '\1');
    return b;
}

QString content(const QJsonObject &object)
{
    // Compact form gives a single-line object, the shape decode receives on the wire.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString b64(const QByteArray &bytes)
{
    // Base64 output is pure ASCII, so Latin-1 conversion loses nothing.
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

void TestTicketContent::pictureType_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("type");
    QTest::newRow("png") << png() << "png";
    QTest::newRow("jpeg") << QByteArray::fromHex("ffd8ffe000104a464946") << "jpg";
    QTest::newRow("gif87a") << QByteArray("GIF87a....") << "gif";
    QTest::newRow("gif89a") << QByteArray("GIF89a....") << "gif";
    QTest::newRow("bmp") << bmp() << "bmp";
    // These rows expect an empty type: a BM prefix followed by text, script text, a six-byte cut
    // of the eight-byte PNG signature, and no bytes at all.
    QTest::newRow("BM text is no bitmap") << QByteArray("BM is a text file that says hello") << "";
    QTest::newRow("a script named .png") << QByteArray("#!/bin/sh\nrm -rf ~\n") << "";
    QTest::newRow("png signature cut short") << QByteArray::fromHex("89504e470d0a") << "";
    QTest::newRow("empty") << QByteArray() << "";
}

void TestTicketContent::pictureType()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, type);
    QCOMPARE(TicketContent::pictureType(bytes), type);
}

void TestTicketContent::decode_data()
{
    QTest::addColumn<QString>("content");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("types");

    // Input that is not a JSON object carrying a text field comes back unchanged as text with no
    // pictures, even when it contains or starts with braces.
    QTest::newRow("plain text") << "连不上了 {help}" << "连不上了 {help}" << QStringList();
    QTest::newRow("a brace that opens no object") << "{not json" << "{not json" << QStringList();
    QTest::newRow("an object without text is text")
        << R"({"title":"x"})" << R"({"title":"x"})" << QStringList();
    // The second picture is keyed dataimg2 but typed by imageType1. The expected list keeps the
    // order png then bmp.
    QTest::newRow("two pictures")
        << content({{"datacontent", "看图"}, {"dataimg", b64(png())}, {"imageType", "png"},
                    {"dataimg2", b64(bmp())}, {"imageType1", "bmp"}})
        << "看图" << QStringList{"png", "bmp"};
    // The expected "png" comes from the picture bytes, not from the imageType value, which is a
    // path string here.
    QTest::newRow("the named type is not trusted")
        << content({{"datacontent", "t"}, {"dataimg", b64(png())}, {"imageType", "../../evil"}})
        << "t" << QStringList{"png"};
    QTest::newRow("a non-picture is left out")
        << content({{"datacontent", "t"}, {"dataimg", b64("<html>hello</html>")}, {"imageType", "png"},
                    {"dataimg2", b64(png())}, {"imageType1", "png"}})
        << "t" << QStringList{"png"};
    // png() with 2000 extra bytes is 2008 bytes, over the 1024 limit passed to decode. The picture
    // is dropped while the text is kept.
    QTest::newRow("too large is left out")
        << content({{"datacontent", "t"}, {"dataimg", b64(png(QByteArray(2000, 'x')))}, {"imageType", "png"}})
        << "t" << QStringList();
    // "!" is not a base64 character, so this picture is expected to be dropped entirely rather
    // than partly decoded.
    QTest::newRow("broken base64 is left out")
        << content({{"datacontent", "t"}, {"dataimg", "iVBOR!!w0KGgo="}, {"imageType", "png"}}) << "t"
        << QStringList();
    // A "data:image/png;base64," prefix is accepted, and no imageType key is needed because the
    // type is found from the bytes.
    QTest::newRow("a data URL")
        << content({{"datacontent", "t"}, {"dataimg", "data:image/png;base64," + b64(png())}}) << "t"
        << QStringList{"png"};
}

void TestTicketContent::decode()
{
    QFETCH(QString, content);
    QFETCH(QString, text);
    QFETCH(QStringList, types);
    // A limit of 1024 bytes per picture applies to every row.
    const TicketContent decoded = TicketContent::decode(content, 1024);
    QCOMPARE(decoded.text, text);
    QStringList got;
    for (const TicketPicture &p : decoded.pictures)
        got << p.type;
    QCOMPARE(got, types);
}

void TestTicketContent::roundTrip()
{
    TicketContent c;
    c.text = QStringLiteral("第一行\n第二行 <b>");
    // two pictures that came from files of the same name stay two
    c.pictures = {{png("one"), QStringLiteral("png")}, {png("two"), QStringLiteral("png")}};
    const QString wire = c.encode();
    const QJsonObject object = QJsonDocument::fromJson(wire.toUtf8()).object();
    QCOMPARE(object.value("datacontent").toString(), c.text);
    QCOMPARE(object.value("imageType").toString(), QStringLiteral("png"));
    QCOMPARE(object.value("imageType1").toString(), QStringLiteral("png"));

    const TicketContent back = TicketContent::decode(wire, 1024);
    // The text holds a newline and markup characters, which must survive JSON escaping unchanged.
    QCOMPARE(back.text, c.text);
    QCOMPARE(back.pictures.size(), 2);
    // Equal type and file name must not merge the two pictures: both come back in their original
    // order with their own bytes.
    QCOMPARE(back.pictures.at(0).data, png("one"));
    QCOMPARE(back.pictures.at(1).data, png("two"));
}

void TestTicketContent::textAloneStaysText()
{
    TicketContent c;
    c.text = QStringLiteral("只有文字");
    // With no pictures, encode is expected to give the bare text rather than a JSON object, which
    // decode then reads back as plain text.
    QCOMPARE(c.encode(), c.text);
}

QTEST_APPLESS_MAIN(TestTicketContent)
#include "tst_ticketcontent.moc"
