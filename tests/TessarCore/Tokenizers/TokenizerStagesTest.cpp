/*
 * Tests the tokenizer's text stages one at a time: normalizers, pre-tokenizers, post-processors
 * and decoders, plus the byte alphabet and the splitting helpers they relate to. A stage is
 * described by a small JSON text, which is parsed into a config and given to the matching factory;
 * the resulting object is then called on an input and its output compared exactly. The table tests
 * build a fresh stage for each row, so rows do not affect one another. The error tests run only
 * the factory and compare the full exception text, so rewording a message in the library breaks
 * them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "TessarCore/External/Tokenizers/Decoder.h"
#include "TessarCore/External/Tokenizers/Normalizer.h"
#include "TessarCore/External/Tokenizers/PostProcessor.h"
#include "TessarCore/External/Tokenizers/PreTokenizer.h"
#include "TessarCore/External/Tokenizers/StringSplitting.h"
#include "TessarCore/TessarCoreError.h"

using tessar::Config;
using tessar::configFromJSONText;
using Strings = std::vector<std::string>;

namespace {

// A null stage is recorded as a failure but does not stop the test: the helper returns a value,
// and gtest's fatal ASSERT macros work only in functions returning void. The empty string returned
// instead avoids calling through null and lets the remaining rows run.
std::string normalizeWith(const char* json, const std::string& text) {
    auto normalizer = tessar::NormalizerFactory::fromConfig(configFromJSONText(json));
    EXPECT_NE(normalizer, nullptr) << json;
    return normalizer ? (*normalizer)(text) : std::string();
}

// The section flag reaches the stage through the options argument. In the table below it decides
// the outcome of the Metaspace rows with the "first" scheme.
Strings preTokenizeWith(const char* json, const std::string& text, bool firstSection = false) {
    auto preTokenizer = tessar::PreTokenizerFactory::fromConfig(configFromJSONText(json));
    EXPECT_NE(preTokenizer, nullptr) << json;
    tessar::PreTokenizerOptions options;
    options.firstSection = firstSection;
    return preTokenizer ? (*preTokenizer)(text, options) : Strings();
}

// Builds the decoder without a set of added tokens. The ByteLevel check that needs one calls the
// factory directly, at the end of the decoder table test.
Strings decodeWith(const char* json, const Strings& tokens) {
    auto decoder = tessar::DecoderFactory::fromConfig(configFromJSONText(json));
    EXPECT_NE(decoder, nullptr) << json;
    return decoder ? (*decoder)(tokens) : Strings();
}

// The configuration error a stage raises, or "" when it builds.
template <typename Build>
std::string configurationError(Build build) {
    // Only the library's own error type is turned into text. An exception of another type leaves
    // this helper and fails the running test.
    try {
        build();
    } catch (const tessar::TessarCoreError& error) {
        // The message is copied into the returned string here, so it does not depend on the
        // exception object, which is gone after the handler.
        return error.what();
    }
    return "";
}

}  // namespace

// Each row pins one rule of a normalizer type. Prepend acts even on empty text and doubles a mark
// that is already there. With both String and Regex in a pattern, String wins: "ab" gives "Xb",
// not "aX". An empty pattern changes nothing. In a Regex replacement, $1 inserts the captured
// group, so "1x2x" becomes "1-2-".
TEST(Normalizers, Table) {
    struct Case {
        const char* config;
        std::string input;
        std::string expected;
    };
    // Bert puts a space on both sides of each Chinese character, hence two between neighbours, and
    // drops accents by default when lowercasing; a null strip_accents with lowercase off keeps
    // them. Precompiled drops the control character, turns the tab into a space, and keeps one
    // wide tilde between pieces but none at the ends. In the Sequence row, order matters: "a b"
    // becomes "▁a b", then "▁a▁b", and the entry without a type adds no stage.
    const Case cases[] = {
        {R"({"type": "Prepend", "prepend": "▁"})", "Hey", "▁Hey"},
        {R"({"type": "Prepend", "prepend": "▁"})", "", "▁"},
        {R"({"type": "Prepend", "prepend": "▁"})", "▁a", "▁▁a"},
        {R"({"type": "Replace", "pattern": {"String": " "}, "content": "▁"})", "a b c", "a▁b▁c"},
        {R"({"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": " "})", "a   b  c d", "a b c d"},
        {R"({"type": "Replace", "pattern": {"Regex": "(\\d)x"}, "content": "$1-"})", "1x2x", "1-2-"},
        {R"({"type": "Replace", "pattern": {"String": "a", "Regex": "b"}, "content": "X"})", "ab", "Xb"},
        {R"({"type": "Replace", "pattern": {}, "content": "X"})", "ab", "ab"},
        {R"({"type": "Lowercase"})", "ÀÉ İstanbul", "àé i̇stanbul"},
        {R"({"type": "NFD"})", "\u00E9", "e\u0301"},
        {R"({"type": "NFC"})", "e\u0301", "\u00E9"},
        {R"({"type": "NFKC"})", "\uFB01", "fi"},
        {R"({"type": "NFKD"})", "\u00E9\uFB01", "e\u0301fi"},
        {R"({"type": "StripAccents"})", "e\u0301", "\u00E9"},
        {R"({"type": "BertNormalizer"})", "H\u00E9llo\tWorld", "hello world"},
        {R"({"type": "Bert"})", "a\u0007b\u200Bc\u000Bd", "abcd"},
        {R"({"type": "Bert"})", "中文", " 中  文 "},
        {R"({"type": "Bert"})", "a\r\nb", "a b"},
        {R"({"type": "Bert", "lowercase": false, "strip_accents": null})", "H\u00E9llo World",
         "H\u00E9llo World"},
        {R"({"type": "Bert", "lowercase": false, "strip_accents": true})", "H\u00E9llo", "Hello"},
        {R"({"type": "Precompiled", "precompiled_charsmap": "ignored"})", "a\u200Bb", "a b"},
        {R"({"type": "Precompiled"})", "\uFB01", "fi"},
        {R"({"type": "Precompiled"})", "a～～b", "a～b"},
        {R"({"type": "Precompiled"})", "～a～", "a"},
        {R"({"type": "Precompiled"})", "x\u0001y\tz", "xy z"},
        {R"({"type": "Strip"})", "  a b \n", "a b"},
        {R"({"type": "Strip", "strip_right": false})", "  a b \n", "a b \n"},
        {R"({"type": "Sequence", "normalizers": [{"type": "Prepend", "prepend": "▁"},
            {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}, {"no": "type"}]})",
         "a b", "▁a▁b"},
    };
    // The config is printed on failure because it is the only thing that identifies the row.
    for (const Case& c : cases) EXPECT_EQ(normalizeWith(c.config, c.input), c.expected) << c.config;
    // A missing or non-string type yields null without an exception. An unknown type name throws
    // instead, and so does an empty one, as the error table below shows.
    EXPECT_EQ(tessar::NormalizerFactory::fromConfig(Config()), nullptr);
    EXPECT_EQ(tessar::NormalizerFactory::fromConfig(configFromJSONText(R"({"type": 3})")), nullptr);
}

TEST(Normalizers, ConfigurationErrors) {
    // A broken expression is reported when the stage is built, not when it first runs. An error
    // inside a Sequence surfaces with the inner stage's own message, without mention of the
    // Sequence.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": "Unknown"})", "Unsupported Normalizer type: Unknown"},
        {R"({"type": ""})", "Unsupported Normalizer type: "},
        {R"({"type": "Sequence"})", "No normalizers in Sequence"},
        {R"({"type": "Replace", "pattern": {"Regex": "(unclosed"}, "content": ""})",
         "Cannot build regexp from (unclosed"},
        {R"({"type": "Sequence", "normalizers": [{"type": "Nope"}]})", "Unsupported Normalizer type: Nope"},
    };
    // The lambda captures names from a structured binding, which standard C++ allows from C++20
    // on.
    for (const auto& [config, message] : cases) {
        EXPECT_EQ(
            configurationError([&] { tessar::NormalizerFactory::fromConfig(configFromJSONText(config)); }),
            message);
    }
}

// ByteLevel rows show where steps happen. With add_prefix_space, "it's" is first split into "it"
// and "'s", and then each piece gets its own prefix, giving "Ġit" and "Ġ's". Of two spaces before
// a word, the last stays with the word: "a  b" gives "a", "Ġ", "Ġb". Letters outside ASCII become
// one visible character per UTF-8 byte, so "ç" turns into "Ã§". Empty text gives no pieces with
// the regex on, but one piece with it off.
TEST(PreTokenizers, Table) {
    struct Case {
        const char* config;
        std::string input;
        Strings expected;
        // Rows that leave this out are run as a section that is not the first, which is why the
        // "first" scheme gives "Hey" in one row and "▁Hey" in the next.
        bool firstSection = false;
    };
    // Metaspace does not double a mark that is already there, unlike the Prepend normalizer. Split
    // keeps its delimiters as pieces unless told otherwise; invert drops them for a String
    // pattern, while for a Regex pattern both the matches and the text between them remain. In the
    // Sequence, the second stage works on each piece of the first: "a b|c" becomes "a b", "|",
    // "c", and then "a b" becomes "a", "Ġb".
    const Case cases[] = {
        {R"({"type": "BertPreTokenizer"})", "Hello, world!", {"Hello", ",", "world", "!"}},
        {R"({"type": "BertPreTokenizer"})", "", {}},
        {R"({"type": "Punctuation"})", "Hello, world!", {"Hello", ",", " world", "!"}},
        {R"({"type": "Whitespace"})", "a  b\tc", {"a", "b", "c"}},
        {R"({"type": "WhitespaceSplit"})", "a  b\tc", {"a", "b", "c"}},
        {R"({"type": "Digits"})", "abc123", {"abc", "123"}},
        {R"({"type": "Digits", "individual_digits": true})", "abc123", {"abc", "1", "2", "3"}},
        {R"({"type": "ByteLevel"})", "Hello world", {"Hello", "Ġworld"}},
        {R"({"type": "ByteLevel"})", "", {}},
        {R"({"type": "ByteLevel", "use_regex": false})", "", {""}},
        {R"({"type": "ByteLevel", "use_regex": false, "add_prefix_space": true})", "", {"Ġ"}},
        {R"({"type": "ByteLevel", "add_prefix_space": true})", "it's", {"Ġit", "Ġ's"}},
        {R"({"type": "ByteLevel"})", "a  b\n", {"a", "Ġ", "Ġb", "Ċ"}},
        {R"({"type": "ByteLevel"})", "ção", {"Ã§Ã£o"}},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})",
         "Hey friend",
         {"▁Hey", "▁friend"}},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true, "prepend_scheme": "first"})",
         "Hey friend",
         {"Hey", "▁friend"}},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true, "prepend_scheme": "first"})",
         "Hey friend",
         {"▁Hey", "▁friend"},
         true},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true, "prepend_scheme": "never"})",
         "Hey",
         {"Hey"},
         true},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})", "▁Hey", {"▁Hey"}},
        {R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "Isolated"})",
         "a-b--c",
         {"a", "-", "b", "-", "-", "c"}},
        {R"({"type": "Split", "pattern": {"String": "-"}, "invert": true})", "a-b--c", {"a", "b", "c"}},
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "invert": true})",
         "a12b3",
         {"a", "12", "b", "3"}},
        {R"({"type": "Split", "pattern": {}})", "a-b", {"a-b"}},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "Split", "pattern": {"String": "|"}},
            {"type": "ByteLevel"}]})",
         "a b|c",
         {"a", "Ġb", "|", "c"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(preTokenizeWith(c.config, c.input, c.firstSection), c.expected)
            << c.config << " on " << c.input;
    }
}

TEST(PreTokenizers, ConfigurationErrorsAndHostilePatterns) {
    EXPECT_EQ(configurationError(
                  [] { tessar::PreTokenizerFactory::fromConfig(configFromJSONText(R"({"type": "X"})")); }),
              "Unsupported PreTokenizer type: X");
    EXPECT_EQ(configurationError([] {
                  tessar::PreTokenizerFactory::fromConfig(configFromJSONText(R"({"type": "Sequence"})"));
              }),
              "No pretokenizers in Sequence");
    // Only the "type" key selects a stage, so a known stage name under another key still gives
    // null.
    EXPECT_EQ(tessar::PreTokenizerFactory::fromConfig(configFromJSONText(R"({"kind": "ByteLevel"})")),
              nullptr);
    // A pattern from a downloaded file that backtracks forever is stopped, not left to hang.
    auto split = tessar::PreTokenizerFactory::fromConfig(
        configFromJSONText(R"({"type": "Split", "pattern": {"Regex": "(a+)+$"}})"));
    // Fatal on purpose, since the stage is dereferenced below.
    ASSERT_NE(split, nullptr);
    // The closing "!" makes the "$" fail after the run of a's. A backtracking engine then tries
    // the ways to divide 40 letters among the nested repeats, 2^39 for the full run alone, so the
    // search cannot finish in practical time.
    const std::string hostile = std::string(40, 'a') + "!";
    // Giving up must show as the library's error, not as an unsplit or partly split result.
    EXPECT_THROW((*split)(hostile), tessar::TessarCoreError);
}

TEST(PostProcessors, TemplateBertRobertaAndSequence) {
    // Template entries that are not usable, here a bare string and a SpecialToken whose id is a
    // number, are skipped without an error. A missing type_id is accepted.
    const auto templated = tessar::PostProcessorFactory::fromConfig(configFromJSONText(R"({
        "type": "TemplateProcessing",
        "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}}, {"Sequence": {"id": "A"}},
                   {"SpecialToken": {"id": "</s>"}}, "junk", {"SpecialToken": {"id": 5}}],
        "pair": [{"Sequence": {"id": "A"}}, {"Sequence": {"id": "B"}}]})"));
    ASSERT_NE(templated, nullptr);
    EXPECT_EQ((*templated)({"a", "b"}, std::nullopt, true), (Strings{"<s>", "a", "b", "</s>"}));
    // The third argument turns special tokens on or off; the sequences themselves stay in place.
    EXPECT_EQ((*templated)({"a", "b"}, std::nullopt, false), (Strings{"a", "b"}));
    EXPECT_EQ((*templated)({"a", "b"}, Strings{"c"}, false), (Strings{"a", "b", "c"}));
    // An empty second sequence still counts as present and selects the pair form. The single form
    // would have given "<s>", "a", "</s>".
    EXPECT_EQ((*templated)({"a"}, Strings{}, true), (Strings{"a"}));

    const auto bert = tessar::PostProcessorFactory::fromConfig(
        configFromJSONText(R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})"));
    EXPECT_EQ((*bert)({"a", "b"}, Strings{"c"}, true), (Strings{"[CLS]", "a", "b", "[SEP]", "c", "[SEP]"}));
    // Here an empty second sequence is treated as absent, so no second "[SEP]" follows. This
    // differs from the template processor above.
    EXPECT_EQ((*bert)({"a", "b"}, Strings{}, true), (Strings{"[CLS]", "a", "b", "[SEP]"}));
    EXPECT_EQ((*bert)({"a", "b"}, Strings{"c"}, false), (Strings{"a", "b", "c"}));

    const auto roberta = tessar::PostProcessorFactory::fromConfig(
        configFromJSONText(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})"));
    // Special tokens appear although the flag is false, and the two sequences are separated by a
    // doubled "</s>".
    EXPECT_EQ((*roberta)({"a"}, Strings{"b"}, false), (Strings{"<s>", "a", "</s>", "</s>", "b", "</s>"}));
    // By default, extra spaces at a token's edge are trimmed down to one, so "  x" becomes " x".
    // Tokens made only of spaces have their own pinned results: one space stays, two become empty,
    // three become one.
    EXPECT_EQ((*roberta)({"  x", " ", "  ", "   "}, std::nullopt, true),
              (Strings{"<s>", " x", " ", "", " ", "</s>"}));
    // With add_prefix_space false, edge spaces go completely, so "  x " becomes "x". Newlines are
    // not trimmed, so "\ny\n" stays as it is.
    const auto robertaNoPrefix = tessar::PostProcessorFactory::fromConfig(configFromJSONText(
        R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0], "add_prefix_space": false})"));
    EXPECT_EQ((*robertaNoPrefix)({"  x ", "\ny\n"}, std::nullopt, true),
              (Strings{"<s>", "x", "\ny\n", "</s>"}));

    const auto byteLevel =
        tessar::PostProcessorFactory::fromConfig(configFromJSONText(R"({"type": "ByteLevel"})"));
    // ByteLevel passes on the first sequence only. The Sequence check below depends on this.
    EXPECT_EQ((*byteLevel)({"a", "b"}, Strings{"c"}, true), (Strings{"a", "b"}));

    // The template after ByteLevel sees no second sequence and uses its single form.
    const auto sequence = tessar::PostProcessorFactory::fromConfig(configFromJSONText(R"({
        "type": "Sequence", "processors": [{"type": "ByteLevel"}, 7,
          {"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "!"}}],
           "pair": [{"Sequence": {"id": "B"}}]}]})"));
    // The pair form contains only B, so a "!" in the result proves that the single form was used.
    // The stray 7 in the list is skipped.
    EXPECT_EQ((*sequence)({"a"}, Strings{"b"}, true), (Strings{"a", "!"}));
}

TEST(PostProcessors, ConfigurationErrors) {
    // An empty array counts as a present template, so each of the two template rows reports only
    // the field that is really absent. A token pair with a negative id is rejected as if the field
    // were missing.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": "Nope"})", "Unsupported PostProcessor type: Nope"},
        {R"({"type": "TemplateProcessing", "pair": []})", "Missing `single` processor configuration"},
        {R"({"type": "TemplateProcessing", "single": []})", "Missing `pair` processor configuration"},
        {R"({"type": "BertProcessing", "cls": ["[CLS]", 1]})", "Missing `sep` processor configuration"},
        {R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", -1]})",
         "Missing `cls` processor configuration"},
        {R"({"type": "Sequence"})", "Missing `processors` configuration"},
        {R"({"type": "Sequence", "processors": [{"type": "Bad"}]})", "Unsupported PostProcessor type: Bad"},
    };
    for (const auto& [config, message] : cases) {
        EXPECT_EQ(
            configurationError([&] { tessar::PostProcessorFactory::fromConfig(configFromJSONText(config)); }),
            message);
    }
}

// ByteFallback gathers neighbouring byte tokens and decodes them together, so E4 BD A0 gives one
// character, while a lone E4 gives U+FFFD and malformed forms such as "<0x4G>" stay as text.
// WordPiece puts a space before every token without the prefix except the first, and cleans up
// token by token. An empty prefix matches every token, so no spaces are added.
TEST(Decoders, Table) {
    struct Case {
        const char* config;
        Strings input;
        Strings expected;
    };
    // Strip's start and stop are upper limits: with 5 and 1, "  a  " loses its two leading spaces
    // and one trailing space. In the Sequence row, Fuse must come before Strip. The tokens first
    // become " Hi", "!", " there", then " Hi! there", and only the first space goes; stripping
    // before fusing would also take the space from " there".
    const Case cases[] = {
        {R"({"type": "ByteFallback"})", {"<0xE4>", "<0xBD>", "<0xA0>", "a"}, {"你", "a"}},
        {R"({"type": "ByteFallback"})", {"a", "<0x41>"}, {"a", "A"}},
        {R"({"type": "ByteFallback"})", {"<0x41", "<0x4G>", "<0xE4>"}, {"<0x41", "<0x4G>", "\uFFFD"}},
        {R"({"type": "WordPiece", "prefix": "##"})",
         {"un", "##aff", "##able", "day"},
         {"un", "aff", "able", " day"}},
        {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})", {"hello", ","}, {"hello", ","}},
        {R"({"type": "WordPiece", "prefix": "", "cleanup": true})", {"a", "b ."}, {"a", "b."}},
        {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})", {"do", "not"}, {"do", " not"}},
        {R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})",
         {"▁Hello", "▁world"},
         {"Hello", " world"}},
        {R"({"type": "Metaspace", "replacement": "▁"})", {"▁Hello"}, {" Hello"}},
        {R"({"type": "Metaspace"})", {"a_b"}, {"a b"}},
        {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {"  a"}, {" a"}},
        {R"({"type": "Strip", "content": "x", "start": 5, "stop": 1})", {"  a  "}, {"a "}},
        {R"({"type": "Fuse"})", {"a", "b"}, {"ab"}},
        {R"({"type": "Fuse"})", {}, {""}},
        {R"({"type": "Replace", "pattern": {"String": "▁"}, "content": " "})", {"▁a▁b"}, {" a b"}},
        {R"({"type": "ByteLevel"})", {"Ġhello", "Ġw", "orld"}, {" hello world"}},
        // A character split over two tokens decodes whole; a run ending inside one ends in U+FFFD.
        {R"({"type": "ByteLevel"})", {"Ã", "§Ã£o"}, {"ção"}},
        {R"({"type": "ByteLevel"})", {"aÃ"}, {"a\uFFFD"}},
        {R"({"type": "ByteLevel"})", {"<|x|>"}, {"<|x|>"}},
        {R"({"type": "Sequence", "decoders": [
            {"type": "Replace", "pattern": {"String": "▁"}, "content": " "}, {"type": "ByteFallback"},
            {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]})",
         {"▁Hi", "<0x21>", "▁there"},
         {"Hi! there"}},
    };
    for (const Case& c : cases) EXPECT_EQ(decodeWith(c.config, c.input), c.expected) << c.config;

    const std::unordered_set<std::string> added{"<|endoftext|>"};
    const auto byteLevel =
        tessar::DecoderFactory::fromConfig(configFromJSONText(R"({"type": "ByteLevel"})"), &added);
    // An added token ends the byte run on each side of it and stays an entry of its own. Ordinary
    // tokens are merged instead, as in the row above that yields the single entry " hello world".
    EXPECT_EQ((*byteLevel)({"Ġhello", "<|endoftext|>", "Ġworld"}),
              (Strings{" hello", "<|endoftext|>", " world"}));
}

TEST(Decoders, ConfigurationErrors) {
    // Each Strip field has its own message, and a number written as a string, like "1", is not
    // accepted for start.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type": ""})", "Unsupported Decoder type: "},
        {R"({"type": "Sequence"})", "No decoders in Sequence"},
        {R"({"type": "WordPiece"})", "Missing `prefix` configuration for WordPieceDecoder."},
        {R"({"type": "Strip", "start": 1, "stop": 1})",
         "Incorrect StripDecoder configuration: can't parse `content`."},
        {R"({"type": "Strip", "content": " ", "start": "1", "stop": 1})",
         "Incorrect StripDecoder configuration: can't parse `start`."},
        {R"({"type": "Strip", "content": " ", "start": 1})",
         "Incorrect StripDecoder configuration: can't parse `stop`."},
        {R"({"type": "Replace", "pattern": {"Regex": "["}, "content": ""})", "Cannot build regexp from ["},
    };
    for (const auto& [config, message] : cases) {
        EXPECT_EQ(configurationError([&] { tessar::DecoderFactory::fromConfig(configFromJSONText(config)); }),
                  message);
    }
}

TEST(ByteAlphabet, MapsAndInvertsAllBytes) {
    const auto& encoder = tessar::byteEncoder();
    const auto& decoder = tessar::byteDecoder();
    ASSERT_EQ(encoder.size(), 256u);
    ASSERT_EQ(decoder.size(), 256u);
    // Bytes without a clear printable form are moved, in byte order, to code points from 256 up.
    // Bytes 0 to 32 come first, so the space gets 256 + 32 = 0x120 and the newline 256 + 10 =
    // 0x10A. Byte 173 is last: 33 + 34 moved bytes precede it, giving 256 + 67 = 0x143. Bytes 33
    // and 255 keep their own code points.
    EXPECT_EQ(encoder.at(32), "\u0120");
    EXPECT_EQ(encoder.at(10), "\u010A");
    EXPECT_EQ(encoder.at(33), "!");
    EXPECT_EQ(encoder.at(173), "\u0143");
    EXPECT_EQ(encoder.at(255), "\u00FF");
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    // The round trip also proves that no two bytes share a character.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(decoder.at(encoder.at(static_cast<uint8_t>(b))), b);
    const std::unordered_map<int, char> map{{1, 'a'}, {2, 'b'}};
    EXPECT_EQ(tessar::Utils::invert(map), (std::unordered_map<char, int>{{'a', 1}, {'b', 2}}));
}

TEST(PatternSplitting, SplitFamilies) {
    using tessar::SearchOptions;
    using tessar::SplitDelimiterBehavior;
    // The leading spaces are outside the capture group. When a group is present, only its text
    // becomes the piece, so "a  <|x|>b" loses the two spaces.
    const auto token = *tessar::Regex::compile("\\s*(<\\|x\\|>)");
    EXPECT_EQ(tessar::split("a<|x|>b", *tessar::Regex::compile("<\\|x\\|>")), (Strings{"a", "<|x|>", "b"}));
    EXPECT_EQ(tessar::split("<|x|>b", *tessar::Regex::compile("<\\|x\\|>")), (Strings{"<|x|>", "b"}));
    EXPECT_EQ(tessar::split("a  <|x|>b", token), (Strings{"a", "<|x|>", "b"}));
    // Empty text gives one empty piece here, but no pieces in the overload that takes a delimiter
    // and a behaviour, checked further down.
    EXPECT_EQ(tessar::split("", token), (Strings{""}));
    EXPECT_EQ(tessar::split("a-b", "-", SearchOptions::literal, SplitDelimiterBehavior::mergedWithNext),
              (Strings{"a", "-b"}));
    EXPECT_EQ(tessar::split("a-b", "-", SearchOptions::regularExpression,
                            SplitDelimiterBehavior::mergedWithPrevious),
              (Strings{"a-", "b"}));
    // The last delimiter has no text after it to join, so it stands alone.
    EXPECT_EQ(tessar::split("-a-", "-", SearchOptions::literal, SplitDelimiterBehavior::mergedWithNext),
              (Strings{"-a", "-"}));
    // Passing true keeps each delimiter as its own piece. No empty piece appears between two
    // adjacent delimiters, here or when they are removed.
    EXPECT_EQ(tessar::split("a--b", "-", SearchOptions::literal, true), (Strings{"a", "-", "-", "b"}));
    EXPECT_EQ(tessar::split("a--b", "-", SearchOptions::literal, SplitDelimiterBehavior::removed),
              (Strings{"a", "b"}));
    EXPECT_EQ(tessar::split("", "-", SearchOptions::literal, SplitDelimiterBehavior::isolated), Strings{});
    // Ranges are byte offsets of whole matches, and an expression that matches empty still ends.
    EXPECT_EQ(tessar::ranges("ação ação", "ção", SearchOptions::literal),
              (std::vector<tessar::TextRange>{{1, 6}, {8, 13}}));
    // The three empty matches are at offsets 0, 1 and 2, the last one at the end of the text.
    EXPECT_EQ(tessar::ranges("ab", "x*", SearchOptions::regularExpression).size(), 3u);
}
