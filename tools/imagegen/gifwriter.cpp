/*
 * Serialises a GIF89a byte stream in the order of calls. The constructor writes the header, the
 * logical screen, a 256-entry global palette padded with black and a looping extension. Each
 * addFrame appends a graphic control block, a full-canvas image descriptor and the frame's LZW
 * data split into sub-blocks. finish appends the trailer byte and returns the whole buffer. The
 * LZW stream holds only 9-bit literal codes with periodic clear codes, which BitPacker packs least
 * significant bit first.
 */
#include "gifwriter.h"

namespace {

// Packs codes of `width` bits, least significant bit first.
class BitPacker
{
public:
    void put(int code, int width)
    {
        // Bits above m_bits are always zero, so OR-ing places the code just above the pending
        // bits. At most 7 bits stay pending, so a 9-bit code needs no more than 16 bits of buffer.
        m_buffer |= quint32(code) << m_bits;
        m_bits += width;
        while (m_bits >= 8) {
            m_bytes.append(char(m_buffer & 0xff));
            m_buffer >>= 8;
            m_bits -= 8;
        }
    }
    QByteArray finish()
    {
        // Flushes the last partial byte. Its unused high bits are zero.
        if (m_bits > 0)
            m_bytes.append(char(m_buffer & 0xff));
        return m_bytes;
    }

private:
    QByteArray m_bytes;
    quint32 m_buffer = 0;
    int m_bits = 0;
};

} // namespace

GifWriter::GifWriter(int width, int height, const QVector<QRgb> &palette) : m_width(width), m_height(height)
{
    m_out.append("GIF89a");
    putWord(width);
    putWord(height);
    m_out.append(char(0xf7)); // global colour table of 256 entries, 8 bits per primary
    m_out.append(char(0));    // background colour index
    m_out.append(char(0));    // no aspect ratio
    for (int i = 0; i < 256; ++i) {
        const QRgb c = i < palette.size() ? palette.at(i) : qRgb(0, 0, 0);
        m_out.append(char(qRed(c)));
        m_out.append(char(qGreen(c)));
        m_out.append(char(qBlue(c)));
    }
    // loop for ever
    m_out.append("\x21\xff\x0bNETSCAPE2.0\x03\x01", 16);
    // The zero word is the repeat count, followed by the sub-block terminator.
    putWord(0);
    m_out.append(char(0));
}

void GifWriter::putWord(int value)
{
    m_out.append(char(value & 0xff));
    m_out.append(char((value >> 8) & 0xff));
}

QByteArray GifWriter::lzwLiterals(const QImage &indexed) const
{
    constexpr int kMinCodeSize = 8;
    constexpr int kClear = 1 << kMinCodeSize;
    constexpr int kEnd = kClear + 1;
    // After a clear, each literal after the first still adds one decoder table entry. From 258
    // entries, 250 codes add 249, giving 507, below the 512 at which a decoder widens to 10 bits.
    constexpr int kCodesPerClear = 250; // stays below the switch to 10 bits
    BitPacker bits;
    // Starting at the limit forces a clear code before the first pixel.
    int sinceClear = kCodesPerClear;
    for (int y = 0; y < m_height; ++y) {
        const uchar *row = indexed.constScanLine(y);
        for (int x = 0; x < m_width; ++x) {
            if (sinceClear == kCodesPerClear) {
                bits.put(kClear, kMinCodeSize + 1);
                sinceClear = 0;
            }
            // Reads one byte per pixel as the palette index, so the frame must be 8-bit indexed
            // and at least m_width by m_height.
            bits.put(row[x], kMinCodeSize + 1);
            ++sinceClear;
        }
    }
    bits.put(kEnd, kMinCodeSize + 1);
    return bits.finish();
}

void GifWriter::addFrame(const QImage &indexed, int delayCentiseconds)
{
    // graphic control: restore to background, transparent index 0
    m_out.append("\x21\xf9\x04\x09", 4);
    // The delay word is followed by transparent index 0 and the block terminator.
    putWord(delayCentiseconds);
    m_out.append(char(0));
    m_out.append(char(0));
    // image descriptor: whole canvas, global colour table
    m_out.append(char(0x2c));
    putWord(0);
    putWord(0);
    putWord(m_width);
    putWord(m_height);
    m_out.append(char(0));
    // Must match kMinCodeSize in lzwLiterals.
    m_out.append(char(8)); // minimum code size
    const QByteArray data = lzwLiterals(indexed);
    // Each sub-block is preceded by its length. For example, 600 bytes of data become blocks of
    // 255, 255 and 90.
    for (int i = 0; i < data.size(); i += 255) {
        const QByteArray block = data.mid(i, 255);
        m_out.append(char(block.size()));
        m_out.append(block);
    }
    // A zero-length block ends the image data.
    m_out.append(char(0));
}

QByteArray GifWriter::finish()
{
    // The GIF trailer. Calling finish again would append another one.
    m_out.append(char(0x3b));
    return m_out;
}
