/*
 * Builds text as a QPainterPath of open strokes. glyph adds one character's strokes in a unit box,
 * text places each glyph at a fixed advance and scales it to the height, and width gives the span
 * from the first glyph's left edge to the last glyph's right edge. Only V, I, P, S, F, E, R, N, W,
 * 1 and 2 have strokes. Any other character adds nothing but still takes its advance, because
 * positions depend only on the index.
 */
#include "strokefont.h"

namespace {

// The advance is 0.72 of the height, leaving a gap of 0.16 between glyphs.
constexpr qreal kAdvance = 0.72; // glyph width 0.56 plus spacing
constexpr qreal kGlyphWidth = 0.56;

// Adds one glyph into `p` in unit coordinates (x 0..kGlyphWidth, y 0..1).
void glyph(QChar c, QPainterPath &p)
{
    const qreal w = kGlyphWidth;
    // Upper-casing first lets lowercase letters reuse the same strokes.
    switch (c.toUpper().unicode()) {
    case 'V':
        p.moveTo(0, 0);
        p.lineTo(w / 2, 1);
        p.lineTo(w, 0);
        break;
    case 'I':
        p.moveTo(w / 2, 0);
        p.lineTo(w / 2, 1);
        break;
    case 'P':
        p.moveTo(0, 1);
        p.lineTo(0, 0);
        p.lineTo(w * 0.6, 0);
        // The arc's box is centred at x = 0.6w, so at 90 degrees it starts at (0.6w, 0), where the
        // line ended. It sweeps 180 degrees clockwise round the right side to (0.6w, 0.55) before
        // returning to the stem.
        p.arcTo(QRectF(w * 0.2, 0, w * 0.8, 0.55), 90, -180);
        p.lineTo(0, 0.55);
        break;
    case 'S':
        p.moveTo(w, 0.12);
        p.cubicTo(w * 0.8, -0.04, 0, -0.06, 0, 0.25);
        p.cubicTo(0, 0.52, w, 0.45, w, 0.74);
        p.cubicTo(w, 1.06, w * 0.2, 1.04, 0, 0.88);
        break;
    case 'F':
        p.moveTo(w, 0);
        p.lineTo(0, 0);
        p.lineTo(0, 1);
        // The move starts a separate stroke, so the middle bar does not join the stem's path.
        p.moveTo(0, 0.48);
        p.lineTo(w * 0.8, 0.48);
        break;
    case 'E':
        p.moveTo(w, 0);
        p.lineTo(0, 0);
        p.lineTo(0, 1);
        p.lineTo(w, 1);
        p.moveTo(0, 0.48);
        p.lineTo(w * 0.8, 0.48);
        break;
    case 'R':
        p.moveTo(0, 1);
        p.lineTo(0, 0);
        p.lineTo(w * 0.6, 0);
        p.arcTo(QRectF(w * 0.2, 0, w * 0.8, 0.52), 90, -180);
        p.lineTo(0, 0.52);
        // The leg starts partway along the bowl's lower edge and runs to the bottom-right corner.
        p.moveTo(w * 0.45, 0.52);
        p.lineTo(w, 1);
        break;
    case 'N':
        p.moveTo(0, 1);
        p.lineTo(0, 0);
        p.lineTo(w, 1);
        p.lineTo(w, 0);
        break;
    case 'W':
        // W reaches 0.1w beyond each side of the box. width() does not count that overhang.
        p.moveTo(-w * 0.1, 0);
        p.lineTo(w * 0.2, 1);
        p.lineTo(w * 0.5, 0.35);
        p.lineTo(w * 0.8, 1);
        p.lineTo(w * 1.1, 0);
        break;
    case '1':
        p.moveTo(w * 0.15, 0.22);
        p.lineTo(w * 0.55, 0);
        p.lineTo(w * 0.55, 1);
        break;
    case '2':
        p.moveTo(0.02, 0.25);
        p.cubicTo(0.05, -0.08, w, -0.08, w, 0.28);
        p.cubicTo(w, 0.5, 0.2, 0.7, 0, 1);
        p.lineTo(w, 1);
        break;
    default:
        break;
    }
}

} // namespace

namespace StrokeFont {

QPainterPath text(const QString &text, const QPointF &origin, qreal height)
{
    QPainterPath out;
    for (int i = 0; i < text.size(); ++i) {
        QPainterPath g;
        glyph(text.at(i), g);
        QTransform t;
        // Translating and then scaling means glyph units are scaled first and then offset. At
        // height 8, the third glyph starts 11.52 px right of the origin.
        t.translate(origin.x() + i * kAdvance * height, origin.y());
        t.scale(height, height);
        out.addPath(t.map(g));
    }
    return out;
}

qreal width(const QString &text, qreal height)
{
    // Without this check, empty text would give a negative width.
    if (text.isEmpty())
        return 0;
    // For example, "VIP" at height 8 gives (2*0.72 + 0.56) * 8 = 16.
    return ((text.size() - 1) * kAdvance + kGlyphWidth) * height;
}

} // namespace StrokeFont
