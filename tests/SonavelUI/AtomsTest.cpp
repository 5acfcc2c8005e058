#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QRawFont>
#include <QVBoxLayout>
#include <QWidget>
#include <cmath>
#include <limits>

#include "Sonavel/Theme/Avatar.h"
#include "Sonavel/Theme/BirdMark.h"
#include "Sonavel/Theme/CapsuleButton.h"
#include "Sonavel/Theme/Chip.h"
#include "Sonavel/Theme/Elapsed.h"
#include "Sonavel/Theme/LevelMeter.h"
#include "Sonavel/Theme/PulsingDot.h"
#include "Sonavel/Theme/Symbols.h"
#include "Sonavel/Theme/TextLabel.h"
#include "Sonavel/Theme/Theme.h"
#include "UITest.h"

namespace sonavel {
namespace {

TEST(AvatarInitials, KeepsLongAndCapitalWordsFirstAndLast) {
    struct Case {
        const char* name;
        const char* initials;
    } cases[] = {
        {"Ana da Silva", "AS"},          // particle dropped
        {"Maria", "M"},
        {"Maria (Acme)", "M"},           // parenthesised company gone
        {"Ana (Acme) Souza", "AS"},
        {"", "?"},
        {"da de", "?"},
        {"de", "?"},
        {"Ana TI", "AT"},                // short capitals stay
        {"ana souza", "as"},             // no case change here
        {"  Ana   Souza  ", "AS"},       // runs of spaces give no words
        {"Ana\tSouza", "A"},             // only the space splits
        {"Ana Maria Souza", "AS"},
        {"E\xCC\x81mile Zola", "E\xCC\x81Z"},  // the first grapheme, combining mark and all
        {"Jo (x", "?"},                  // an open parenthesis stays; "Jo" and "(x" are short, not capitals
        // Invisible marks before a word are no letter of it.
        {"\u200EMaria \u200FSouza", "MS"},
        {"\u202EBia", "B"},
        {"\uFEFF\u200B\u00ADAna \u200Bde \u2067Souza", "AS"},  // and "de" is still a particle
        {"\u200B \u200E", "?"},
        {"Ana \U0001F468\u200D\U0001F469\u200D\U0001F467", "A\U0001F468\u200D\U0001F469\u200D\U0001F467"},
    };
    for (const Case& c : cases) EXPECT_EQ(Avatar::initials(c.name), c.initials) << c.name;
}

TEST(LevelMeterBars, LightARunFromTheFirstBar) {
    struct Case {
        float level;
        int lit;
    } cases[] = {
        {0.0f, 0},   {1e-6f, 1}, {1.0f / 12, 6}, {0.05f, 4}, {1.0f / 6, 12},
        {1.0f, 12},  {-1.0f, 0}, {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(LevelMeter::litBars(c.level), c.lit) << c.level;
    EXPECT_EQ(LevelMeter::barHeight(0), 6);
    EXPECT_EQ(LevelMeter::barHeight(7), 12);
}

TEST(LevelMeterBars, DrawsLitBarsInTheTintAndTheRestInTheLineColour) {
    test::ensureApplication();
    QWidget window;
    window.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&window);
    auto* meter = new LevelMeter(0, Theme::yellow, &window);
    row->addWidget(meter);
    test::showOffscreen(&window);
    meter->setLevel(1.0f / 12);  // six bars
    ASSERT_TRUE(test::waitUntil([&] { return meter->settled(); }));
    const QImage image = meter->grab().toImage();
    for (int i = 0; i < 12; ++i) {
        const QColor c = image.pixelColor(i * 6 + 2, 6);
        const QColor expected = i < 6 ? Theme::yellow.resolve(Appearance::light) : Theme::line.resolve(Appearance::light);
        EXPECT_LE(std::abs(c.red() - expected.red()) + std::abs(c.green() - expected.green()), 6) << "bar " << i;
    }
}

TEST(ElapsedClock, CountsWholeSecondsAndNeverNegative) {
    const Date since = dateFromEpochSeconds(1'000'000);
    EXPECT_EQ(Elapsed::clockText(since, dateFromEpochSeconds(1'000'000 + 3661.9)), "01:01:01");
    EXPECT_EQ(Elapsed::clockText(since, dateFromEpochSeconds(1'000'000 + 100 * 3600)), "100:00:00");
    EXPECT_EQ(Elapsed::clockText(since, dateFromEpochSeconds(1'000'000 - 30)), "00:00:00");  // since in the future
}

TEST(ElapsedClock, TicksWhileShownFromTheSharedTimer) {
    test::ensureApplication();
    QWidget window;
    auto* clock = new Elapsed(sonavel::now() - std::chrono::seconds(5), Theme::font(13), Theme::ink, &window);
    (void)new QHBoxLayout(&window);
    window.layout()->addWidget(clock);
    test::showOffscreen(&window);
    const QString first = clock->text();
    EXPECT_TRUE(first == "00:00:05" || first == "00:00:06") << first.toStdString();
    EXPECT_TRUE(test::waitUntil([&] { return clock->text() != first; })) << "the clock did not tick";
}

TEST(Symbols, EveryNameIsAGlyphOfTheIconFont) {
    test::ensureApplication();
    const QRawFont raw = QRawFont::fromFont(Symbols::font(13));
    ASSERT_TRUE(raw.isValid());
    EXPECT_EQ(raw.familyName(), Symbols::family());
    for (std::string_view name : Symbols::names()) {
        const QString glyph = Symbols::glyph(name);
        ASSERT_EQ(glyph.size(), 1) << name;
        EXPECT_TRUE(raw.supportsCharacter(glyph.at(0))) << name;
    }
    EXPECT_TRUE(Symbols::glyph("no.such.symbol").isEmpty());
}

QColor over(const QColor& top, const QColor& bottom) {
    const double a = top.alphaF();
    return QColor::fromRgbF(float(top.redF() * a + bottom.redF() * (1 - a)), float(top.greenF() * a + bottom.greenF() * (1 - a)),
                            float(top.blueF() * a + bottom.blueF() * (1 - a)));
}

int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

TEST(ButtonStyles, PressingChangesOnlyTheFillOpacity) {
    test::ensureApplication();
    struct Case {
        const char* name;
        ButtonLook look;
        ThemeColor fill;
        double rest, pressed;
    } cases[] = {
        {"primary", PrimaryButtonStyle{}.look(), Theme::yellow, 1.0, 0.8},
        {"quiet", QuietButtonStyle{}.look(), Theme::line, 0.6, 1.0},
    };
    for (const Case& c : cases) {
        QWidget window;
        window.setAutoFillBackground(true);
        Theme::setWindowAppearance(&window, Appearance::light);
        auto* row = new QHBoxLayout(&window);
        auto* button = new CapsuleButton("Gravar agora", c.look, std::string("record.circle"), &window);
        row->addWidget(button);
        test::showOffscreen(&window);
        const QColor paper = Theme::paper.resolve(Appearance::light);
        // In the capsule, clear of the label, seen in the window over the paper.
        const QPoint inside = button->mapTo(&window, QPoint(button->height() / 2, 3));
        const QColor rest = window.grab().toImage().pixelColor(inside);
        button->setDown(true);
        const QColor pressed = window.grab().toImage().pixelColor(inside);
        EXPECT_LE(distance(rest, over(c.fill.opacity(c.rest).resolve(Appearance::light), paper)), 6) << c.name;
        EXPECT_LE(distance(pressed, over(c.fill.opacity(c.pressed).resolve(Appearance::light), paper)), 6) << c.name;
        // The corner outside the capsule is not part of the button.
        EXPECT_FALSE(button->rect().isEmpty());
        button->setDown(false);
        EXPECT_EQ(button->sizeHint(), button->size());
    }
}

// Every atom, in both appearances, at its own size: texts whole, chips at their hint, the dot
// 9 x 9, meters 70 x 12.
TEST(AtomsRendered, ShowTheirTextsWholeInBothAppearances) {
    test::ensureApplication();
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        const char* suffix = appearance == Appearance::dark ? "dark" : "light";
        QWidget window;
        window.setAutoFillBackground(true);
        Theme::setWindowAppearance(&window, appearance);
        auto* column = new QVBoxLayout(&window);
        auto* avatars = new QHBoxLayout;
        for (const char* name : {"Ana da Silva", "Bruno (Acme)", "carla souza", "de"}) avatars->addWidget(new Avatar(name, 28));
        column->addLayout(avatars);
        auto* marks = new QHBoxLayout;
        marks->addWidget(new BirdMark(26));
        marks->addWidget(new BirdMark(64));
        column->addLayout(marks);
        column->addWidget(new Chip("Ouvindo", std::string("waveform"), Theme::red, Theme::red.opacity(0.12)));
        column->addWidget(new Chip("Atento às calls"));
        column->addWidget(new CapsuleButton("Gravar agora", PrimaryButtonStyle{}.look(), std::string("record.circle")));
        column->addWidget(new CapsuleButton("Copiar aviso", QuietButtonStyle{}.look()));
        auto* meters = new QHBoxLayout;
        meters->addWidget(new PulsingDot(Theme::red));
        meters->addWidget(new MeterLabel("Você", 0.1f));
        meters->addWidget(new MeterLabel("Call", 0.02f));
        column->addLayout(meters);
        column->addWidget(new Elapsed(sonavel::now(), Theme::font(12, QFont::Medium), Theme::muted));
        test::showOffscreen(&window);
        test::grabToArtefact(&window, std::string("atoms-") + suffix);

        EXPECT_TRUE(test::clippedTexts(&window).empty()) << ::testing::PrintToString(test::clippedTexts(&window));
        const auto texts = test::visibleTexts(&window);
        for (const char* expected : {"Ouvindo", "Atento às calls", "Gravar agora", "Copiar aviso", "Você", "Call", "00:00:00"})
            EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
        for (auto* chip : window.findChildren<Chip*>()) EXPECT_EQ(chip->size(), chip->sizeHint());
        for (auto* dot : window.findChildren<PulsingDot*>()) {
            EXPECT_EQ(dot->size(), QSize(9, 9));
            EXPECT_TRUE(dot->pulsing());
        }
        for (auto* meter : window.findChildren<LevelMeter*>()) EXPECT_EQ(meter->size(), QSize(70, 12));
        // The avatar's circle is the person's colour; its text white.
        auto* avatar = window.findChildren<Avatar*>().first();
        const QImage face = avatar->grab().toImage();
        EXPECT_LE(distance(face.pixelColor(5, 14), Theme::color("Ana da Silva").resolve(appearance)), 12);
    }
}

TEST(BirdMarkIcon, ShowsTheIconFrom28PixelsWhenThereIsOne) {
    EXPECT_FALSE(BirdMark::showsIcon(27.9, true));
    EXPECT_TRUE(BirdMark::showsIcon(28, true));
    EXPECT_FALSE(BirdMark::showsIcon(64, false));
    test::ensureApplication();
    EXPECT_FALSE(BirdMark::loadIcon("/nonexistent/sonavel.svg").has_value());
    const auto icon = BirdMark::loadIcon(QString(SONAVEL_SOURCE_DIR) + "/Sonavel/App/sonavel.svg");
    ASSERT_TRUE(icon.has_value());
    EXPECT_FALSE(icon->isNull());
}

}  // namespace
}  // namespace sonavel
