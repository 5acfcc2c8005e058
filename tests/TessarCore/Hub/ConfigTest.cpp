/*
 * Pins down how a JSON-like value is built, read through typed accessors, compared, hashed,
 * printed and written back to JSON. There are several ways in, and they differ on purpose: reading
 * with configFromJSON or configFromJSONText turns booleans into integers and leaves pairs as
 * arrays, while configDecodedFromJSON keeps booleans and recognises tokens. A fast parser,
 * configFromJSONBytes, may decline a text by returning nothing, which leaves it to the general
 * route. The expected kind in a test therefore depends on the route taken as much as on the text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/TessarCoreError.h"
#include "tests/support/TestSupport.h"

using tessar::BinaryDistinctString;
using tessar::Config;
using tessar::configDecodedFromJSON;
using tessar::configFromJSONText;
using tessar::configToJSON;
using json = nlohmann::json;

TEST(Config, ParsedNumbersAndBooleans) {
    const Config c = configFromJSONText(
        R"({"t": true, "f": false, "two": 2.0, "kilo": 1e3, "half": 0.5, "tenth": 0.1, "neg": -7,
            "huge": 1000000000000000019884624838656, "big": 18446744073709551615})");
    // On this route true is stored as the integer 1, and boolean() turns it back into true.
    EXPECT_EQ(c["t"].kind(), Config::Kind::integer);
    EXPECT_EQ(c["t"].integer(), 1);
    EXPECT_EQ(c["t"].boolean(), true);
    EXPECT_EQ(c["f"].integer(), 0);
    EXPECT_EQ(c["f"].boolean(), false);
    // A number with a whole value becomes an integer even when written as a fraction or with an
    // exponent: 2.0 gives 2 and 1e3 gives 1000.
    EXPECT_EQ(c["two"].integer(), 2);
    EXPECT_EQ(c["kilo"].integer(), 1000);
    EXPECT_EQ(c["half"].floating(), 0.5f);
    EXPECT_EQ(c["tenth"].floating(), 0.1f);
    EXPECT_EQ(c["tenth"].integer(), std::nullopt);
    EXPECT_EQ(c["neg"].integer(), -7);
    // Whole numbers outside the signed 64-bit range never wrap into a wrong integer.
    EXPECT_EQ(c["huge"].integer(), std::nullopt);
    // This value is 2^64 - 1, above the signed maximum of 2^63 - 1. Wrapped, it would read as -1.
    EXPECT_EQ(c["big"].integer(), std::nullopt);
    EXPECT_EQ(c["huge"].kind(), Config::Kind::floating);
}

TEST(Config, DecodingKeepsBooleansAndMakesTokens) {
    const json file = json::parse(R"({"flag": true, "pair": [5, "a"], "reversed": ["a", 5], "n": null})");
    const Config decoded = configDecodedFromJSON(file);
    EXPECT_EQ(decoded["flag"].kind(), Config::Kind::boolean);
    // Decoding makes a token of a pair with the integer first. The same pair with the string first
    // stays an array.
    EXPECT_EQ(decoded["pair"].kind(), Config::Kind::token);
    EXPECT_EQ(decoded["pair"].token(), (Config::Token{5, "a"}));
    EXPECT_EQ(decoded["reversed"].kind(), Config::Kind::array);
    EXPECT_TRUE(decoded["n"].isNull());

    const Config parsed = tessar::configFromJSON(file);
    EXPECT_EQ(parsed["pair"].kind(), Config::Kind::array);
    // Reading a token out of an array expects the opposite order, string first, so "pair" gives
    // nothing and "reversed" gives {5, "a"}.
    EXPECT_EQ(parsed["pair"].token(), std::nullopt);
    EXPECT_EQ(parsed["reversed"].token(), (Config::Token{5, "a"}));

    // A token written and read again stays a token.
    const Config token(Config::Token{7, "x"});
    // Tokens are written with the number first, the order that decoding recognises, so the kind
    // survives the round trip.
    EXPECT_EQ(configToJSON(token), json::parse(R"([7, "x"])"));
    EXPECT_EQ(configDecodedFromJSON(configToJSON(token)).kind(), Config::Kind::token);
}

TEST(Config, TokenReadingRejectsOtherShapes) {
    // Each text breaks one condition: a negative number, a fraction, a number given as text, too
    // few elements, too many, and no string in front.
    for (const char* text :
         {R"(["a", -1])", R"(["a", 1.5])", R"(["a", "1"])", R"(["a"])", R"(["a", 1, 2])", R"([1, 1])"}) {
        EXPECT_EQ(configFromJSONText(text).token(), std::nullopt) << text;
    }
}

TEST(Config, LookupFindsSnakeCaseAndNeverFails) {
    const Config c = configFromJSONText(R"({"tokenizer_class": "X", "bosToken": "a", "bos_token": "b"})");
    // The key is looked up as given and then in snake_case, so tokenizerClass finds
    // tokenizer_class.
    EXPECT_EQ(c["tokenizerClass"].string(), "X");
    // With both spellings present, the exact one wins.
    EXPECT_EQ(c["bosToken"].string(), "a");
    // A failed lookup gives a null Config, and indexing that gives null again, so a chain needs no
    // checks in between.
    EXPECT_TRUE(c["missing"]["deeper"]["still"].isNull());
    EXPECT_TRUE(Config(Config::Array{Config(1)})["a"].isNull());
    EXPECT_EQ(Config(Config::Array{})["a"].member("x"), std::nullopt);
    // member() tells two cases apart: a dictionary without the key gives a null Config, while a
    // value that is not a dictionary gives nullopt.
    EXPECT_EQ(Config(Config::Dictionary{}).member("x"), Config());
    EXPECT_EQ(Config("text").member("x"), std::nullopt);
    // Typed reads do not convert between kinds.
    EXPECT_EQ(Config(2.5f).integer(), std::nullopt);
    EXPECT_EQ(Config(true).integer(), std::nullopt);
    EXPECT_EQ(Config(3).floating(), std::nullopt);
    EXPECT_EQ(Config(Config::Token{1, "x"}).string(), std::nullopt);
}

TEST(Config, UncamelCase) {
    // An underscore goes in before an uppercase letter that follows a character which is not
    // uppercase. Runs of capitals are therefore just lowercased, as in BOSToken, and a_B gets a
    // second underscore because "_" is not uppercase.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"tokenizerClass", u"tokenizer_class"},
        {u"addPrefixSpace", u"add_prefix_space"},
        {u"BOSToken", u"bostoken"},
        {u"x1Y", u"x1_y"},
        {u"a_B", u"a__b"},
        {u"", u""},
        {u"ID", u"id"},
        {u"\u00C0B", u"\u00E0b"},
        {u"a\u01C5b", u"a_\u01C6b"},  // titlecase counts as uppercase
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(Config::uncamelCase(BinaryDistinctString(in)), BinaryDistinctString(out))
            << BinaryDistinctString(in).string();
    }
}

TEST(Config, BooleanReading) {
    // Text is matched without regard to case but not trimmed, so " true" has no reading. Among
    // integers 1 is true and 2 is false, and a float gives no reading even at 1.0.
    const std::pair<Config, std::optional<bool>> cases[] = {
        {Config("true"), true},
        {Config("T"), true},
        {Config("1"), true},
        {Config("TRUE"), true},
        {Config("false"), false},
        {Config("F"), false},
        {Config("0"), false},
        {Config(" true"), std::nullopt},
        {Config("yes"), std::nullopt},
        {Config(1), true},
        {Config(0), false},
        {Config(2), false},
        {Config(true), true},
        {Config(1.0f), std::nullopt},
        {Config(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(value.boolean(), expected) << value.description();
}

TEST(Config, EqualityAcrossKinds) {
    EXPECT_EQ(Config(2), Config(2.0f));
    EXPECT_EQ(Config(2.0f), Config(2));
    // A boolean is compared through the other side's boolean reading, and 2 reads as false.
    EXPECT_EQ(Config(2), Config(false));
    EXPECT_EQ(Config(1), Config(true));
    EXPECT_EQ(Config("1"), Config(true));
    EXPECT_EQ(Config(true), Config("TRUE"));
    // Equality across kinds is not transitive: "1" equals true and true equals 1, yet "1" differs
    // from 1. Code that groups values of mixed kinds cannot rely on it.
    EXPECT_NE(Config("1"), Config(1));
    EXPECT_NE(Config(1.0f), Config(true));
    EXPECT_NE(Config(), Config(0));
    EXPECT_EQ(Config(), Config());
    const Config nan(std::numeric_limits<float>::quiet_NaN());
    EXPECT_NE(nan, nan);
    EXPECT_EQ(Config(0.0f), Config(-0.0f));
    // The two zeros differ in their sign bit but compare equal, so they must hash alike. A hash
    // over the raw bits would break lookups in unordered containers.
    EXPECT_EQ(Config(0.0f).hash(), Config(-0.0f).hash());
    EXPECT_NE(Config(BinaryDistinctString(u"\u00E9")), Config(BinaryDistinctString(u"e\u0301")));
}

TEST(Config, DictionariesIgnoreOrderAndLiteralsKeepTheLastKey) {
    const Config a = configFromJSONText(R"({"x": 1, "y": [1, "two", 3.5], "z": {"k": null}})");
    const Config b = configFromJSONText(R"({"z": {"k": null}, "y": [1, "two", 3.5], "x": 1})");
    EXPECT_EQ(a, b);
    // Equal dictionaries need equal hashes, so the order in which members were read must not
    // affect the hash.
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, configFromJSONText(R"({"x": 1})"));
    // Inserting the pairs one by one into a standard map would keep the first value, but a literal
    // has to keep the last.
    const Config literal{{"a", 1}, {"a", 2}};
    EXPECT_EQ(literal["a"].integer(), 2);
    EXPECT_EQ(literal.dictionary()->size(), 1u);
}

TEST(Config, GetAndDescription) {
    const Config list = Config::makeArray({Config("a"), Config(1), Config("b")});
    // get() collects the strings of an array and passes over the integer between them. A value
    // that is not an array gives nullopt.
    EXPECT_EQ(list.get(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Config(1).get(), std::nullopt);
    EXPECT_EQ(list.description(), "[[\"a\", 1, \"b\"]]");
    EXPECT_EQ(Config(-3).description(), "-3");
    // The text is the short form of the 32-bit value, not the digits of its widening to double,
    // which begin 0.10000000149.
    EXPECT_EQ(Config(0.1f).description(), "0.1");
    // The trailing ".0" keeps a whole float distinct from an integer in the output.
    EXPECT_EQ(Config(2.0f).description(), "2.0");
    EXPECT_EQ(Config(Config::Token{4, "x"}).description(), "(4, x)");
    EXPECT_EQ(Config().description(), "null");
    EXPECT_EQ((Config{{"k", "v"}}.description()), "{[k: \"v\"]}");
}

TEST(Config, EncodesToJSON) {
    const Config c = configFromJSONText(R"({"a": [1, 0.1, "é", null], "b": {"c": -2}})");
    const json out = configToJSON(c);
    // The stored 0.1 is a 32-bit float. Simply widened to double it would differ from the 0.1
    // parsed here, so the encoder has to go through the short decimal form.
    EXPECT_EQ(out, json::parse(R"({"a": [1, 0.1, "é", null], "b": {"c": -2}})"));
    EXPECT_EQ(configToJSON(Config(true)), json(true));
}

TEST(Config, EncodesFractionsUnderADecimalCommaLocale) {
    // Under this locale C functions such as snprintf and strtod use a decimal comma, so number
    // conversion that relied on them would write 0,1 or stop reading 0.1 at the point.
    sonavel::test::ProcessLocale locale("pt_BR.UTF-8");
    if (!locale.ok()) SONAVEL_SKIP_MISSING("localedef or the pt_BR locale sources (Debian's locales)");
    const Config c = configFromJSONText(R"({"a": [0.1, 2.5, -1e-05, 1e+30]})");
    EXPECT_EQ(configToJSON(c), json::parse(R"({"a": [0.1, 2.5, -1e-05, 1e+30]})"));
}

TEST(Config, DeepNestingIsAnErrorNotAStackOverflow) {
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The JSON library parses nested arrays without recursion, so this succeeds and the error
    // below has to come from the conversion to Config.
    const json parsed = json::parse(deep);
    EXPECT_THROW(tessar::configFromJSON(parsed), tessar::TessarCoreError);
    EXPECT_THROW(configDecodedFromJSON(parsed), tessar::TessarCoreError);
    const std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(configFromJSONText(fine).kind(), Config::Kind::array);
}

TEST(Config, TheFastParserGivesWhatTheGeneralRouteGives) {
    const char* const same[] = {
        R"({"a": 1, "b": -7, "c": 2.0, "d": 1e3, "e": 1.5, "f": true, "g": false, "h": null})",
        R"({"big": 9223372036854775807, "bigger": 18446744073709551615, "neg": -9223372036854775808})",
        R"({"k": 1, "k": 2})",  // a repeated key: the last wins on both routes
        R"({"\u00e9": "e\u0301", "Ġthe": [1, [2, {"x": "y"}]], "": ""})",
        R"([1, "two", 3.25])",
        R"("text")",
        R"({"n": 123456789012345678901234567890})",  // beyond 64 bits: a float on both routes, if taken
    };
    for (const char* text : same) {
        SCOPED_TRACE(text);
        const std::optional<Config> fast = tessar::configFromJSONBytes(text);
        if (!fast) {
            // Declining is accepted for one row, the number beyond 64 bits, which is recognised by
            // its digits. For the other rows it is a failure.
            EXPECT_NE(std::string(text).find("1234567890123"), std::string::npos) << "refused by the fast parser";
            continue;
        }
        // Written text is compared because Config equality crosses kinds: 1 equals true and 2
        // equals 2.0, so a wrong kind could go unnoticed.
        EXPECT_EQ(configToJSON(*fast).dump(), configToJSON(configFromJSONText(text)).dump());
    }
    // Left to the general route, which accepts or refuses them as it always did.
    for (const char* text : {"\xEF\xBB\xBF{\"a\": 1}", "{\"a\": 1", ""}) {
        // An empty result means the text was not taken, not that it is invalid: the first one is a
        // complete object behind a byte order mark.
        EXPECT_FALSE(tessar::configFromJSONBytes(text)) << text;
    }
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // Nesting that is too deep throws here as well, instead of being handed on with an empty
    // result.
    EXPECT_THROW(tessar::configFromJSONBytes(deep), tessar::TessarCoreError);
}
