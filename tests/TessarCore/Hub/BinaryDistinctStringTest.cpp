/*
 * Checks a string type that compares, orders and hashes by exact UTF-16 code units, but counts,
 * slices and replaces by whole characters as a reader sees them. Replacement is the place where
 * canonically equivalent spellings match each other. Two spellings of the same accented letter are
 * shared by several tests to tell these rules apart. The last test covers merging a map with plain
 * text keys into one keyed by this type.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "TessarCore/External/Hub/BinaryDistinctString.h"

using tessar::BinaryDistinctCharacter;
using tessar::BinaryDistinctString;

namespace {
// One code unit here against two below, a letter and its combining mark, though each is a single
// character.
const BinaryDistinctString kComposed(u"\u00E9");
const BinaryDistinctString kDecomposed(u"e\u0301");
}  // namespace

TEST(BinaryDistinctString, CanonicallyEquivalentKeysStayDistinct) {
    EXPECT_NE(kComposed, kDecomposed);
    // With equality that normalised its operands, the second entry would be dropped as a duplicate
    // and the size would be 1.
    std::unordered_map<BinaryDistinctString, int> map{{kComposed, 1}, {kDecomposed, 2}};
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(kDecomposed), 2);
    // UTF-8 construction keeps the exact encoding too.
    EXPECT_EQ(BinaryDistinctString("\xC3\xA9"), kComposed);
    EXPECT_EQ(BinaryDistinctString("e\xCC\x81"), kDecomposed);
    // Converting back to UTF-8 must not compose the letter and its mark.
    EXPECT_EQ(kDecomposed.string(), "e\xCC\x81");
}

// By code point the first pair would sort the other way, since 0x1F600 is above 0xFFFD. By code
// unit 0xD83D is compared with 0xFFFD and is smaller.
TEST(BinaryDistinctString, OrdersByCodeUnit) {
    // U+1F600 starts with a high surrogate, smaller than U+FFFD.
    EXPECT_LT(BinaryDistinctString(u"\U0001F600"), BinaryDistinctString(u"\uFFFD"));
    EXPECT_LT(BinaryDistinctString("ab"), BinaryDistinctString("abc"));
    EXPECT_LT(BinaryDistinctString(""), BinaryDistinctString("a"));
    // The first differing unit decides, not the length.
    EXPECT_GT(BinaryDistinctString("b"), BinaryDistinctString("abc"));
    EXPECT_FALSE(BinaryDistinctString("a") < BinaryDistinctString("a"));
    EXPECT_LE(BinaryDistinctString("a"), BinaryDistinctString("a"));
    std::map<BinaryDistinctString, int> ordered{{"b", 1}, {"a", 2}, {"", 3}};
    EXPECT_EQ(ordered.begin()->first, BinaryDistinctString(""));
}

TEST(BinaryDistinctString, CountsAndIteratesCharacters) {
    const BinaryDistinctString text(u"e\u0301x");
    EXPECT_EQ(text.count(), 2);
    EXPECT_EQ(text.value().size(), 3u);
    const auto characters = text.characters();
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(characters.size(), 2u);
    EXPECT_EQ(characters[0].bytes(), std::u16string(u"e\u0301"));
    EXPECT_EQ(characters[1].bytes(), std::u16string(u"x"));
    EXPECT_EQ(BinaryDistinctString(characters), text);
    // A carriage return with its line feed is one character, so four code units count as three.
    EXPECT_EQ(BinaryDistinctString(u"a\r\nb").count(), 3);
    // The emoji and its skin tone modifier take four code units but form one character.
    EXPECT_EQ(BinaryDistinctString(u"\U0001F44D\U0001F3FD!").count(), 2);
    // The listed "bytes" are UTF-16 code units, which is why a value such as 0x301 can appear.
    EXPECT_EQ(characters[0].description(),
              "BinaryDistinctCharacter('e\xCC\x81', bytes: [\"0x65\", \"0x301\"])");
}

TEST(BinaryDistinctString, PrefixSuffixAndConcatenation) {
    const BinaryDistinctString text("hello");
    EXPECT_TRUE(text.hasPrefix(""));
    EXPECT_TRUE(text.hasPrefix("he"));
    // A prefix longer than the text is answered with false, and so is a longer suffix below.
    EXPECT_FALSE(text.hasPrefix("hello!"));
    EXPECT_TRUE(text.hasSuffix("llo"));
    EXPECT_FALSE(text.hasSuffix("hello hello"));
    EXPECT_EQ(text + BinaryDistinctString(" world"), BinaryDistinctString("hello world"));
    // The composed é is not a prefix of its decomposed form.
    EXPECT_FALSE(kDecomposed.hasPrefix(kComposed));
}

TEST(BinaryDistinctString, CaseAndReplacement) {
    EXPECT_EQ(BinaryDistinctString(u"\u00C0B").lowercased(), BinaryDistinctString(u"\u00E0b"));
    EXPECT_EQ(kDecomposed.lowercased(), kDecomposed);
    // Full mapping can grow the text: İ lowercases to i + combining dot.
    EXPECT_EQ(BinaryDistinctString(u"\u0130").lowercased(), BinaryDistinctString(u"i\u0307"));
    // Replacement matches canonically equivalent encodings, on whole characters only.
    EXPECT_EQ(BinaryDistinctString(u"caf\u00E9 cafe\u0301").replacingOccurrences(kComposed, "E"),
              BinaryDistinctString("cafE cafE"));
    // The e and its mark form one character, so a search for a bare e finds nothing and the text
    // stays as it was.
    EXPECT_EQ(BinaryDistinctString(u"e\u0301").replacingOccurrences("e", "x"), kDecomposed);
    EXPECT_EQ(BinaryDistinctString("a-b--c").replacingOccurrences("-", "+"), BinaryDistinctString("a+b++c"));
}

TEST(BinaryDistinctString, PositionsAndRanges) {
    const BinaryDistinctString text("abcdef");
    EXPECT_EQ(text.index(2, 3), 5);
    // The position just after the last character is valid, so 6 is accepted for six characters.
    EXPECT_EQ(text.index(6, 0), 6);
    // The limit is an upper bound on the result even when moving back: 5 - 2 = 3 lies above 2, so
    // there is no position. In the next case 1 + 1 = 2 just reaches the limit and is allowed.
    EXPECT_EQ(text.index(5, -2, 2), std::nullopt);
    EXPECT_EQ(text.index(1, 1, 2), 2);
    // The end position is exclusive, so 1 to 3 takes two characters.
    EXPECT_EQ(text.substring(1, 3), BinaryDistinctString("bc"));
    EXPECT_EQ(text.substring(6), BinaryDistinctString(""));
    EXPECT_EQ(text.substring(2, 2), BinaryDistinctString(""));
    // Positions count whole characters even outside ASCII.
    const BinaryDistinctString mixed(u"e\u0301\U0001F600z");
    // The text has three characters in five code units. Slicing by code unit would return the
    // combining mark here.
    EXPECT_EQ(mixed.substring(1, 2), BinaryDistinctString(u"\U0001F600"));
    EXPECT_EQ(mixed.substring(2), BinaryDistinctString("z"));
}

// GoogleTest runs suites whose names end in DeathTest before the others, because forking is more
// reliable before threads have started.
TEST(BinaryDistinctStringDeathTest, OutOfBoundsStopsTheProgram) {
    const BinaryDistinctString text("abc");
    // Without a limit argument an out-of-range move ends the program instead of giving nullopt.
    EXPECT_DEATH(text.index(0, -1), "Index out of bounds");
    EXPECT_DEATH(text.substring(0, 4), "Index out of bounds");
    // Position 3 would still be valid and give an empty text, so 4 is the first start that must
    // stop.
    EXPECT_DEATH(text.substring(4), "Index out of bounds");
}

TEST(BinaryDistinctString, MergeWithTextKeyedMap) {
    std::unordered_map<BinaryDistinctString, int> target{{"a", 1}, {"b", 2}};
    const std::unordered_map<std::string, int> other{{"b", 10}, {"c", 3}};
    // The function is called for keys present in both maps, with the target's value first: 2 * 100
    // + 10 = 210, where swapped arguments would give 1002.
    tessar::merge(target, other, [](int current, int incoming) { return current * 100 + incoming; });
    EXPECT_EQ(target.at("a"), 1);
    EXPECT_EQ(target.at("b"), 210);
    EXPECT_EQ(target.at("c"), 3);
    // merging returns a new map, here with "b" replaced by the incoming value and "c" added.
    const auto copy = tessar::merging(std::unordered_map<BinaryDistinctString, int>{{"b", 1}}, other,
                                      [](int, int incoming) { return incoming; });
    EXPECT_EQ(copy.at("b"), 10);
    EXPECT_EQ(copy.size(), 2u);
}
