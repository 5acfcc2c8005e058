#include <cmath>
#include <ctime>
#include <limits>
#include <stdlib.h>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "Platform/Foundation/UTF8.h"
#include "Sonavel/Support/Clock.h"
#include "Sonavel/Support/Date.h"
#include "Sonavel/Support/TextUtil.h"
#include "Sonavel/Support/UUID.h"
#include "tests/support/Bidi.h"

namespace sonavel {
namespace {

TEST(Clock, FormatsWholeSecondsWithoutWrappingHours) {
    const std::pair<double, const char*> cases[] = {
        {0, "00:00:00"},       {59.9, "00:00:59"},    {3600, "01:00:00"},
        {3725.5, "01:02:05"},  {-5, "00:00:00"},      {90000, "25:00:00"},
        {360000, "100:00:00"}, {std::nan(""), "00:00:00"}, {-std::numeric_limits<double>::infinity(), "00:00:00"},
    };
    for (auto [seconds, text] : cases) EXPECT_EQ(clock(seconds), text) << seconds;
    EXPECT_FALSE(clock(std::numeric_limits<double>::infinity()).empty());
}

TEST(Date, ISO8601WritesUTCWholeSecondsAndReadsOnlyThatForm) {
    Date d = *parseISO8601("2025-03-01T14:05:09Z");
    EXPECT_EQ(epochSeconds(d), 1740837909);
    EXPECT_EQ(iso8601String(d + std::chrono::milliseconds(999)), "2025-03-01T14:05:09Z");
    EXPECT_EQ(iso8601String(dateFromEpochSeconds(-0.5)), "1969-12-31T23:59:59Z");
    EXPECT_EQ(parseISO8601("2025-03-01T11:05:09-03:00"), d);
    for (const char* bad : {"2025-03-01 14:05:09Z", "2025-03-01T14:05:09", "2025-03-01T14:05:09.1Z",
                            "2025-13-01T14:05:09Z", "2024-02-30T00:00:00Z", "2025-03-01T24:00:00Z", "", "x"})
        EXPECT_FALSE(parseISO8601(bad)) << bad;
    EXPECT_TRUE(parseISO8601("2024-02-29T23:59:59Z"));

    // Every four-digit year reads as seconds; a Date holds 1678 to 2261, and beyond that the
    // text is refused rather than wrapped around to another year.
    struct Range {
        const char* text;
        long long seconds;
        bool fitsADate;
    };
    const Range range[] = {{"9999-12-31T23:59:59Z", 253402300799LL, false},
                           {"0000-01-01T00:00:00Z", -62167219200LL, false},
                           {"1600-01-01T00:00:00Z", -11676096000LL, false},
                           {"2262-01-01T00:00:00Z", 9214646400LL, true},
                           {"2263-01-01T00:00:00Z", 9246182400LL, false},
                           {"1678-01-01T00:00:00+01:00", -9214563600LL, true}};
    for (const auto& r : range) {
        SCOPED_TRACE(r.text);
        auto seconds = parseISO8601Seconds(r.text);
        ASSERT_TRUE(seconds);
        EXPECT_EQ(seconds->time_since_epoch().count(), r.seconds);
        auto date = parseISO8601(r.text);
        EXPECT_EQ(date.has_value(), r.fitsADate);
        if (date) {
            EXPECT_EQ(std::llround(epochSeconds(*date)), r.seconds);
        }
    }
    setenv("TZ", "America/Sao_Paulo", 1);
    tzset();
    EXPECT_EQ(localISO8601String(d), "2025-03-01T11:05:09-03:00");
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(localISO8601String(d), "2025-03-01T14:05:09Z");
    unsetenv("TZ");
    tzset();
}

// A pulled meeting's times may lie centuries apart, farther than the clock's own move holds: a
// move of centuries is made whole, and one past the first or last time a Date holds stops there
// instead of wrapping around to another century.
TEST(Date, MovesOfCenturiesStayWhole) {
    using std::chrono::seconds;
    const Date d = *parseISO8601("2025-03-01T14:05:09Z");
    const Date from = *parseISO8601("1700-01-01T00:00:00Z"), to = *parseISO8601("2200-01-01T00:00:00Z");

    struct Case {
        Date date;
        double seconds;
        Date moved;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {d, 1.5, d + std::chrono::milliseconds(1500)},
        {d, -86'400, d - seconds(86'400)},
        {d, std::nan(""), d},
        {from, 15'778'454'400.0, to},
        {to, -15'778'454'400.0, from},
        {d, 1e300, Date::max()},
        {d, -1e300, Date::min()},
        {d, inf, Date::max()},
        {d, -inf, Date::min()},
        {Date::min() + seconds(1), -7 * 86'400.0, Date::min()},
        {Date::max() - seconds(1), 10, Date::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(iso8601String(c.date) + " + " + std::to_string(c.seconds));
        EXPECT_EQ(addSeconds(c.date, c.seconds), c.moved);
    }
}

TEST(UUIDText, ParsesEitherCaseAndWritesUpperCase) {
    auto u = UUID::fromString("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(UUID::fromString(u->uuidString()), u);
    for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bxd9cb-469f-a165-70867728950e",
                            "0f8fad5b-d9cb-469f-a165-70867728950g"})
        EXPECT_FALSE(UUID::fromString(bad)) << bad;
    UUID a, b;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.uuidString()[14], '4');
}

TEST(TextUtil, TrimsUnicodeWhiteSpaceAndKeepsInnerText) {
    EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n reunião \r\n"), "reunião");
    EXPECT_EQ(trimWhitespaceAndNewlines("\xC2\xA0\xE3\x80\x80" "a b" "\xE2\x80\xA8"), "a b");
    EXPECT_EQ(trimWhitespaceAndNewlines("   "), "");
    EXPECT_EQ(trimWhitespaceAndNewlines("ção"), "ção");
    EXPECT_EQ(platform::utf8::repaired("a\xFF" "b", platform::utf8::Replacement::eachByte), "a\xEF\xBF\xBD" "b");
}

// An invite's title or a name set inside one of the app's sentences (a notice, an alert) never
// turns the app's words around or moves them, whatever direction controls or right-to-left letters
// it holds; a plain title is left as it is.
TEST(TextUtil, AnIsolatedTextNeverTurnsTheSentenceAroundIt) {
    const std::string words = ": não detectei ninguém falando.";
    const std::vector<std::string> titles = {
        "\u202EReunião semanal",                  // right-to-left override, never popped
        "Sync \u202Bde \u202Dtime",               // an embedding and an override left open
        "\u2069\u202Eabc",                        // a stray pop first, to close the isolate early
        "\u2067abc \u2066def",                    // isolates it opens and never closes
        "\u05E9\u05DC\u05D5\u05DD 10:00",        // Hebrew, then a number
        "\u0627\u062C\u062A\u0645\u0627\u0639 \u0661\u0662",  // Arabic with Arabic digits
        "\u202E",
        "\xFF\u202Eab",                           // ill-formed bytes beside it
        // A line break ends every isolate and embedding: what follows it was set apart no more.
        "Pauta\n\u202Eabc",
        "\u202Eabc\r\n\u202Edef",
        "a\u2029\u2067b",
        "\u05E9\u05DC\u05D5\u05DD\n\u202B",
        "\u202E\n\u202E",
    };
    for (const auto& title : titles) {
        EXPECT_FALSE(test::readsLeftToRight(title + words, words)) << ::testing::PrintToString(title);
        EXPECT_TRUE(test::readsLeftToRight(isolated(title) + words, words)) << ::testing::PrintToString(title);
        // Set at the start of a sentence: the sentence still reads left to right from its first word.
        EXPECT_TRUE(test::readsLeftToRight(isolated(title) + " (10:00) terminou", " (10:00) terminou"))
            << ::testing::PrintToString(title);
    }
    // The title's own text is all there, between the isolate and its pop.
    EXPECT_EQ(isolated("\u05E9\u05DC\u05D5\u05DD"), "\u2068\u05E9\u05DC\u05D5\u05DD\u2069");
    EXPECT_EQ(isolated("\u2067abc"), "\u2068\u2067abc\u2069\u2069");
    EXPECT_EQ(isolated("a\u2069b"), "\u2068ab\u2069");
    EXPECT_EQ(isolated("\u202Ea\r\nb\n"), "\u2068\u202Ea\u2069\r\n\u2068b\u2069\n");
    for (const std::string plain : {"", "Reunião semanal", "1:1 com Ana (10:00) — pauta #3", "Café ☕"})
        EXPECT_EQ(isolated(plain), plain);
}

// Thousands of combining marks piled on one letter (a pulled meeting's title, a segment's words)
// took the window seconds to lay out and drew over the lines above: a view shows the first 30 of
// each run, and says the text was shown in part. Real writing, marks and all, is shown as it is.
TEST(TextUtil, APileOfMarksOnOneLetterIsShownThinnedAndRealWritingAsItIs) {
    auto repeated = [](const std::string& piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    const std::string acute = "\u0301", thirty = repeated(acute, 30);
    struct Case {
        const char* what;
        std::string text;
        std::size_t most;
        std::string part, end;  // shownPart's and shownEnd's
    };
    const std::string piled = "R" + repeated(acute, 10'000) + "euni\u00E3o";
    const Case cases[] = {
        {"a pile, the rest of the title after it", piled, 1000, "R" + thirty + "euni\u00E3o", "\u2026" + thirty + "euni\u00E3o"},
        {"a pile past the characters shown", piled, 10, "R" + repeated(acute, 9) + "\u2026",
         "\u2026" + repeated(acute, 4) + "euni\u00E3o"},
        {"two piles, each thinned", "a" + repeated(acute, 40) + "b" + repeated("\u0308", 31), 1000,
         "a" + thirty + "b" + repeated("\u0308", 30), "a" + thirty + "b" + repeated("\u0308", 30)},
        {"enclosing and spacing marks", "x" + repeated("\u20DD\u0903", 100), 1000, "x" + repeated("\u20DD\u0903", 15),
         "x" + repeated("\u20DD\u0903", 15)},
        {"thirty marks, no more", "a" + thirty + "b", 1000, "a" + thirty + "b", "a" + thirty + "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool cut = false;
        EXPECT_EQ(shownPart(c.text, c.most, &cut), c.part);
        EXPECT_EQ(cut, c.part != c.text);
        EXPECT_EQ(shownEnd(c.text, c.most, &cut), c.end);
        EXPECT_EQ(cut, c.end != c.text);
    }
    const std::string writing[] = {
        "Tie\u0302\u0301ng Vie\u0323\u0302t",                               // Vietnamese, marks apart
        "\u05D1\u05BC\u05B0\u05E8\u05B5\u05D0\u05E9\u05B4\u05C1\u05D9\u05EA",  // Hebrew with its points
        "\u0915\u094D\u0937\u093F \u0BA4\u0BAE\u0BBF\u0BB4\u0BCD",          // Devanagari, Tamil
        "\U0001F469\u200D\U0001F469\u200D\U0001F467 \u2764\uFE0F",           // joined and varied emoji
        "\xFF\xFE Reuni\u00E3o",                                            // ill-formed bytes kept
    };
    for (const std::string& text : writing) {
        bool cut = true;
        EXPECT_EQ(shownPart(text, 1000, &cut), text);
        EXPECT_FALSE(cut);
        EXPECT_EQ(shownEnd(text, 1000, &cut), text);
        EXPECT_FALSE(cut);
    }
}

TEST(TextUtil, ControlCharactersBecomeOneSpaceAndABlockKeepsItsLines) {
    struct Case {
        const char* text;
        const char* line;
        const char* block;
    };
    const Case cases[] = {
        {"", "", ""},
        {"\x1b[31m", "[31m", "[31m"},
        {"a\x1b\x1b\x07 b", "a b", "a b"},
        {"a\r\nb\n\n\tc\x1b", "a b c", "a\nb\n\n\tc"},
        {"\n\x1b[2Klinha", "[2Klinha", "\n[2Klinha"},
        {"x\xC2\x9B" "1m\x7Fy", "x 1m y", "x 1m y"},
        {"ç\xE2\x80\xA8" "é 🎉", "ç é 🎉", "ç é 🎉"},
        {"a\xFF\xC3", "a\xEF\xBF\xBD\xEF\xBF\xBD", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp", "\xC2\xA0nbsp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(withoutControlCharacters(c.text), c.line) << c.line;
        EXPECT_EQ(withoutControlCharacters(c.text, true), c.block) << c.block;
    }
}

// Names lose their asides ("Ana (Acme)", "[a definir]") as the patterns "\([^)]*\)",
// "\s*\([^)]*\)" and "\([^)]*\)|\[[^\]]*\]" took them out: every text of up to four of
// these pieces comes out the same.
TEST(TextUtil, AsidesGoAsThePatternsTookThemOut) {
    const auto byPattern = [](const std::string& text, const char* pattern) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);  // the matcher reads it in place
        icu::RegexMatcher matcher(icu::UnicodeString::fromUTF8(pattern), input, 0, status);
        std::string out;
        matcher.replaceAll(icu::UnicodeString(), status).toUTF8String(out);
        EXPECT_TRUE(U_SUCCESS(status));
        return out;
    };
    struct Way {
        const char* pairs;
        bool blanksBefore;
        const char* pattern;
    };
    const Way ways[] = {{"()", false, "\\([^)]*\\)"},
                        {"()", true, "\\s*\\([^)]*\\)"},
                        {"()[]", false, "\\([^)]*\\)|\\[[^\\]]*\\]"}};
    const std::vector<std::string> pieces = {"(", ")", "[", "]", " ", "\t", "\n", "\v", "\xC2\xA0", "\xC2\x85",
                                             "\xE2\x80\xA8", "a", "\xC3\xA9", "\xFF"};
    std::vector<std::string> texts = {""};
    for (std::size_t from = 0, length = 0; length < 4; ++length) {
        const std::size_t to = texts.size();
        for (std::size_t i = from; i < to; ++i)
            for (const auto& piece : pieces) texts.push_back(texts[i] + piece);
        from = to;
    }
    int differing = 0;
    for (const auto& text : texts) {
        for (const Way& way : ways) {
            const std::string expected = byPattern(text, way.pattern);
            const std::string got = withoutAsides(text, way.pairs, way.blanksBefore);
            if (got != expected && ++differing <= 10)
                ADD_FAILURE() << way.pattern << " on " << ::testing::PrintToString(text) << ": "
                              << ::testing::PrintToString(got) << " instead of " << ::testing::PrintToString(expected);
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(withoutAsides("Ana Souza (PM) e [Bia]", "()[]", false), "Ana Souza  e ");
    EXPECT_EQ(withoutAsides("João (Jota) Silva (TI)", "()", true), "João Silva");
}

}  // namespace
}  // namespace sonavel
