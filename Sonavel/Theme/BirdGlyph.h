#pragma once

#include <QImage>
#include <QPainterPath>

class QPainter;
class QRectF;

namespace sonavel {

// The app's bird glyph, drawn as vector shapes each time an image is made, so it stays sharp at
// every size and scale. The shapes live in a 100 x 100 box with y growing upwards, anchored at the
// bottom-left corner of the rectangle they are drawn in and scaled by its width alone.
class BirdGlyph {
public:
    BirdGlyph() = delete;

    // The five shapes fitted to `rect` (in the painter's y-down coordinates).
    struct Shapes {
        QPainterPath body, beak, stripe, eye, belly;
    };
    static Shapes shapes(const QRectF& rect);

    // Draws the coloured glyph (`colored` true) or the template form: a solid bird with the stripe
    // and the eye punched out, for use as a mask.
    static void draw(QPainter& painter, const QRectF& rect, bool colored);

    // The coloured glyph, size x size logical pixels at the given device pixel ratio.
    static QImage color(double size, double devicePixelRatio = 1.0);
    // The 20 x 18 tray image: the template glyph in the 16 x 16 square at (1, 1) from the bottom
    // left, with the 6 x 6 recording dot at (14, 11.5) when `recording`. Black on transparent.
    static QImage templateImage(bool recording, double devicePixelRatio = 1.0);
    // A template image with its opaque parts in `ink`, as a panel shows it.
    static QImage tinted(const QImage& templateImage, const QColor& ink);
};

}  // namespace sonavel
