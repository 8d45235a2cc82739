/*
 * Turns image ids of the form level/foreground/background/value into QR code pictures for a QML
 * engine. install registers a provider that the engine then owns. requestImage splits the id,
 * picks a square side from the requested size and hands the parsed level, colours and decoded text
 * to render. render encodes the text with libqrencode and paints each dark module as a scaled
 * square on an image filled with the background.
 */
#include "ui/qrcodeimageprovider.h"

#include <QPainter>
#include <QQmlEngine>
#include <QUrl>

#include <qrencode.h>

#include <memory>

const QString QrCodeImageProvider::providerId = QStringLiteral("qrcode");

namespace {

// The white border every reader needs around a symbol.
constexpr int kQuietZone = 4;
// The side when the window asks for no size.
constexpr int kDefaultSide = 150;

// Matching ignores case, and any character other than L, Q or H falls back to M.
QRecLevel recoveryLevel(QChar level)
{
    switch (level.toUpper().unicode()) {
    case 'L': return QR_ECLEVEL_L;
    case 'Q': return QR_ECLEVEL_Q;
    case 'H': return QR_ECLEVEL_H;
    default: return QR_ECLEVEL_M;
    }
}

// The hex has no leading '#'. An empty or unparsable value, such as "zz", yields the fallback
// colour.
QColor colour(const QString &hex, Qt::GlobalColor fallback)
{
    const QColor c(QLatin1Char('#') + hex);
    return c.isValid() ? c : QColor(fallback);
}

} // namespace

QrCodeImageProvider::QrCodeImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}

void QrCodeImageProvider::install(QQmlEngine *engine)
{
    engine->addImageProvider(providerId, new QrCodeImageProvider);
}

QImage QrCodeImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // LEVEL/FOREGROUND/BACKGROUND/VALUE; the value may hold "/" itself
    const int a = id.indexOf(QLatin1Char('/'));
    // Only the first three slashes split the id, and the rest is percent-decoded. For example,
    // "H/000000/ffffff/a%2Fb/c" gives the value "a/b/c".
    const int b = a < 0 ? -1 : id.indexOf(QLatin1Char('/'), a + 1);
    const int c = b < 0 ? -1 : id.indexOf(QLatin1Char('/'), b + 1);
    const QString level = a < 0 ? QString() : id.left(a);
    const QString foreground = b < 0 ? QString() : id.mid(a + 1, b - a - 1);
    const QString background = c < 0 ? QString() : id.mid(b + 1, c - b - 1);
    const QString value = c < 0 ? QString() : QUrl::fromPercentEncoding(id.mid(c + 1).toUtf8());

    // With both dimensions given, the smaller one is used. With only one, that one is used, so
    // 200x0 gives 200.
    int side = kDefaultSide;
    if (requestedSize.width() > 0 && requestedSize.height() > 0)
        side = qMin(requestedSize.width(), requestedSize.height());
    else if (requestedSize.width() > 0 || requestedSize.height() > 0)
        side = qMax(requestedSize.width(), requestedSize.height());
    const QImage image = render(value, level.isEmpty() ? QLatin1Char('M') : level.at(0),
                                colour(foreground, Qt::black), colour(background, Qt::white), side);
    if (size)
        *size = image.size();
    return image;
}

QImage QrCodeImageProvider::render(const QString &text, QChar level, const QColor &foreground,
                                   const QColor &background, int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(background);
    if (text.isEmpty() || side <= 0)
        return image;
    const QByteArray utf8 = text.toUtf8();
    // The deleter frees the symbol on every return path. Version 0 lets the library pick the
    // smallest version that fits.
    std::unique_ptr<QRcode, void (*)(QRcode *)> code(
        QRcode_encodeString8bit(utf8.constData(), 0, recoveryLevel(level)), QRcode_free);
    if (!code)
        return image;
    const int modules = code->width;
    const int total = modules + 2 * kQuietZone;
    // For example, with side 150 and a 21-module symbol, total is 29, scale is 5 and offset is
    // (150-145)/2+20, which is 22.
    const int scale = qMax(1, side / total);
    const int offset = (side - total * scale) / 2 + kQuietZone * scale;
    QPainter painter(&image);
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // the low bit of each module is its colour: 1 dark
            if (code->data[y * modules + x] & 1)
                painter.fillRect(offset + x * scale, offset + y * scale, scale, scale, foreground);
        }
    }
    return image;
}
