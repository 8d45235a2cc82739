#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QString>

// A few letters and digits drawn as strokes, so that the pictures never
// depend on which fonts the build machine has. Glyphs live in a box one
// unit high; text() lays them out from `origin` (top left) at `height`.
namespace StrokeFont {

// The path of `text` (characters the font lacks are skipped, with their
// space kept); stroke it with a round pen of about height / 7.
QPainterPath text(const QString &text, const QPointF &origin, qreal height);
// The width `text` takes at `height`.
qreal width(const QString &text, qreal height);

} // namespace StrokeFont
