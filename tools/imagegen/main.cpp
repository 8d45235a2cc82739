// imagegen OUTDIR
//
// Draws the client's pictures into OUTDIR (the tree under qml/image/):
// simple flat icons in the window's colours, painted with QPainter on
// transparent images. Text in the badges uses our own stroke letters, so
// the output depends on no installed font: the same build inputs always
// give the same files.
#include "gifwriter.h"
#include "strokefont.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>
#include <functional>

namespace {

// The shared colours of the icons below; kPrimary and kDeep also end the logo gradient.
const QColor kPrimary(0x00, 0xd2, 0xff);
const QColor kDeep(0x3a, 0x7b, 0xd5);
const QColor kGrey(0x9a, 0xa3, 0xad);
const QColor kDark(0x4a, 0x50, 0x58);
const QColor kGreen(0x2e, 0xc2, 0x6b);
const QColor kOrange(0xff, 0x9f, 0x1c);
const QColor kRed(0xf2, 0x4b, 0x4b);
const QColor kGold(0xf5, 0xb9, 0x31);
const QColor kPurple(0x8e, 0x5b, 0xe8);

using Painter = std::function<void(QPainter &, const QSizeF &)>;

// Set once in main before any picture is drawn; every output name is resolved against it.
QString g_outDir;
// Counts write and encode failures, so that every picture is still attempted and main reports the
// result only at the end.
int g_failures = 0;

void save(const QString &name, const QByteArray &bytes)
{
    // Names may contain subdirectories such as "node/vip.png", so the parent directory is created
    // first.
    const QString path = g_outDir + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A short write also counts as a failure; the file may then remain partly written.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "imagegen: cannot write %s\n", qPrintable(path));
        ++g_failures;
    }
}

void png(const QString &name, int width, int height, const Painter &paint)
{
    // Painting happens on premultiplied ARGB for speed, and the image is converted to plain ARGB
    // before PNG encoding.
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        paint(p, QSizeF(width, height));
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // Encoding goes to a memory buffer, so that file writing and its error counting stay in save
    // alone.
    if (!image.convertToFormat(QImage::Format_ARGB32).save(&buffer, "PNG")) {
        std::fprintf(stderr, "imagegen: cannot encode %s\n", qPrintable(name));
        ++g_failures;
        return;
    }
    save(name, bytes);
}

QPen roundPen(const QColor &color, qreal width)
{
    // Round caps and joins keep stroke ends soft at icon sizes.
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// A cross, for close buttons.
Painter cross(const QColor &color, qreal margin, qreal penWidth)
{
    // Draws both diagonals inset by `margin` at each corner. For example, shut.png at 16 by 16
    // with margin 4 gives lines from (4,4) to (12,12) and from (12,4) to (4,12).
    return [=](QPainter &p, const QSizeF &s) {
        p.setPen(roundPen(color, penWidth));
        p.drawLine(QPointF(margin, margin), QPointF(s.width() - margin, s.height() - margin));
        p.drawLine(QPointF(s.width() - margin, margin), QPointF(margin, s.height() - margin));
    };
}

// A tick inside the given rectangle.
void tick(QPainter &p, const QRectF &r, const QColor &color, qreal penWidth)
{
    p.setPen(roundPen(color, penWidth));
    p.setBrush(Qt::NoBrush);
    QPainterPath path;
    // Starts 55% of the way down the left edge, dips to the bottom at 38% of the width, then rises
    // to the top-right corner.
    path.moveTo(r.left(), r.top() + r.height() * 0.55);
    path.lineTo(r.left() + r.width() * 0.38, r.bottom());
    path.lineTo(r.right(), r.top());
    p.drawPath(path);
}

// A rounded badge with stroke letters centred in it.
Painter badge(const QString &text, const QColor &from, const QColor &to)
{
    return [=](QPainter &p, const QSizeF &s) {
        // The gradient runs across the width only, so colour changes left to right.
        QLinearGradient g(0, 0, s.width(), 0);
        g.setColorAt(0, from);
        g.setColorAt(1, to);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        // A radius of half the height makes both ends semicircles.
        const qreal r = s.height() / 2;
        p.drawRoundedRect(QRectF(QPointF(0, 0), s), r, r);
        // Letters are half the badge height and centred both ways. For "VIP" at 32 by 16, h is 8
        // and the width is (2*0.72+0.56)*8 = 16, so the text starts at (8, 4).
        const qreal h = s.height() * 0.5;
        const qreal w = StrokeFont::width(text, h);
        // The stroke is a sixth of the letter height but never thinner than 1.2 px; at h = 8 it is
        // about 1.33.
        p.setPen(roundPen(Qt::white, qMax<qreal>(1.2, h / 6)));
        p.setBrush(Qt::NoBrush);
        p.drawPath(StrokeFont::text(text, QPointF((s.width() - w) / 2, (s.height() - h) / 2), h));
    };
}

// A grade emblem: a crown over a plate with the grade's letters, and an
// optional second line (the number of months).
Painter emblem(const QString &text, const QString &months, const QColor &color)
{
    return [=](QPainter &p, const QSizeF &s) {
        const qreal w = s.width(), h = s.height();
        p.setPen(Qt::NoPen);
        p.setBrush(color.lighter(170));
        // A pale disc behind everything fills the whole square.
        p.drawEllipse(QRectF(0, 0, w, h));
        // crown
        QPainterPath crown;
        // Seven points give a three-pointed crown whose base sits at 46% of the height, just above
        // the plate.
        crown.moveTo(w * 0.22, h * 0.46);
        crown.lineTo(w * 0.22, h * 0.18);
        crown.lineTo(w * 0.36, h * 0.32);
        crown.lineTo(w * 0.5, h * 0.12);
        crown.lineTo(w * 0.64, h * 0.32);
        crown.lineTo(w * 0.78, h * 0.18);
        crown.lineTo(w * 0.78, h * 0.46);
        crown.closeSubpath();
        p.setBrush(color);
        p.drawPath(crown);
        // plate
        p.drawRoundedRect(QRectF(w * 0.1, h * 0.5, w * 0.8, h * 0.3), h * 0.08, h * 0.08);
        const qreal th = h * 0.17;
        const qreal tw = StrokeFont::width(text, th);
        p.setPen(roundPen(Qt::white, qMax<qreal>(1.2, th / 6)));
        p.setBrush(Qt::NoBrush);
        // At 48 px, the plate spans y 24 to 38.4 and the 8.16 px letters span 27.12 to 35.28,
        // inside it.
        p.drawPath(StrokeFont::text(text, QPointF((w - tw) / 2, h * 0.565), th));
        // The optional second line sits below the plate. At 48 px its 5.28 px digits span y 40.56
        // to 45.84, inside the disc, in a darker shade of the grade colour.
        if (!months.isEmpty()) {
            const qreal mh = h * 0.11;
            const qreal mw = StrokeFont::width(months, mh);
            p.setPen(roundPen(color.darker(130), qMax<qreal>(1.0, mh / 6)));
            p.drawPath(StrokeFont::text(months, QPointF((w - mw) / 2, h * 0.845), mh));
        }
    };
}

Painter signal(int lit)
{
    return [=](QPainter &p, const QSizeF &s) {
        // Only lit bars use this colour: three or more lit gives green, two gives yellow-green,
        // one gives orange. With zero lit, all bars are grey.
        const QColor on = lit >= 3 ? kGreen : lit == 2 ? QColor(0x9c, 0xcc, 0x3c) : kOrange;
        const qreal barWidth = s.width() / 5;
        p.setPen(Qt::NoPen);
        for (int i = 0; i < 3; ++i) {
            // Bars are 40%, 70% and 100% of the height. At 16 px each is 3.2 wide, and they start
            // at x 1.6, 6.72 and 11.84.
            const qreal barHeight = s.height() * (0.4 + 0.3 * i);
            p.setBrush(i < lit ? on : kGrey.lighter(130));
            p.drawRoundedRect(QRectF(barWidth * (0.5 + 1.6 * i), s.height() - barHeight - 1, barWidth, barHeight),
                              1, 1);
        }
    };
}

Painter radio(bool checked, const QColor &color)
{
    return [=](QPainter &p, const QSizeF &s) {
        // A one-pixel inset keeps antialiased edges inside the image.
        const QRectF r(1, 1, s.width() - 2, s.height() - 2);
        if (checked) {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(r);
            // The tick is drawn in an inner box trimmed about a quarter off each side, with a pen
            // one ninth of the icon width.
            tick(p, r.adjusted(r.width() * 0.27, r.height() * 0.32, -r.width() * 0.25, -r.height() * 0.3),
                 Qt::white, s.width() / 9);
        } else {
            p.setPen(QPen(kGrey, 1.2));
            p.setBrush(Qt::white);
            // A further half-pixel inset keeps the 1.2 px outline within the image.
            p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
        }
    };
}

void logo(QPainter &p, const QSizeF &s)
{
    const qreal w = s.width(), h = s.height();
    // A diagonal gradient runs from the top-left to the bottom-right corner.
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, kPrimary);
    g.setColorAt(1, kDeep);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    // The rounded square has a 4% margin and corners rounded by 22% of the size.
    p.drawRoundedRect(QRectF(w * 0.04, h * 0.04, w * 0.92, h * 0.92), w * 0.22, h * 0.22);
    // a swept "V" with a speed line: a fast way through
    QPainterPath v;
    v.moveTo(w * 0.26, h * 0.3);
    v.lineTo(w * 0.47, h * 0.72);
    v.lineTo(w * 0.76, h * 0.24);
    p.setPen(roundPen(Qt::white, w * 0.09));
    p.setBrush(Qt::NoBrush);
    p.drawPath(v);
    p.setPen(roundPen(QColor(255, 255, 255, 150), w * 0.045));
    p.drawLine(QPointF(w * 0.1, h * 0.46), QPointF(w * 0.24, h * 0.46));
    p.drawLine(QPointF(w * 0.15, h * 0.6), QPointF(w * 0.3, h * 0.6));
}

void noNetwork(QPainter &p, const QSizeF &s)
{
    const qreal w = s.width(), h = s.height();
    const QRectF globe(w * 0.12, h * 0.12, w * 0.76, h * 0.76);
    p.setPen(QPen(kDeep, w * 0.05));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(globe);
    // The same box narrowed by 20% of the width on each side draws a meridian.
    p.drawEllipse(globe.adjusted(w * 0.2, 0, -w * 0.2, 0));
    p.drawLine(QPointF(globe.left(), h * 0.5), QPointF(globe.right(), h * 0.5));
    p.drawLine(QPointF(w * 0.5, globe.top()), QPointF(w * 0.5, globe.bottom()));
    p.setPen(roundPen(kRed, w * 0.08));
    // The red slash crosses the globe from lower left to upper right.
    p.drawLine(QPointF(w * 0.14, h * 0.86), QPointF(w * 0.86, h * 0.14));
}

void browser(QPainter &p, const QSizeF &s)
{
    const qreal w = s.width(), h = s.height();
    const QRectF frame(w * 0.06, h * 0.14, w * 0.88, h * 0.72);
    p.setPen(QPen(kDeep, w * 0.04));
    p.setBrush(Qt::white);
    p.drawRoundedRect(frame, w * 0.06, w * 0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(kDeep);
    // A band 14% of the height tall covers the frame's top, and three white dots are drawn on it.
    p.drawRect(QRectF(frame.left(), frame.top(), frame.width(), h * 0.14));
    p.setBrush(Qt::white);
    for (int i = 0; i < 3; ++i)
        p.drawEllipse(QPointF(frame.left() + w * (0.07 + 0.07 * i), frame.top() + h * 0.07), w * 0.022, w * 0.022);
    // an arrow pointing at the address bar
    p.setPen(roundPen(kOrange, w * 0.05));
    p.drawLine(QPointF(w * 0.3, h * 0.66), QPointF(w * 0.62, h * 0.42));
    p.drawLine(QPointF(w * 0.62, h * 0.42), QPointF(w * 0.5, h * 0.43));
    p.drawLine(QPointF(w * 0.62, h * 0.42), QPointF(w * 0.6, h * 0.54));
}

void film(QPainter &p, const QSizeF &s)
{
    const qreal w = s.width(), h = s.height();
    p.setPen(Qt::NoPen);
    p.setBrush(kDark);
    p.drawRoundedRect(QRectF(w * 0.12, h * 0.06, w * 0.76, h * 0.88), w * 0.08, w * 0.08);
    p.setBrush(Qt::white);
    // Four sprocket holes are drawn on each side, 20% of the height apart.
    for (int i = 0; i < 4; ++i) {
        const qreal y = h * (0.14 + 0.2 * i);
        p.drawRect(QRectF(w * 0.17, y, w * 0.08, h * 0.1));
        p.drawRect(QRectF(w * 0.75, y, w * 0.08, h * 0.1));
    }
    // Two frames of the film fill the middle column.
    p.setBrush(kPrimary);
    p.drawRect(QRectF(w * 0.32, h * 0.14, w * 0.36, h * 0.32));
    p.drawRect(QRectF(w * 0.32, h * 0.54, w * 0.36, h * 0.32));
}

void yuan(QPainter &p, const QSizeF &s)
{
    const qreal w = s.width(), h = s.height();
    p.setPen(Qt::NoPen);
    p.setBrush(kRed);
    // A half-pixel inset keeps the disc's antialiased edge inside the image.
    p.drawEllipse(QRectF(0.5, 0.5, w - 1, h - 1));
    p.setPen(roundPen(Qt::white, w / 10));
    // Two arms meet at the centre above a stem, crossed by two bars.
    p.drawLine(QPointF(w * 0.3, h * 0.22), QPointF(w * 0.5, h * 0.5));
    p.drawLine(QPointF(w * 0.7, h * 0.22), QPointF(w * 0.5, h * 0.5));
    p.drawLine(QPointF(w * 0.5, h * 0.5), QPointF(w * 0.5, h * 0.8));
    p.drawLine(QPointF(w * 0.32, h * 0.52), QPointF(w * 0.68, h * 0.52));
    p.drawLine(QPointF(w * 0.32, h * 0.66), QPointF(w * 0.68, h * 0.66));
}

void chevron(QPainter &p, const QSizeF &s, qreal angle, const QColor &color)
{
    const qreal w = s.width(), h = s.height();
    // Drawn pointing right at angle 0; since y points down, 90 turns it to point down. The
    // painter's transform is not restored, and the callers draw nothing afterwards.
    p.translate(w / 2, h / 2);
    p.rotate(angle);
    p.setPen(roundPen(color, w / 8));
    QPainterPath path;
    path.moveTo(-w * 0.15, -h * 0.28);
    path.lineTo(w * 0.15, 0);
    path.lineTo(-w * 0.15, h * 0.28);
    p.drawPath(path);
}

void star(QPainter &p, const QPointF &centre, qreal outer, const QColor &color)
{
    QPainterPath path;
    for (int i = 0; i < 10; ++i) {
        // Even points lie on the outer radius and odd ones at 45% of it. Steps of 36 degrees from
        // -90, the top, give five tips.
        const qreal r = i % 2 ? outer * 0.45 : outer;
        const qreal a = qDegreesToRadians(-90.0 + 36.0 * i);
        const QPointF pt(centre.x() + r * qCos(a), centre.y() + r * qSin(a));
        if (i == 0)
            path.moveTo(pt);
        else
            path.lineTo(pt);
    }
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
}

// The loading indicator: eight dots on a circle, the bright one moving on.
void loadingGif(const QString &name)
{
    // Palette index 0 is the transparent colour the GIF frames mark as transparent; indices 1 to 8
    // are the dot shades.
    constexpr int kSize = 32;
    constexpr int kDots = 8;
    QVector<QRgb> palette{qRgba(0, 0, 0, 0)};
    for (int i = 0; i < kDots; ++i) {
        // from the primary colour down to a pale tint
        const qreal t = qreal(i) / (kDots - 1);
        // t goes from 0 to 1. For example, i = 0 gives (0x00, 0xd2, 0xff) and i = 7 gives (0xdd,
        // 0xf4, 0xff).
        palette.append(qRgb(int(0x00 + (0xdd - 0x00) * t), int(0xd2 + (0xf4 - 0xd2) * t), 0xff));
    }
    GifWriter gif(kSize, kSize, palette);
    for (int frame = 0; frame < kDots; ++frame) {
        QImage argb(kSize, kSize, QImage::Format_ARGB32);
        argb.fill(0);
        {
            QPainter p(&argb);
            p.setPen(Qt::NoPen);
            for (int d = 0; d < kDots; ++d) {
                // The dot whose number equals the frame gets shade 0, the brightest, so the bright
                // dot moves one place per frame. Adding kDots keeps the value non-negative; for
                // example, d = 0 in frame 3 gives 5.
                const int shade = (d - frame + kDots) % kDots;
                const qreal a = 2 * M_PI * d / kDots;
                p.setBrush(QColor::fromRgb(palette.at(1 + shade)));
                // Dots of radius 3.2 sit 11 px from the centre (16, 16), within the 32 px canvas.
                p.drawEllipse(QPointF(16 + 11 * qCos(a), 16 + 11 * qSin(a)), 3.2, 3.2);
            }
        }
        // Keys carry full alpha, so lookups match colour alone, whatever alpha the palette entry
        // has.
        QHash<QRgb, int> index;
        for (int i = 0; i < palette.size(); ++i)
            index.insert(palette.at(i) | 0xff000000u, i);
        QImage indexed(kSize, kSize, QImage::Format_Indexed8);
        for (int y = 0; y < kSize; ++y) {
            const QRgb *in = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
            uchar *out = indexed.scanLine(y);
            for (int x = 0; x < kSize; ++x)
                out[x] = uchar(qAlpha(in[x]) < 128 ? 0 : index.value(in[x] | 0xff000000u, 1));
        }
        // Each frame shows for 10 centiseconds, so one turn of eight frames takes 0.8 s.
        gif.addFrame(indexed, 10);
    }
    save(name, gif.finish());
}

} // namespace

int main(int argc, char **argv)
{
    // Text is never rendered through fonts here; the offscreen platform keeps
    // the tool free of any display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    // A usage error returns 2, unlike the 1 used for failures while drawing.
    if (argc != 2) {
        std::fprintf(stderr, "usage: imagegen OUTDIR\n");
        return 2;
    }
    g_outDir = QString::fromLocal8Bit(argv[1]);

    png(QStringLiteral("logo1.png"), 96, 96, logo);
    loadingGif(QStringLiteral("loading.gif"));
    png(QStringLiteral("unNet.png"), 64, 64, noNetwork);
    save(QStringLiteral("boot.png"), QByteArray()); // carried empty, shows nothing
    png(QStringLiteral("browserTip.png"), 64, 64, browser);
    // A horizontal line, inset 3 px at each end, across the middle.
    png(QStringLiteral("narrow.png"), 16, 16, [](QPainter &p, const QSizeF &s) {
        p.setPen(roundPen(kDark, 1.6));
        p.drawLine(QPointF(3, s.height() / 2), QPointF(s.width() - 3, s.height() / 2));
    });
    png(QStringLiteral("shut.png"), 16, 16, cross(kDark, 4, 1.6));
    png(QStringLiteral("setting/shut.png"), 16, 16, cross(kGrey, 4, 1.6));
    png(QStringLiteral("upgrade/close11.png"), 22, 22, cross(Qt::white, 6, 2));
    // the support staff's picture beside their answers to a ticket
    png(QStringLiteral("setting/avatar2.png"), 64, 64, [](QPainter &p, const QSizeF &s) {
        const qreal w = s.width();
        p.setPen(Qt::NoPen);
        p.setBrush(kPrimary);
        p.drawEllipse(QRectF(0, 0, w, w));
        p.setBrush(Qt::white);
        p.drawEllipse(QRectF(w * 0.34, w * 0.18, w * 0.32, w * 0.32));
        QPainterPath shoulders;
        shoulders.moveTo(w * 0.16, w * 0.86);
        shoulders.cubicTo(w * 0.2, w * 0.56, w * 0.8, w * 0.56, w * 0.84, w * 0.86);
        shoulders.closeSubpath();
        p.drawPath(shoulders);
        // a headset: the staff, not a user
        p.setBrush(Qt::NoBrush);
        p.setPen(roundPen(kDeep, w * 0.05));
        // drawArc takes sixteenths of a degree, so this arc starts at 20 degrees and spans 140
        // over the head.
        p.drawArc(QRectF(w * 0.28, w * 0.13, w * 0.44, w * 0.4), 20 * 16, 140 * 16);
    });

    png(QStringLiteral("node/choice.png"), 16, 16, [](QPainter &p, const QSizeF &) {
        // The fixed 10 by 8 box ignores the size, which is fine at 16 by 16.
        tick(p, QRectF(3, 4, 10, 8), kPrimary, 2);
    });
    png(QStringLiteral("node/dropdown.png"), 16, 16, [](QPainter &p, const QSizeF &s) { chevron(p, s, 90, kGrey); });
    // Badge widths follow the letter count. At height 16, "FREE" takes 21.76 of 40 px and "SSVIP"
    // takes 27.52 of 48 px.
    png(QStringLiteral("node/exemption.png"), 40, 16, badge(QStringLiteral("FREE"), kGreen, kGreen.darker(115)));
    png(QStringLiteral("node/vip.png"), 32, 16, badge(QStringLiteral("VIP"), kPrimary, kDeep));
    png(QStringLiteral("node/svip.png"), 40, 16, badge(QStringLiteral("SVIP"), kGold, kOrange));
    png(QStringLiteral("node/ssvip.png"), 48, 16, badge(QStringLiteral("SSVIP"), kPurple, kPurple.darker(130)));
    // Four states, from zero to three lit bars.
    png(QStringLiteral("node/xinhao.png"), 16, 16, signal(0));
    png(QStringLiteral("node/xinhao1.png"), 16, 16, signal(1));
    png(QStringLiteral("node/xinhao2.png"), 16, 16, signal(2));
    png(QStringLiteral("node/xinhao3.png"), 16, 16, signal(3));

    png(QStringLiteral("page/arrow14.png"), 14, 14, [](QPainter &p, const QSizeF &s) { chevron(p, s, 0, kGrey); });
    // the arrows of rows that lead on, closed (pointing right) and open (down)
    png(QStringLiteral("page/choice.png"), 16, 16, [](QPainter &p, const QSizeF &s) { chevron(p, s, 0, kGrey); });
    png(QStringLiteral("page/choice1.png"), 16, 16, radio(true, kGreen));
    png(QStringLiteral("page/choice2.png"), 16, 16, [](QPainter &p, const QSizeF &s) { chevron(p, s, 90, kGrey); });
    png(QStringLiteral("page/unchecked.png"), 16, 16, radio(false, kGrey));

    png(QStringLiteral("pay/close.png"), 16, 16, cross(kGrey, 4, 1.6));
    png(QStringLiteral("pay/cn.png"), 16, 16, yuan);
    png(QStringLiteral("pay/film.png"), 32, 32, film);
    png(QStringLiteral("pay/open.png"), 16, 16, [](QPainter &p, const QSizeF &s) { chevron(p, s, 90, kDark); });
    // A red triangle in the top-left corner carries a white star near its corner.
    png(QStringLiteral("pay/preferred.png"), 32, 32, [](QPainter &p, const QSizeF &s) {
        p.setPen(Qt::NoPen);
        p.setBrush(kRed);
        QPainterPath ribbon;
        ribbon.moveTo(0, 0);
        ribbon.lineTo(s.width(), 0);
        ribbon.lineTo(0, s.height());
        ribbon.closeSubpath();
        p.drawPath(ribbon);
        star(p, QPointF(s.width() * 0.3, s.height() * 0.3), s.width() * 0.17, Qt::white);
    });
    // A triangle fills the bottom-right corner, with a white tick inside it.
    png(QStringLiteral("pay/select.png"), 20, 20, [](QPainter &p, const QSizeF &s) {
        p.setPen(Qt::NoPen);
        p.setBrush(kPrimary);
        QPainterPath corner;
        corner.moveTo(s.width(), 0);
        corner.lineTo(s.width(), s.height());
        corner.lineTo(0, s.height());
        corner.closeSubpath();
        p.drawPath(corner);
        tick(p, QRectF(s.width() * 0.52, s.height() * 0.58, s.width() * 0.36, s.height() * 0.28), Qt::white, 1.6);
    });
    png(QStringLiteral("pay/vip.png"), 48, 48, emblem(QStringLiteral("VIP"), QString(), kDeep));
    // The "12" variants add the months line under the plate; the others pass an empty string and
    // draw only the letters.
    png(QStringLiteral("pay/vip12.png"), 48, 48, emblem(QStringLiteral("VIP"), QStringLiteral("12"), kDeep));
    png(QStringLiteral("pay/svip.png"), 48, 48, emblem(QStringLiteral("SVIP"), QString(), kOrange));
    png(QStringLiteral("pay/svip12.png"), 48, 48, emblem(QStringLiteral("SVIP"), QStringLiteral("12"), kOrange));
    png(QStringLiteral("pay/ssvip.png"), 48, 48, emblem(QStringLiteral("SSVIP"), QString(), kPurple));
    png(QStringLiteral("pay/ssvip12.png"), 48, 48, emblem(QStringLiteral("SSVIP"), QStringLiteral("12"), kPurple));
    png(QStringLiteral("pay/xinren11.png"), 36, 16, badge(QStringLiteral("NEW"), kRed, kOrange));
    png(QStringLiteral("pay/xuan.png"), 16, 16, radio(true, kRed));

    // Returns 1 if any write or encode failed, after every picture has been attempted.
    return g_failures == 0 ? 0 : 1;
}
