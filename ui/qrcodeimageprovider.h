#pragma once

#include <QQuickImageProvider>

class QQmlEngine;

// QR Code symbols (ISO/IEC 18004) as pictures for the window, encoded by
// libqrencode: "image://qrcode/LEVEL/FOREGROUND/BACKGROUND/VALUE", LEVEL one
// of L, M, Q, H, the colours as hexadecimal RGB without "#", VALUE the
// percent-encoded text (encodeURIComponent). The symbol, with its quiet zone
// of four modules, fills a square of the requested size in whole pixels per
// module, centred; an empty or unencodable value gives the background alone.
class QrCodeImageProvider : public QQuickImageProvider
{
public:
    static const QString providerId;

    QrCodeImageProvider();

    // Adds a provider to the engine (which owns it).
    static void install(QQmlEngine *engine);

    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // The symbol of `text` in a square of `side` pixels.
    static QImage render(const QString &text, QChar level, const QColor &foreground, const QColor &background,
                         int side);
};
