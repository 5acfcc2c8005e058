/*
 * Checks small helpers for name matching, text trimming, rounding, list handling, sentence
 * cutting, paths and machine values. Fixed inputs are compared with written-out results, often
 * from a table whose loop prints the failing input. Results that depend on the machine are
 * compared with what the test itself reads from the environment, the current directory, /sys or
 * /proc. The tests share no changing state and can run in any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "TessarCore/FoundationExtensions.h"
#include "TessarCore/ProcessInfo.h"

using namespace tessar;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Matching, GlobMatchesWholeNamesAndStarCrossesSlashes) {
    const std::vector<std::string> names{"config.json",      "sub/a.json",     "README.md",
                                         "a/tokenizer.json", "tokenizer.json", ".hidden.json"};
    EXPECT_THAT(matching(names, "*.json"), ElementsAre("config.json", "sub/a.json", "a/tokenizer.json",
                                                       "tokenizer.json", ".hidden.json"));
    // The pattern has to match from the first character, so "a/tokenizer.json" is left out
    // although a star may cross a slash.
    EXPECT_THAT(matching(names, "tokenizer*"), ElementsAre("tokenizer.json"));
    EXPECT_THAT(matching(names, "README.MD"), IsEmpty());  // case-sensitive
    // The pattern that arrives is a\*b, where the backslash makes the star an ordinary character,
    // so "axb" does not match.
    EXPECT_THAT(matching({"a*b", "axb"}, "a\\*b"), ElementsAre("a*b"));
    EXPECT_THAT(matching({}, "*"), IsEmpty());
}

TEST(TrimmingFromEnd, RemovesUpToTheCountOfOneCharacter) {
    struct Case {
        std::string text, character;
        int upto;
        std::string expected;
    };
    // The count is an upper limit, so "abc   " with 2 keeps one space, while zero or a negative
    // count removes nothing. Characters are compared whole: in the last row a four-byte UTF-8
    // sequence is one character.
    const Case cases[] = {
        {"abc   ", " ", 2, "abc "},
        {"abc ", "x", 5, "abc "},
        {"xxx", "x", 10, ""},
        {"abc  ", " ", 0, "abc  "},
        {"abc  ", " ", -1, "abc  "},
        {"", " ", 3, ""},
        {"line\r\n", "\n", 1, "line\r\n"},               // "\r\n" is one character
        {"caf\u00e9\u00e9", "e\u0301", 1, "caf\u00e9"},  // canonically equal forms
        {"ab\u0301", "b", 1, "ab\u0301"},                // b with a mark is another character
        {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", "\xF0\x9F\x91\x8D", 1, "\xF0\x9F\x91\x8D"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trimmingFromEnd(c.text, c.character, c.upto), c.expected) << c.text << " / " << c.character;
}

TEST(Rounded, ThirtyTwoBitArithmetic) {
    // Scaled by 100 in 32-bit arithmetic the value is 234.5, a tie that goes up to 235.
    EXPECT_EQ(rounded(2.345f, 2), 2.35f);
    // Negative digits round to the left of the decimal point, here to whole hundreds.
    EXPECT_EQ(rounded(1234.5f, -2), 1200.0f);
    EXPECT_EQ(rounded(-2.5f, 0), -3.0f);  // halves away from zero
    // 0.125 is exact in binary, so 12.5 is a true tie: it must become 13, where rounding halves to
    // even would give 12.
    EXPECT_EQ(rounded(0.125f, 2), 0.13f);
}

TEST(Batched, SlicesInOrder) {
    EXPECT_EQ(batched(std::vector<int>{1, 2, 3, 4, 5}, 2),
              (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_THAT(batched(std::vector<int>{}, 3), IsEmpty());
    // A negative size yields no batches, while zero ends the program. EXPECT_DEATH runs its
    // statement in a child process, so the test itself goes on.
    EXPECT_THAT(batched(std::vector<int>{1, 2}, -1), IsEmpty());
    EXPECT_EQ(batched(std::vector<int>{1, 2}, 5), (std::vector<std::vector<int>>{{1, 2}}));
    EXPECT_DEATH(batched(std::vector<int>{1}, 0), "batch size");
}

TEST(OrderedSet, KeepsFirstOccurrences) {
    EXPECT_THAT(orderedSet(std::vector<int>{3, 1, 3, 2, 1}), ElementsAre(3, 1, 2));
    EXPECT_THAT(orderedSet(std::vector<std::string>{"b", "a", "b"}), ElementsAre("b", "a"));
}

namespace {

// Serves as the tokenizer, with one token for each word between whitespace. The ids are just
// positions: "Hi. and then," gives 0, 1, 2, which is three tokens.
std::vector<int> wordCount(const std::string& text) {
    std::istringstream in(text);
    std::vector<int> tokens;
    std::string word;
    while (in >> word) tokens.push_back(static_cast<int>(tokens.size()));
    return tokens;
}

}  // namespace

TEST(LastNaturalBoundary, PrefersCompleteSentencesThenClausesThenSpaces) {
    struct Case {
        std::string text;
        int minTokens;
        std::optional<std::string> expected;
    };
    // The minimum applies to the text up to the cut. "Hi. " has one token, too few for 3, but "Hi.
    // and then," has three, so the comma is taken. A sentence cut keeps its trailing space, a
    // clause or space cut does not. With nowhere to cut the result is nullopt, not an empty
    // string.
    const Case cases[] = {
        // The fragment without an ender is incomplete: the result ends with the second sentence.
        {"One. Two. Thr", 1, "One. Two. "},
        // A last sentence followed by a line break is complete.
        {"One. Two\n", 1, "One. Two\n"},
        // A complete last sentence, closers after the ender.
        {"He said \"go.\"", 1, "He said \"go.\""},
        // Too few tokens up to the sentence: fall back to a clause, then to a space.
        {"Hi. and then, more words", 3, "Hi. and then,"},
        {"alpha beta gamma", 2, "alpha beta"},
        {"one, two", 1, "one,"},
        {"a-b c", 1, "a-b"},  // "-" not followed by whitespace is no clause boundary
        // Nothing to cut at.
        {"unbroken", 1, std::nullopt},
        {"", 0, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lastNaturalBoundary(c.text, c.minTokens, wordCount), c.expected) << c.text;
}

TEST(ResolveAbsolutePath, TildeAndRelativePaths) {
    const char* home = std::getenv("HOME");
    // Building a std::string from a null pointer is undefined, so the test must stop here without
    // HOME.
    ASSERT_NE(home, nullptr);
    EXPECT_EQ(resolveAbsolutePath("~/models"), std::string(home) + "/models");
    EXPECT_EQ(resolveAbsolutePath("~"), std::string(home));
    EXPECT_EQ(resolveAbsolutePath("/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(resolveAbsolutePath("rel/x"), (std::filesystem::current_path() / "rel/x").string());
    // The home directory of root differs between machines, so the check is just that the path
    // starts with a slash.
    EXPECT_EQ(resolveAbsolutePath("~root/x").rfind("/", 0), 0u);
    // For an unknown user the tilde is an ordinary part of a relative file name.
    EXPECT_EQ(resolveAbsolutePath("~no_such_user_zz/x"),
              (std::filesystem::current_path() / "~no_such_user_zz/x").string());
}

TEST(ProcessInfo, MachineValues) {
    std::ifstream product("/sys/devices/virtual/dmi/id/product_name");
    std::string expected;
    // Where the file cannot be read, expected stays empty and the fallback "linux" is required
    // below.
    std::getline(product, expected);
    while (!expected.empty() && expected.back() == ' ') expected.pop_back();
    EXPECT_EQ(ProcessInfo::hwModel(), expected.empty() ? "linux" : expected);
    EXPECT_EQ(&ProcessInfo::hwModel(), &ProcessInfo::hwModel());  // read once

    std::ifstream ostype("/proc/sys/kernel/ostype");
    std::string os;
    std::getline(ostype, os);
    EXPECT_EQ(ProcessInfo::stringFromSysctl("kernel.ostype"), os);
    // Dots separate the parts of a name, as in kernel/ostype under /proc/sys. Empty parts and
    // slashes must give an empty string instead of a path leading elsewhere.
    for (const char* bad : {"no.such.value", "../etc/passwd", "kernel..ostype", "kernel/ostype", ""})
        EXPECT_EQ(ProcessInfo::stringFromSysctl(bad), "") << bad;
    // The values are text, and std::stoi throws if they do not begin with a number.
    EXPECT_GE(std::stoi(ProcessInfo::threads()), 1);
    EXPECT_GE(std::stoi(ProcessInfo::cores()), 1);
}
