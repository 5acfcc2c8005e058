/*
 * Builds the bird from five paths and paints them either in fixed colours or as a black mask with
 * holes. Both image makers create a transparent image, set its device pixel ratio and hand a
 * painter to draw(), which gets its paths from shapes(). A mask can then be passed to tinted() to
 * be recoloured. Nothing is cached, so each call computes the paths again.
 */
#include "Sonavel/Theme/BirdGlyph.h"

#include <QColor>
#include <QPainter>
#include <QRectF>
#include <cmath>

namespace sonavel {

namespace {

// Maps the glyph box (y up) onto the rectangle (y down), anchored at its bottom-left corner.
struct Mapper {
    double left, bottom, scale;
    QPointF operator()(double x, double y) const { return {left + x * scale, bottom - y * scale}; }
    QRectF box(double x, double y, double w, double h) const {
        // With y growing upwards the top edge is y + h, and that corner becomes the top-left one
        // QRectF expects.
        const QPointF topLeft = (*this)(x, y + h);
        return {topLeft, QSizeF(w * scale, h * scale)};
    }
};

const QColor bodyColor = QColor::fromRgbF(0.106f, 0.102f, 0.09f);
const QColor stripeColor = QColor::fromRgbF(1.0f, 0.99f, 0.96f);
const QColor bellyColor = QColor::fromRgbF(0.961f, 0.749f, 0.122f);

}  // namespace

BirdGlyph::Shapes BirdGlyph::shapes(const QRectF& rect) {
    // For the rectangle (1, 1, 16, 16) the scale is 0.16 and the bottom 17, so the body's box
    // starts at x = 1 + 8 * 0.16 = 2.28 and y = 17 - 84 * 0.16 = 3.56, with sides of 11.2.
    const Mapper m{rect.left(), rect.top() + rect.height(), rect.width() / 100.0};
    Shapes s;
    s.body.addEllipse(m.box(8, 14, 70, 70));

    s.beak.moveTo(m(66, 55));
    s.beak.cubicTo(m(80, 57), m(94, 51), m(98, 45));
    s.beak.cubicTo(m(92, 40), m(78, 38), m(66, 38));
    s.beak.closeSubpath();

    s.stripe.moveTo(m(6, 52));
    s.stripe.cubicTo(m(30, 72), m(60, 70), m(80, 64));
    s.stripe.lineTo(m(80, 55));
    s.stripe.cubicTo(m(60, 60), m(30, 60), m(6, 40));
    s.stripe.closeSubpath();

    s.eye.addEllipse(m.box(55, 42, 9, 9));

    s.belly.moveTo(m(14, 30));
    s.belly.cubicTo(m(34, 40), m(58, 42), m(74, 34));
    s.belly.lineTo(m(74, 10));
    s.belly.lineTo(m(14, 10));
    s.belly.closeSubpath();
    return s;
}

void BirdGlyph::draw(QPainter& painter, const QRectF& rect, bool colored) {
    const Shapes s = shapes(rect);
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (colored) {
        painter.setBrush(bodyColor);
        painter.drawPath(s.body);
        painter.drawPath(s.beak);
        painter.save();
        // The stripe starts at x = 6 and the belly reaches down to y = 10, both outside the disc,
        // which begins at 8 and 14; the clip trims them to its edge.
        painter.setClipPath(s.body, Qt::IntersectClip);
        painter.setBrush(stripeColor);
        painter.drawPath(s.stripe);
        painter.setBrush(bellyColor);
        painter.drawPath(s.belly);
        painter.restore();
        painter.setBrush(stripeColor);
        painter.drawPath(s.eye);
    } else {
        QPainterPath solid = s.body;
        solid.addPath(s.beak);
        // The beak starts at x = 66 while the disc reaches 78, and under the default odd-even rule
        // that overlap would be a hole.
        solid.setFillRule(Qt::WindingFill);
        painter.setBrush(Qt::black);
        painter.drawPath(solid);
        // Clearing punches the stripe (inside the body's disc) and the eye out of the solid bird.
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
        painter.save();
        painter.setClipPath(s.body, Qt::IntersectClip);
        painter.drawPath(s.stripe);
        painter.restore();
        painter.drawPath(s.eye);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    painter.restore();
}

QImage BirdGlyph::color(double size, double devicePixelRatio) {
    // Rounds up so that a fractional size is not cut off: 10 at ratio 1.25 gives 12.5, hence 13
    // pixels. The minimum of 1 keeps the image valid for a size of zero.
    const int side = std::max(1, int(std::ceil(size * devicePixelRatio)));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that drawing coordinates are logical pixels.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    draw(painter, QRectF(0, 0, size, size), true);
    return image;
}

QImage BirdGlyph::templateImage(bool recording, double devicePixelRatio) {
    constexpr double width = 20, height = 18;
    QImage image(int(std::ceil(width * devicePixelRatio)), int(std::ceil(height * devicePixelRatio)),
                 QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // The image's y grows upwards: (1, 1, 16, 16) from the bottom left is (1, 1) from the top too.
    draw(painter, QRectF(1, height - 1 - 16, 16, 16), false);
    if (recording) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::black);
        // From the top, the dot starts at 18 - 11.5 - 6 = 0.5 and ends at 6.5; its right side
        // meets the image's edge at 20.
        painter.drawEllipse(QRectF(14, height - 11.5 - 6, 6, 6));
    }
    return image;
}

QImage BirdGlyph::tinted(const QImage& templateImage, const QColor& ink) {
    QImage out = templateImage.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&out);
    // SourceIn multiplies the ink by the alpha already there, so soft edges stay soft and the
    // punched holes stay empty.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(out.rect(), ink);
    return out;
}

}  // namespace sonavel
