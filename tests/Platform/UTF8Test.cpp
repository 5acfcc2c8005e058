/*
 * Checks UTF-8 validation, repair, decoding, conversion from UTF-16 and Windows-1252, and prefix
 * lengths. One shared table gives each input with its expected repair under two rules, and the
 * first test runs every row through the validator, both repairs, the UTF-16 round trip and a
 * scalar-by-scalar walk. The last two must agree with the maximal-subpart column, so a change to
 * that rule has to reach all three paths. The remaining tests use inputs of their own.
 */
#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "Platform/Foundation/UTF8.h"

namespace utf8 = platform::utf8;
using utf8::Replacement;

namespace {

// A macro and not a constant, so that it joins neighbouring literals at compile time: "a" FFFD "b"
// is a single string.
#define FFFD "\xEF\xBF\xBD"

// For valid input both repairs equal the bytes themselves. The two differ only where a sequence
// starts well and is then cut short.
struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string eachByte;        // repaired one U+FFFD a bad byte
    std::string maximalSubpart;  // repaired one U+FFFD a maximal subpart
};

const std::vector<Case>& cases() {
    // E2 82 before "x" is a good start of a three-byte sequence, so it gives two U+FFFD by bytes
    // but one as a subpart. ED A0 80 gives three either way, because A0 may not follow ED and so
    // no longer subpart forms. Literals are split after some escapes, since "\x80b" would read the
    // b as a hex digit.
    static const std::vector<Case> table = {
        {"empty", "", true, "", ""},
        {"ascii", "abc", true, "abc", "abc"},
        {"two, three and four bytes", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8E\x99", true,
         "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8E\x99", "\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8E\x99"},
        {"largest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80" "b", false, "a" FFFD "b", "a" FFFD "b"},
        {"invalid lead bytes", "\xC0\xC1\xF5\xFF", false, FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},
        {"overlong two bytes", "\xC0\xAF", false, FFFD FFFD, FFFD FFFD},
        {"overlong three bytes", "\xE0\x80\xAF", false, FFFD FFFD FFFD, FFFD FFFD FFFD},
        {"surrogate", "\xED\xA0\x80", false, FFFD FFFD FFFD, FFFD FFFD FFFD},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD, FFFD FFFD FFFD FFFD},
        {"three bytes cut after two", "\xE2\x82" "x", false, FFFD FFFD "x", FFFD "x"},
        {"four bytes cut after three at the end", "a\xF0\x9F\x8E", false, "a" FFFD FFFD FFFD, "a" FFFD},
        {"two bytes cut at the end", "\xC3", false, FFFD, FFFD},
        {"cut sequence before a good one", "\xE2\x82\xC3\xA7", false, FFFD FFFD "\xC3\xA7", FFFD "\xC3\xA7"},
    };
    return table;
}

TEST(UTF8, ChecksAndRepairsByEachRule) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::isValid(c.bytes), c.valid);
        EXPECT_EQ(utf8::repaired(c.bytes, Replacement::eachByte), c.eachByte);
        EXPECT_EQ(utf8::repaired(c.bytes, Replacement::maximalSubpart), c.maximalSubpart);
        EXPECT_TRUE(utf8::isValid(utf8::repaired(c.bytes, Replacement::eachByte)));

        // The maximal-subpart rule is ICU's: a round trip through UTF-16 gives the same text.
        EXPECT_EQ(utf8::fromUTF16(utf8::toUTF16(c.bytes)), c.maximalSubpart);

        // Walking scalar by scalar reads the repaired text.
        std::string walked;
        // The loop has no increment: next moves i itself, and must pass at least one byte even on
        // bad input or the walk would never end.
        for (std::size_t i = 0; i < c.bytes.size();) utf8::append(walked, utf8::next(c.bytes, i));
        EXPECT_EQ(walked, c.maximalSubpart);
    }
}

TEST(UTF8, DecodesScalarsAndRefusesAnythingIllFormed) {
    char32_t scalar = 0;
    EXPECT_EQ(utf8::decode("\xF0\x9F\x8E\x99", 0, scalar), 4u);
    EXPECT_EQ(scalar, U'\U0001F399');
    // The result is the number of bytes read from the given offset, here 2 for the character after
    // the "x".
    EXPECT_EQ(utf8::decode("x\xC3\xA7", 1, scalar), 2u);
    EXPECT_EQ(scalar, U'ç');
    // Zero means no scalar could be read, whether the sequence is cut short or starts with a
    // continuation byte.
    EXPECT_EQ(utf8::decode("\xE2\x82", 0, scalar), 0u);
    EXPECT_EQ(utf8::decode("\x80", 0, scalar), 0u);

    // Covers each encoded length from one to four bytes, with both ends of the range. U+FFFD is
    // also what next gives for bad input, so the offset check is what shows that the real
    // character was read whole.
    for (char32_t c : {U'\0', U'a', U'\u00E7', U'\u20AC', U'\uFFFD', U'\U0001F399', U'\U0010FFFF'}) {
        std::string encoded;
        utf8::append(encoded, c);
        std::size_t offset = 0;
        EXPECT_EQ(utf8::next(encoded, offset), c);
        EXPECT_EQ(offset, encoded.size());
    }

    // An unpaired surrogate on the way back from UTF-16 becomes U+FFFD.
    EXPECT_EQ(utf8::fromUTF16(std::u16string(1, char16_t(0xD800)) + u"a"), FFFD "a");
}

// Against Python's cp1252 codec (errors="replace") over every byte from 0x80 up.
TEST(UTF8, ReadsWindows1252AsItsCodePageDoes) {
    std::string high;
    // The counter is an int because a char could not reach 0x100 to end the loop.
    for (int b = 0x80; b < 0x100; ++b) high.push_back(static_cast<char>(b));
    const std::string expected =
        "\xE2\x82\xAC\xEF\xBF\xBD\xE2\x80\x9A\xC6\x92\xE2\x80\x9E\xE2\x80\xA6\xE2\x80\xA0\xE2\x80\xA1\xCB\x86\xE2\x80\xB0"
        "\xC5\xA0\xE2\x80\xB9\xC5\x92\xEF\xBF\xBD\xC5\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2"
        "\x80\x9D\xE2\x80\xA2\xE2\x80\x93\xE2\x80\x94\xCB\x9C\xE2\x84\xA2\xC5\xA1\xE2\x80\xBA\xC5\x93\xEF\xBF\xBD\xC5\xBE"
        "\xC5\xB8\xC2\xA0\xC2\xA1\xC2\xA2\xC2\xA3\xC2\xA4\xC2\xA5\xC2\xA6\xC2\xA7\xC2\xA8\xC2\xA9\xC2\xAA\xC2\xAB\xC2\xAC"
        "\xC2\xAD\xC2\xAE\xC2\xAF\xC2\xB0\xC2\xB1\xC2\xB2\xC2\xB3\xC2\xB4\xC2\xB5\xC2\xB6\xC2\xB7\xC2\xB8\xC2\xB9\xC2\xBA"
        "\xC2\xBB\xC2\xBC\xC2\xBD\xC2\xBE\xC2\xBF\xC3\x80\xC3\x81\xC3\x82\xC3\x83\xC3\x84\xC3\x85\xC3\x86\xC3\x87\xC3\x88"
        "\xC3\x89\xC3\x8A\xC3\x8B\xC3\x8C\xC3\x8D\xC3\x8E\xC3\x8F\xC3\x90\xC3\x91\xC3\x92\xC3\x93\xC3\x94\xC3\x95\xC3\x96"
        "\xC3\x97\xC3\x98\xC3\x99\xC3\x9A\xC3\x9B\xC3\x9C\xC3\x9D\xC3\x9E\xC3\x9F\xC3\xA0\xC3\xA1\xC3\xA2\xC3\xA3\xC3\xA4"
        "\xC3\xA5\xC3\xA6\xC3\xA7\xC3\xA8\xC3\xA9\xC3\xAA\xC3\xAB\xC3\xAC\xC3\xAD\xC3\xAE\xC3\xAF\xC3\xB0\xC3\xB1\xC3\xB2"
        "\xC3\xB3\xC3\xB4\xC3\xB5\xC3\xB6\xC3\xB7\xC3\xB8\xC3\xB9\xC3\xBA\xC3\xBB\xC3\xBC\xC3\xBD\xC3\xBE\xC3\xBF";
    // Bytes the code page leaves undefined, such as 0x81, become U+FFFD.
    EXPECT_EQ(platform::utf8::fromWindows1252(high), expected);
    // The lengths are given because a plain literal would stop at the first NUL. Each counts the
    // written NUL and the literal's own terminator; 16 grows to 19 as the E7 takes two bytes and
    // the 96 three.
    EXPECT_EQ(platform::utf8::fromWindows1252(std::string("Or\xE7" "amento \x96 ok\0", 16)), std::string("Or\xC3\xA7" "amento \xE2\x80\x93 ok\0", 19));
}

TEST(UTF8, PrefixesEndOnACharacterBoundary) {
    const std::string text = "a\xC3\xA7\xE2\x82\xAC\xF0\x9F\x8E\x99z";  // a ç € 🎙 z
    // Pairs of a character count and the bytes it spans: three characters take 1 + 2 + 3 = 6
    // bytes. A count past the end gives the whole length, 11.
    const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 0}, {1, 1}, {2, 3}, {3, 6},
                                                                          {4, 10}, {5, 11}, {6, 11}, {100, 11}};
    for (auto [count, bytes] : expected) EXPECT_EQ(utf8::prefixLength(text, count), bytes) << count;
}

}  // namespace
