/*
 * Checks that QrCodeImageProvider draws QR codes an independent decoder can read. The id has the
 * form level/foreground/background/text, with the text percent-encoded. requestImage reports a
 * square whose side is the smaller requested side, or 150 when no size is given. decode saves each
 * image as a PNG in a temporary folder and reads it back with zbarimg.
 */
#include "ui/qrcodeimageprovider.h"

#include <QtTest>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QUrl>

// The QR codes of the window, read back by an independent decoder (zbarimg
// of zbar-tools).
class TestQrCodeImageProvider : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void decodes_data();
    void decodes();
    void emptyValueIsBackgroundOnly();

private:
    QString decode(const QImage &image);
    QTemporaryDir m_dir;
};

void TestQrCodeImageProvider::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Checking once up front gives one clear message instead of every row failing on empty output.
    QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty(), "zbarimg (zbar-tools) is missing");
}

QString TestQrCodeImageProvider::decode(const QImage &image)
{
    const QString file = m_dir.filePath(QStringLiteral("code.png"));
    // Failures return marker text instead of aborting, so the QCOMPARE in decodes prints what went
    // wrong.
    if (!image.save(file))
        return QStringLiteral("<not saved>");
    QProcess zbar;
    // --raw prints only the decoded data, and -q suppresses the summary.
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), file});
    if (!zbar.waitForFinished(30000))
        return QStringLiteral("<zbarimg hangs>");
    QByteArray out = zbar.readAllStandardOutput();
    // zbarimg ends its output with a newline that is not part of the encoded text.
    if (out.endsWith('\n'))
        out.chop(1);
    return QString::fromUtf8(out);
}

void TestQrCodeImageProvider::decodes_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QSize>("requested");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("side");

    // Percent-encoding keeps slashes, query characters, spaces and non-ASCII text from breaking
    // the slash-separated id.
    const auto id = [](const char *level, const QString &text) {
        return QStringLiteral("%1/000000/ffffff/").arg(QLatin1String(level))
               + QString::fromLatin1(QUrl::toPercentEncoding(text));
    };
    const QString url = QStringLiteral("http://vexalo.test/app");
    QTest::newRow("download address, 150 pixels") << id("M", url) << QSize(150, 150) << url << 150;
    QTest::newRow("200% scaling") << id("M", url) << QSize(300, 300) << url << 300;
    QTest::newRow("level H") << id("H", url) << QSize(150, 150) << url << 150;
    // 200 by 160 yields a 160-pixel square.
    QTest::newRow("not square: the smaller side") << id("L", url) << QSize(200, 160) << url << 160;
    const QString query = QStringLiteral("https://vexalo.test/dl?os=android&v=1.0.7#top");
    QTest::newRow("query and fragment") << id("Q", query) << QSize(150, 150) << query << 150;
    const QString chinese = QStringLiteral("澜鹬加速器 下载");
    QTest::newRow("Chinese text") << id("M", chinese) << QSize(150, 150) << chinese << 150;
    QTest::newRow("no size asked") << id("M", url) << QSize() << url << 150;
}

void TestQrCodeImageProvider::decodes()
{
    QFETCH(QString, id);
    QFETCH(QSize, requested);
    QFETCH(QString, text);
    QFETCH(int, side);
    QrCodeImageProvider provider;
    QSize size;
    const QImage image = provider.requestImage(id, &size, requested);
    QCOMPARE(size, QSize(side, side));
    QCOMPARE(image.size(), size);
    QCOMPARE(decode(image), text);
}

void TestQrCodeImageProvider::emptyValueIsBackgroundOnly()
{
    QrCodeImageProvider provider;
    QSize size;
    // Nothing follows the last slash, so nothing is encoded and every pixel must be the background
    // colour, ff0000.
    const QImage image = provider.requestImage(QStringLiteral("M/000000/ff0000/"), &size, QSize(40, 40));
    QCOMPARE(size, QSize(40, 40));
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(image.pixelColor(x, y), QColor(Qt::red));
}

QTEST_GUILESS_MAIN(TestQrCodeImageProvider)
#include "tst_qrcodeimageprovider.moc"
