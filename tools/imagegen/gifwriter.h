#pragma once

#include <QByteArray>
#include <QImage>
#include <QVector>

// Writes an endlessly looping animated GIF (GIF89a) from frames that share
// one palette of at most 256 colours; palette entry 0 is transparent. The
// LZW data uses literal codes only (a clear code every few hundred codes
// keeps the code width at 9 bits): larger than a real encoder's output, but
// small for icon-sized frames and simple enough to check by eye.
class GifWriter
{
public:
    GifWriter(int width, int height, const QVector<QRgb> &palette);

    // An 8-bit indexed frame of the writer's size; delay in 1/100 s.
    void addFrame(const QImage &indexed, int delayCentiseconds);
    QByteArray finish();

private:
    void putWord(int value);
    QByteArray lzwLiterals(const QImage &indexed) const;

    int m_width;
    int m_height;
    QByteArray m_out;
};
