#include <gtest/gtest.h>

#include <QPainter>

#include "Sonavel/Theme/BirdGlyph.h"
#include "UITest.h"

namespace sonavel {
namespace {

// A point of the glyph's box (y up) in a template image drawn at 10 pixels per point.
QPoint templatePixel(double bx, double by) {
    const double x = 1 + bx * 0.16, y = 1 + by * 0.16;  // the 16-point square at (1, 1)
    return {int(x * 10), int((18 - y) * 10)};
}

TEST(BirdGlyphTemplate, PunchesOutStripeAndEyeAndKeepsTheBellySolid) {
    test::ensureApplication();
    const QImage image = BirdGlyph::templateImage(false, 10);
    ASSERT_EQ(image.size(), QSize(200, 180));
    struct Case {
        const char* where;
        double x, y;
        bool opaque;
    } cases[] = {
        {"eye", 59.5, 46.5, false},
        {"stripe inside the body", 44.5, 62, false},
        {"belly", 44, 20, true},
        {"body between stripe and belly", 30, 45, true},
        {"beak", 95, 45, true},
        {"outside", 5, 95, false},
    };
    for (const Case& c : cases) {
        const int alpha = image.pixelColor(templatePixel(c.x, c.y)).alpha();
        if (c.opaque) EXPECT_EQ(alpha, 255) << c.where;
        else EXPECT_EQ(alpha, 0) << c.where;
    }
    // Opaque parts are black, as a mask.
    EXPECT_EQ(image.pixelColor(templatePixel(44, 20)).rgb(), QColor(Qt::black).rgb());
}

TEST(BirdGlyphTemplate, RecordingAddsOnlyTheDotAtTheTopRight) {
    test::ensureApplication();
    const QImage idle = BirdGlyph::templateImage(false, 10);
    const QImage recording = BirdGlyph::templateImage(true, 10);
    // The dot: x 14..20, y 11.5..17.5 from the bottom, i.e. 0.5..6.5 from the top.
    const QRect dot(140, 5, 60, 60);
    int changedInside = 0;
    for (int y = 0; y < idle.height(); ++y)
        for (int x = 0; x < idle.width(); ++x) {
            if (idle.pixel(x, y) == recording.pixel(x, y)) continue;
            ASSERT_TRUE(dot.adjusted(-1, -1, 1, 1).contains(x, y)) << x << "," << y;
            ++changedInside;
        }
    EXPECT_GT(changedInside, 2000);  // about pi * 30^2
    EXPECT_EQ(recording.pixelColor(170, 35).alpha(), 255);
    // The dot lies clear of the bird: the idle image is empty there.
    EXPECT_EQ(idle.pixelColor(170, 35).alpha(), 0);
}

TEST(BirdGlyphColored, ClipsStripeAndBellyToTheBodyAndKeepsProportionsInWideRects) {
    test::ensureApplication();
    // A 200 x 100 rectangle at the bottom of a 200 x 300 image: scale 2, anchored bottom-left.
    QImage image(200, 300, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        BirdGlyph::draw(painter, QRectF(0, 200, 200, 100), true);
    }
    auto at = [&](double bx, double by) { return image.pixelColor(int(bx * 2), int(300 - by * 2)); };
    const QColor body = QColor::fromRgbF(0.106f, 0.102f, 0.09f), stripe = QColor::fromRgbF(1.0f, 0.99f, 0.96f),
                 belly = QColor::fromRgbF(0.961f, 0.749f, 0.122f);
    auto near = [](const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) <= 6 &&
               a.alpha() == 255;
    };
    EXPECT_TRUE(near(at(43, 80), body)) << "the body overflows the rectangle at the top";
    EXPECT_TRUE(near(at(59.5, 46.5), stripe)) << "eye";
    EXPECT_TRUE(near(at(44.5, 62), stripe)) << "stripe";
    EXPECT_TRUE(near(at(44, 20), belly)) << "belly";
    EXPECT_TRUE(near(at(95, 45), body)) << "beak tip, outside the disc";
    EXPECT_EQ(at(7, 46).alpha(), 0) << "stripe clipped to the disc";
    EXPECT_EQ(at(16, 12).alpha(), 0) << "belly clipped to the disc";
}

TEST(BirdGlyphColored, ImageHasTheRequestedSizeAndScale) {
    test::ensureApplication();
    const QImage image = BirdGlyph::color(26, 2);
    EXPECT_EQ(image.size(), QSize(52, 52));
    EXPECT_EQ(image.devicePixelRatio(), 2);
    const QImage tinted = BirdGlyph::tinted(BirdGlyph::templateImage(true), QColor(255, 255, 255));
    EXPECT_EQ(tinted.pixelColor(17, 3), QColor(255, 255, 255));
}

}  // namespace
}  // namespace sonavel
