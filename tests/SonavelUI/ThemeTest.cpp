#include <gtest/gtest.h>

#include <QApplication>
#include <QVBoxLayout>
#include <QWidget>
#include <ctime>
#include <string>

#include "Sonavel/Theme/Theme.h"
#include "UITest.h"

namespace sonavel {
namespace {

// A wall-clock time in the test zone (America/Sao_Paulo, UTC-3 all year since 2019).
Date local(int y, int mo, int d, int h = 12, int mi = 0) {
    return dateFromEpochSeconds(epochSeconds(test::utcDate(y, mo, d, h, mi)) + 3 * 3600);
}

TEST(ThemeSpeakerColor, HashesNamesByScalarsAfterDroppingParenthesesAndCase) {
    struct Case {
        const char* name;
        std::size_t index;
    } cases[] = {
        {"abc", 3},                // h = 193485963
        {"", 5},                   // h = 5381
        {"ABC", 3},                // case folded
        {"abc (Acme)", 3},         // parenthesised part and the space before it removed
        {"abc(x) (y)", 3},         // each complete group removed
        {"\xC3\xA9", 2},           // composed é: one scalar, 233
        {"e\xCC\x81", 1},          // decomposed é: e then U+0301
        {"\xC3\x89", 2},           // É lower-cases to the composed é
        {"abc (", (5381u * 33u * 33u * 33u * 33u * 33u + 97u * 33u * 33u * 33u * 33u + 98u * 33u * 33u * 33u +
                   99u * 33u * 33u + 32u * 33u + 40u) % 6},  // no closing parenthesis: hashed whole
    };
    for (const Case& c : cases) EXPECT_EQ(Theme::speakerIndex(c.name), c.index) << c.name;
    // A trailing space is not trimmed: it takes part in the hash.
    EXPECT_EQ(Theme::speakerIndex("abc "), (193485963u * 33u + 32u) % 6);
    EXPECT_EQ(Theme::color("Ana Souza"), Theme::color("ANA SOUZA (Acme)"));
}

TEST(ThemeColors, ResolveByTheAppearanceOfTheWindowTheyAreDrawnIn) {
    test::ensureApplication();
    EXPECT_EQ(Theme::paper.resolve(Appearance::light), QColor(0xFB, 0xF8, 0xF1));
    EXPECT_EQ(Theme::paper.resolve(Appearance::dark), QColor(0x17, 0x16, 0x13));
    EXPECT_EQ(Theme::red.resolve(Appearance::dark), Theme::red.resolve(Appearance::light));
    EXPECT_NEAR(Theme::line.opacity(0.6).resolve(Appearance::light).alphaF(), 0.6, 0.01);

    QWidget lightWindow, darkWindow;
    auto* inDark = new QWidget(&darkWindow);
    Theme::setAppearance(Appearance::light);
    Theme::setWindowAppearance(&darkWindow, Appearance::dark);
    EXPECT_EQ(Theme::ink.in(inDark), QColor(0xF2, 0xEE, 0xE4));
    EXPECT_EQ(Theme::ink.in(&lightWindow), QColor(0x1B, 0x1A, 0x17));
    // The app-wide switch recolours windows without an appearance of their own only.
    Theme::setAppearance(Appearance::dark);
    EXPECT_EQ(Theme::ink.in(&lightWindow), QColor(0xF2, 0xEE, 0xE4));
    Theme::setWindowAppearance(&darkWindow, Appearance::light);
    EXPECT_EQ(Theme::ink.in(inDark), QColor(0x1B, 0x1A, 0x17));
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), QColor(0x17, 0x16, 0x13));
    Theme::setAppearance(Appearance::light);
}

TEST(ThemeDates, DayTitlesFollowTheLocalCalendar) {
    const Date wednesday = local(2026, 3, 4, 10, 0);
    struct Case {
        Date date, now;
        const char* title;
    } cases[] = {
        {local(2026, 3, 4, 0, 0), wednesday, "Hoje"},
        {local(2026, 3, 4, 23, 59), wednesday, "Hoje"},
        {local(2026, 3, 4, 22, 0), wednesday, "Hoje"},  // already the 5th in UTC
        {local(2026, 3, 3, 23, 0), wednesday, "Ontem"},
        {local(2026, 3, 5, 9, 0), wednesday, "Quinta-feira, 5 de março"},
        {local(2026, 3, 2, 9, 0), wednesday, "Segunda-feira, 2 de março"},
        {local(2025, 12, 31, 20, 0), local(2026, 1, 1, 8, 0), "Ontem"},
        {local(2025, 12, 30, 20, 0), local(2026, 1, 1, 8, 0), "30 de dezembro de 2025"},
        {local(2027, 1, 1, 9, 0), local(2026, 12, 31, 8, 0), "1 de janeiro de 2027"},
    };
    for (const Case& c : cases) EXPECT_EQ(dayTitle(c.date, c.now), c.title);
}

TEST(ThemeDates, HeaderLineHasWeekdayDateAndTimeButNoYear) {
    EXPECT_EQ(headerLine(local(2026, 3, 4, 14, 5)), "Quarta-feira, 4 de março · 14:05");
    EXPECT_EQ(headerLine(local(2020, 12, 6, 9, 30)), "Domingo, 6 de dezembro · 09:30");
}

}  // namespace
}  // namespace sonavel
