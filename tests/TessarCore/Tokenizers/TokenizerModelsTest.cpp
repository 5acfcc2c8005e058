/*
 * Checks the byte-pair, WordPiece and Unigram models, the full tokenizer around them and the Llama
 * variant against small vocabularies whose results can be worked out by hand. Configurations are
 * JSON text parsed into a Config. Tests of a bare model pass it the configuration, the data and a
 * map of added tokens; PreTrainedTokenizer takes just the first two and adds normalizing,
 * splitting, post-processing and decoding. Malformed input is expected to end in an exception,
 * often with its kind or message checked too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <functional>

#include "TessarCore/External/Hub/ConfigJSON.h"
#include "TessarCore/External/Tokenizers/ByteAlphabet.h"
#include "TessarCore/External/Tokenizers/BPETokenizer.h"
#include "TessarCore/External/Tokenizers/BertTokenizer.h"
#include "TessarCore/External/Tokenizers/LlamaPreTrainedTokenizer.h"
#include "TessarCore/External/Tokenizers/PreTrainedTokenizer.h"
#include "TessarCore/External/Tokenizers/TokenizerError.h"
#include "TessarCore/External/Tokenizers/UnigramTokenizer.h"
#include "TessarCore/TessarCoreError.h"

using tessar::Config;
using tessar::configFromJSONText;
using tessar::TokenizerError;
using Strings = std::vector<std::string>;
using Ids = std::vector<int64_t>;

namespace {

// In this file json is this function and not the nlohmann type, which is why that one is written
// with its namespace.
Config json(const std::string& text) {
    return configFromJSONText(text);
}

// A character-level byte-pair tokenizer with a template that adds <s> and </s>.
const char* const kSmallBPE = R"({
  "added_tokens": [
    {"id": 100, "content": "<s>", "special": true},
    {"id": 101, "content": "</s>", "special": true},
    {"id": 102, "content": "<sep>", "special": false, "rstrip": true},
    {"id": 103, "content": "<sep>x", "special": false},
    {"content": "no id"}, {"id": "7", "content": "bad id"}
  ],
  "normalizer": {"type": "Lowercase"},
  "pre_tokenizer": {"type": "Whitespace"},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "<s>"}}, {"Sequence": {"id": "A"}}, {"SpecialToken": {"id": "</s>"}}],
    "pair": [{"Sequence": {"id": "A"}}, {"Sequence": {"id": "B"}}]},
  "decoder": {"type": "Fuse"},
  "model": {"type": "BPE",
    "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "abc": 4, "aa": 5, "<unk>": 6, "x": 7, ".": 8, "d": "bad"},
    "merges": ["a b", ["ab", "c"], "a a", "a b"]}
})";

// The extra text is pasted in before the closing brace, so it must start with a comma.
Config smallConfig(const std::string& extra = "") {
    return json(R"({"tokenizer_class": "GPT2TokenizerFast", "unk_token": "<unk>")" + extra + "}");
}

}  // namespace

TEST(BytePairModel, MergesRanksAndByteFallback) {
    const Config data = json(kSmallBPE);
    // "x" has the id 7 in the vocabulary and 50 in the added tokens, which the id checks below
    // rely on.
    const tessar::BPETokenizer model(smallConfig(), data, {{"x", 50}});
    EXPECT_EQ(model.bpe("a"), "a");
    // A single character has no pair to merge and comes back unchanged, even though "q" is not in
    // the vocabulary.
    EXPECT_EQ(model.bpe("q"), "q");
    // "a a" joins the first two letters; no merge is listed for "aa" with "a", so the third stays
    // alone.
    EXPECT_EQ(model.bpe("aaa"), "aa a");
    // "a b" has to be applied first, though its rank is worse, because "ab c" finds no pair until
    // "ab" exists.
    EXPECT_EQ(model.bpe("abc"), "abc");
    // "a b" appears twice: its later rank (3) loses to "a a" (2).
    EXPECT_EQ(model.bpe("aab"), "aa b");
    // The outer parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ(model.tokenize("abcab"), (Strings{"abc", "ab"}));
    // Missing from the vocabulary, and the unknown token itself: byte tokens, upper-case hex.
    EXPECT_EQ(model.tokenize("é"), (Strings{"<0xC3>", "<0xA9>"}));
    EXPECT_EQ(model.tokenize("<unk>"), (Strings{"<0x3C>", "<0x75>", "<0x6E>", "<0x6B>", "<0x3E>"}));
    // The added token's id wins over the vocabulary's.
    EXPECT_EQ(model.convertTokenToId("x"), 50);
    EXPECT_EQ(model.convertIdToToken(50), "x");
    EXPECT_EQ(model.convertTokenToId("d"), 6);  // not an integer: left out, so unknown
    EXPECT_EQ(model.unknownTokenId(), 6);
    // Splitting at each of the two spaces leaves an empty piece between them. In the array form
    // the number is dropped and the strings stay, and the bare 5 yields no entry.
    const auto merges = tessar::BPETokenizer::mergesFromConfig(json(R"(["a  b", ["x", 1, "y"], 5])"));
    EXPECT_EQ(merges, (std::vector<Strings>{{"a", "", "b"}, {"x", "y"}}));
}

TEST(BytePairModel, BadDownloadedDataIsAnErrorNotACrash) {
    const tessar::AddedTokens none;
    // The first data lacks a vocabulary; the second has an empty one but lacks merges. The
    // expected exception types differ.
    EXPECT_THROW(tessar::BPETokenizer(smallConfig(), json(R"({"model": {"merges": ["a b"]}})"), none),
                 TokenizerError);
    EXPECT_THROW(tessar::BPETokenizer(smallConfig(), json(R"({"model": {"vocab": {}}})"), none),
                 tessar::TessarCoreError);
    // Each list has an entry that is not a pair: "ab" has no space to split at, ["a"] has one item
    // and [] has none.
    for (const char* merges : {R"(["a b", "ab"])", R"([["a"]])", R"(["a b", []])"}) {
        const std::string data = std::string(R"({"model": {"vocab": {"a": 0}, "merges": )") + merges + "}}";
        EXPECT_THROW(tessar::BPETokenizer(smallConfig(), json(data), none), tessar::TessarCoreError)
            << merges;
    }
}

// A byte-level tokenizer as Whisper's is laid out: the 256 byte symbols, merges, one added token.
nlohmann::json byteLevelData() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) vocab[std::string(tessar::byte_alphabet::symbol(uint8_t(b)))] = b;
    vocab["ab"] = 256;
    vocab["abc"] = 257;
    // Returned as an nlohmann value, not a Config, so that a case can edit it before it is dumped
    // and parsed again.
    return {{"added_tokens", {{{"id", 258}, {"content", "<|endoftext|>"}, {"special", true}}}},
            {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
            {"decoder", {{"type", "ByteLevel"}}},
            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", {"a b", "ab c"}}}}};
}

TEST(BytePairModel, VocabulariesThatCannotBeRightAreRefusedAtLoad) {
    const Config config = json(R"({"tokenizer_class": "WhisperTokenizer", "unk_token": "<|endoftext|>"})");
    // The undamaged data must load, otherwise the refusals below would prove nothing about the
    // damage.
    const tessar::PreTrainedTokenizer good(config, json(byteLevelData().dump()));
    EXPECT_EQ(good.encode("abc ab"), (Ids{257, 32, 256}));  // 32: the space's byte symbol

    // 'A' appears in no merge, so erasing its symbol leaves the merges intact and only the check
    // of the byte symbols can object.
    const std::string a(tessar::byte_alphabet::symbol('A'));
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> damage;
        const char* problem;  // part of the message
    };
    // The "2" in the first message counts from zero: the data has two merges and the pushed one is
    // third. Id 65 already belongs to the symbol of 'A', and 256 to "ab". The last two ids lie
    // below and above the allowed range, the huge one being 2^40.
    const Case cases[] = {
        {"merge result missing", [](nlohmann::json& d) { d["model"]["merges"].push_back("c d"); },
         "merge 2 ('c' 'd') gives 'cd', which is not in the vocabulary"},
        {"byte symbol missing", [&](nlohmann::json& d) { d["model"]["vocab"].erase(a); },
         "of the byte 0x41 is not in the vocabulary"},
        {"duplicate id", [](nlohmann::json& d) { d["model"]["vocab"]["zz"] = 65; }, "the id 65 belongs to both"},
        {"added token on a vocabulary id",
         [](nlohmann::json& d) { d["added_tokens"].push_back({{"id", 256}, {"content", "<|x|>"}}); },
         "(an added token and another token)"},
        {"negative id", [](nlohmann::json& d) { d["model"]["vocab"]["zz"] = -3; }, "has the id -3, outside"},
        {"huge id", [](nlohmann::json& d) { d["model"]["vocab"]["zz"] = int64_t(1) << 40; }, "outside 0 to"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh data for each case, so one case's damage cannot cause the next one's error.
        nlohmann::json data = byteLevelData();
        c.damage(data);
        try {
            tessar::PreTrainedTokenizer t(config, json(data.dump()));
            // Records the failure and goes on, so the remaining cases still run; FAIL would leave
            // the test here.
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerError& e) {
            // The kind is the same for all cases, so only the message tells which check refused
            // the data.
            EXPECT_EQ(e.kind(), TokenizerError::Case::mismatchedConfig);
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
    }
}

TEST(PreTrainedTokenizer, AddedTokensStagesAndSpecials) {
    // Two entries of added_tokens have no integer id, and construction must still succeed.
    const tessar::PreTrainedTokenizer t(smallConfig(), json(kSmallBPE));
    // Longer added token first; rstrip swallows the spaces after <sep>; the section after it is not
    // normalised into the added token.
    EXPECT_EQ(t.tokenize("AB<sep>x c"), (Strings{"ab", "<sep>x", "c"}));
    EXPECT_EQ(t.tokenize("<sep>  ABC"), (Strings{"<sep>", "abc"}));
    // The template puts 100 and 101 around "ab" (3) and "c" (2). The space gives no token, as the
    // pre-tokenizer splits there and drops it.
    EXPECT_EQ(t.encode("ab c"), (Ids{100, 3, 2, 101}));
    // With false as second argument the template's special tokens are left out.
    EXPECT_EQ(t.encode("ab c", false), (Ids{3, 2}));
    // Empty text still gets the template's start and end tokens.
    EXPECT_EQ(t.encode(""), (Ids{100, 101}));
    // 999 belongs to no token and is passed over. The Fuse decoder joins the rest without spaces.
    EXPECT_EQ(t.decode(Ids{100, 3, 102, 2, 101, 999}), "<s>ab<sep>c</s>");
    // Only tokens marked special are skipped: <s> and </s> go, while <sep> has "special": false
    // and stays.
    EXPECT_EQ(t.decode(Ids{100, 3, 102, 2, 101}, true), "ab<sep>c");
    EXPECT_EQ(t.decode(Ids{3, 2}), t.decode(Ids{3, 2}, false));
    // The configuration names no bos_token, and the <s> among the added tokens does not stand in
    // for it.
    EXPECT_EQ(t.bosTokenId(), std::nullopt);
}

TEST(PreTrainedTokenizer, FusesUnknownRunsAndCleansUpSpaces) {
    // No byte tokens in the vocabulary: every byte token maps to <unk>, and fuse_unk keeps the first.
    const tessar::PreTrainedTokenizer fused(smallConfig(R"(, "fuse_unk": true)"), json(kSmallBPE));
    // "é" is two UTF-8 bytes, so without fusing it would give 6 twice; the run shrinks to a single
    // 6, and "ab" follows as 3.
    EXPECT_EQ(fused.encode("é ab", false), (Ids{6, 3}));
    const tessar::PreTrainedTokenizer plain(smallConfig(), json(kSmallBPE));
    EXPECT_EQ(plain.encode("é", false), (Ids{6, 6}));

    // The pieces carry their own leading spaces and there is no decoder, so the spaces in the
    // decoded text come straight from the vocabulary.
    const std::string spaced = R"({"model": {"vocab": {"a": 0, " .": 1, " n't": 2, " ,": 3}, "merges": []},
                                  "added_tokens": []})";
    const tessar::PreTrainedTokenizer cleaning(smallConfig(), json(spaced));
    // Joined, the pieces read "a .a n't ,"; the clean-up, on by default, removes the space before
    // the full stop, the contraction and the comma.
    EXPECT_EQ(cleaning.decode(Ids{0, 1, 0, 2, 3}), "a.an't,");
    const tessar::PreTrainedTokenizer keeping(smallConfig(R"(, "clean_up_tokenization_spaces": false)"),
                                              json(spaced));
    EXPECT_EQ(keeping.decode(Ids{0, 1, 0, 2}), "a .a n't");
}

TEST(PreTrainedTokenizer, ModelTableAndErrors) {
    const Config data = json(kSmallBPE);
    try {
        // The last argument asks for strictness: an unregistered class is an error here, and only
        // a warning with false further down. The message shows the name without its "Fast" ending.
        tessar::PreTrainedTokenizer(json(R"({"tokenizer_class": "MysteryTokenizerFast"})"), data, true);
        FAIL() << "expected an error";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Case::unsupportedTokenizer);
        EXPECT_STREQ(e.what(), "The tokenizer type 'MysteryTokenizer' is not supported.");
    }
    // The capture must begin before construction, because the warning is printed while the
    // tokenizer is being built.
    testing::internal::CaptureStdout();
    const tessar::PreTrainedTokenizer fallback(json(R"({"tokenizer_class": "MysteryTokenizerFast"})"), data,
                                               false);
    EXPECT_EQ(
        testing::internal::GetCapturedStdout(),
        "Warning: Tokenizer model class MysteryTokenizer is not registered, falling back to a standard BPE "
        "implementation.\n");
    // The fallback really works as a byte-pair model: the merges lead to "abc", id 4.
    EXPECT_EQ(fallback.encode("abc", false), (Ids{4}));
    try {
        tessar::PreTrainedTokenizer(json("{}"), data);
        FAIL() << "expected an error";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Case::missingTokenizerClassInConfig);
    }
    // A stage that cannot be built stops the whole construction.
    EXPECT_THROW(tessar::PreTrainedTokenizer(smallConfig(), json(R"({"decoder": {"type": "Nope"},
        "model": {"vocab": {}, "merges": []}})")),
                 tessar::TessarCoreError);
}

TEST(PreTrainedTokenizer, AddedTokenPatternCoversAwkwardContents) {
    // Regex metacharacters, a backslash and non-ASCII in added tokens all match literally.
    const tessar::PreTrainedTokenizer t(smallConfig(), json(R"({
      "added_tokens": [{"id": 10, "content": "[a+b]\\E(?"}, {"id": 11, "content": "ção$"}, {"id": 12, "content": "|"},
                       {"id": 13, "content": ""}],
      "model": {"vocab": {"a": 0, "b": 1}, "merges": []}})"));
    // From left to right: "a", the bracketed token (10), "b", "ção$" (11), "|" (12) and "a". The
    // backslash and E would end a \Q...\E quotation early if contents were quoted that way. The
    // added token with empty content (13) must never match, though an empty alternative fits at
    // any position.
    EXPECT_EQ(t.encode("a[a+b]\\E(?bção$|a", false), (Ids{0, 10, 1, 11, 12, 0}));
}

TEST(TokenizerReaders, AddedTokenAndUnknownToken) {
    // An added token may be a plain string or an object, of which only "content" is read. Without
    // that field, or with a number or nothing at all, there is no token rather than an error.
    EXPECT_EQ(tessar::addedTokenAsString(json(R"({"content": "<s>", "lstrip": true})")), "<s>");
    EXPECT_EQ(tessar::addedTokenAsString(Config("<s>")), "<s>");
    EXPECT_EQ(tessar::addedTokenAsString(json(R"({"text": "<s>"})")), std::nullopt);
    EXPECT_EQ(tessar::addedTokenAsString(Config(3)), std::nullopt);
    EXPECT_EQ(tessar::addedTokenAsString(std::nullopt), std::nullopt);
    EXPECT_EQ(tessar::TokenizerModel::unknownToken(json(R"({"unk_token": {"content": "<u>"}})")), "<u>");
    EXPECT_EQ(tessar::TokenizerModel::unknownToken(json(R"({"unk_token": "<u>"})")), "<u>");
    EXPECT_EQ(tessar::TokenizerModel::unknownToken(json("{}")), std::nullopt);
    // Content that is not a string counts as no unknown token.
    EXPECT_EQ(tessar::TokenizerModel::unknownToken(json(R"({"unk_token": {"content": 1}})")), std::nullopt);
}

TEST(WordPieceModel, BasicSplitAndLongestMatch) {
    const Config data = json(R"({
      "added_tokens": [{"id": 20, "content": "un"}],
      "model": {"vocab": {"[UNK]": 0, "[CLS]": 1, "un": 2, "##aff": 3, "##able": 4, "hello": 5, ",": 6,
                          "world": 7, "!": 8, "a": 9, "中": 10, "文": 11, "x": 12, "##x": 13}}})");
    // Three sources of ids compete: "un" is 2 in the vocabulary and 20 in added_tokens, and
    // "hello" is 5 in the vocabulary and 30 in the map passed here.
    const tessar::BertTokenizer bert(json(R"({"bos_token": {"content": "[CLS]"}, "eos_token": "[CLS]"})"),
                                     data, {{"hello", 30}});
    // With no do_lower_case in the configuration the text is lower-cased and loses its accents,
    // and punctuation becomes words of its own.
    EXPECT_EQ(bert.tokenize("Héllo, World!"), (Strings{"hello", ",", "world", "!"}));
    EXPECT_EQ(bert.tokenize("unaffable"), (Strings{"un", "##aff", "##able"}));
    // "un" and "##aff" match, but nothing fits the remaining "abl". The whole word then becomes
    // [UNK], without the pieces already found.
    EXPECT_EQ(bert.tokenize("unaffabl"), (Strings{"[UNK]"}));
    // Only the exact spelling stays whole. "[cls]" falls apart into "[", "cls" and "]", each
    // unknown, which makes the last three.
    EXPECT_EQ(bert.tokenize("[CLS] [cls]"), (Strings{"[CLS]", "[UNK]", "[UNK]", "[UNK]"}));
    // One token, so the newline does not separate words; as two words "a" would have come out as
    // itself.
    EXPECT_EQ(bert.tokenize("a\nb"), (Strings{"[UNK]"}));
    EXPECT_EQ(bert.tokenize("中文"), (Strings{"中", "文"}));
    // One "x" and 99 times "##x". A word of 100 characters is still split, while one of 101
    // becomes [UNK] untried.
    EXPECT_EQ(bert.tokenize(std::string(100, 'x')).size(), 100u);
    EXPECT_EQ(bert.tokenize(std::string(101, 'x')), (Strings{"[UNK]"}));
    EXPECT_EQ(bert.convertTokenToId("un"), 20);
    EXPECT_EQ(bert.convertTokenToId("hello"), 30);
    EXPECT_EQ(bert.convertTokenToId("zzz"), 0);
    // bos_token is given as an object and eos_token as a string; this model returns a token for
    // the string form only.
    EXPECT_EQ(bert.bosToken(), std::nullopt);
    EXPECT_EQ(bert.eosTokenId(), 1);

    const tessar::BertTokenizer cased(json(R"({"do_lower_case": false, "handle_chinese_chars": false})"),
                                      data, {});
    // With the Chinese handling off the two characters form one word, and "##文" is not in the
    // vocabulary to continue it.
    EXPECT_EQ(cased.tokenize("中文"), (Strings{"[UNK]"}));
    // Case is kept here, and no piece starts with a capital H.
    EXPECT_EQ(cased.tokenize("Hello"), (Strings{"[UNK]"}));
    EXPECT_THROW(tessar::BertTokenizer(json("{}"), json(R"({"model": {}})"), {}), TokenizerError);
}

TEST(WordPieceModel, FullTokenizerWithBertStages) {
    const tessar::PreTrainedTokenizer t(json(R"({"tokenizer_class": "BertTokenizer"})"), json(R"({
      "normalizer": {"type": "BertNormalizer"},
      "pre_tokenizer": {"type": "BertPreTokenizer"},
      "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
      "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
      "added_tokens": [{"id": 2, "content": "[CLS]", "special": true}, {"id": 3, "content": "[SEP]", "special": true}],
      "model": {"vocab": {"[UNK]": 0, "[CLS]": 2, "[SEP]": 3, "un": 4, "##aff": 5, "##able": 6, "hello": 7, ",": 8}}})"));
    // The words give 7, 8 and 4, 5, 6 after lower-casing; BertProcessing puts the cls id 2 in
    // front and the sep id 3 behind.
    const Ids ids = t.encode("Hello, UNAFFABLE");
    EXPECT_EQ(ids, (Ids{2, 7, 8, 4, 5, 6, 3}));
    // The decoder glues pieces marked "##" to the one before, and its cleanup removes the space in
    // front of the comma.
    EXPECT_EQ(t.decode(ids, true), "hello, unaffable");
}

TEST(UnigramModel, LatticeScoresAndUnknowns) {
    // A piece's id is its position in the list, so "b" is 5 and the space is 8. The entry for "b"
    // has items beyond the score and still loads.
    const Config data = json(R"({"model": {"unk_id": 0, "vocab": [
        ["<unk>", 0], ["ab", -1.5], ["abcd", -3], ["cd", -1.5], ["a", -12.25], ["b", -5, "extra", -4],
        ["c", -5], ["d", -5], [" ", -2]]}})");
    const tessar::UnigramTokenizer model(json(R"({"eos_token": "d"})"), data, {});
    EXPECT_FLOAT_EQ(model.minScore(), -12.25f);
    // An unknown character scores 10 below the lowest piece: -12.25 - 10 = -22.25. It is thus a
    // last resort.
    EXPECT_FLOAT_EQ(model.unknownTokenScore(), -22.25f);
    // abcd (-3) ties ab + cd (-3): the whole piece wins.
    EXPECT_EQ(model.tokenize("abcd"), (Strings{"abcd"}));
    // "z" is in no piece and costs -22.25, but it does not disturb its neighbours: "ab" at -1.5
    // still beats "a" and "b", whose first part alone costs -12.25.
    EXPECT_EQ(model.tokenize("abzcd"), (Strings{"ab", "z", "cd"}));
    EXPECT_EQ(model.tokenize(""), Strings{});
    EXPECT_EQ(model.convertTokenToId("z"), 0);
    EXPECT_EQ(model.convertIdToToken(5), "b");
    EXPECT_EQ(model.convertIdToToken(99), std::nullopt);
    // The configuration names no bos_token; the model uses the space for it, whose id is found in
    // the vocabulary. The end token does come from the configuration.
    EXPECT_EQ(model.bosToken(), " ");
    EXPECT_EQ(model.bosTokenId(), 8);
    EXPECT_EQ(model.eosTokenId(), 7);
    EXPECT_TRUE(model.fuseUnknownTokens());

    const tessar::UnigramTokenizer halves(
        json("{}"),
        json(R"({"model": {"unk_id": 0, "vocab": [["<unk>", 0], ["abcd", -3], ["ab", -1], ["cd", -1.5]]}})"),
        {});
    // Here the halves win: -1 - 1.5 = -2.5 is better than -3 for the whole piece.
    EXPECT_EQ(halves.tokenize("abcd"), (Strings{"ab", "cd"}));
    // This vocabulary has no space piece, so the bos token has no id.
    EXPECT_EQ(halves.bosTokenId(), std::nullopt);
    const tessar::UnigramTokenizer high(json("{}"),
                                        json(R"({"model": {"unk_id": 0, "vocab": [["<unk>", 1000]]}})"), {});
    // 989 is 999 - 10, not 1000 - 10, which shows that the lowest score is taken as at most 999.
    EXPECT_FLOAT_EQ(high.unknownTokenScore(), 989.0f);
}

TEST(UnigramModel, MalformedVocabularies) {
    // After the missing vocabulary come entries with no score, no items, a token that is not a
    // string, a score that is not a number, and no array at all. The rest concern unk_id, which
    // must be present and index the list: with one entry only 0 is valid. The largest value is
    // 2^64 - 1, which would turn into -1 if forced into a signed 64-bit integer.
    const std::pair<const char*, TokenizerError::Case> cases[] = {
        {R"({"model": {"unk_id": 0}})", TokenizerError::Case::missingVocab},
        {R"({"model": {"unk_id": 0, "vocab": [["a"]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [[]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [[1, 2]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": [["a", "x"]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 0, "vocab": ["a"]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"vocab": [["a", 1]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 1, "vocab": [["a", 1]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": -1, "vocab": [["a", 1]]}})", TokenizerError::Case::malformedVocab},
        {R"({"model": {"unk_id": 18446744073709551615, "vocab": [["a", 1]]}})",
         TokenizerError::Case::malformedVocab},
    };
    for (const auto& [data, expected] : cases) {
        try {
            tessar::UnigramTokenizer(json("{}"), json(data), {});
            ADD_FAILURE() << "no error for " << data;
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), expected) << data;
        }
    }
}

// Vocabularies from a downloaded tokenizer.json that once brought the process down.
TEST(UnigramModel, HostileVocabulariesLoadAndUnloadSafely) {
    // The prefix tree gets one level per character, so code that recursed once per level would go
    // 200000 calls deep.
    const std::string longPiece(200000, 'a');
    const std::string cases[] = {
        // A piece as long as the file allows: its prefix-tree chain is that deep.
        R"({"model": {"unk_id": 0, "vocab": [["<unk>", 0], [")" + longPiece + R"(", -1], ["b", -2]]}})",
    };
    for (const auto& data : cases) {
        // The model is destroyed at the end of each pass of the loop, so taking the tree down is
        // part of the test.
        const auto model = std::make_unique<tessar::UnigramTokenizer>(json("{}"), json(data), tessar::AddedTokens{});
        // The "a" starts down the long chain but completes no piece, so it comes out as an unknown
        // character before "b".
        EXPECT_EQ(model->tokenize("ab"), (Strings{"a", "b"}));
    }
}

TEST(UnigramModel, TrieYieldsPrefixesShortestFirst) {
    tessar::Trie<char> trie;
    // "abc" goes in before "ab", so the order of results below comes from walking the tree and not
    // from insertion.
    trie.append({{'a'}, {'a', 'b', 'c'}, {'a', 'b'}, {'x'}});
    tessar::LeavesWithCommonPrefixIterator<char> it(trie, {'a', 'b', 'c', 'd'});
    EXPECT_EQ(it.next(), (std::vector<char>{'a'}));
    EXPECT_EQ(it.next(), (std::vector<char>{'a', 'b'}));
    EXPECT_EQ(it.next(), (std::vector<char>{'a', 'b', 'c'}));
    // The walk ends because nothing continues "abc" with "d"; "x" shares no prefix with the input
    // and never appears.
    EXPECT_EQ(it.next(), std::nullopt);
}

namespace {

// The "▁" mark stands for a space. It has its own id (3) and merges with a following "a" or "b"
// into 4 or 6, so the ids show whether a mark stayed attached to its word.
const char* const kLlamaData = R"({
  "added_tokens": [{"id": 1, "content": "<s>", "special": true}, {"id": 2, "content": "</s>", "special": true}],
  "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": "▁"},
  "pre_tokenizer": {"type": "Split", "pattern": {"String": "▁"}},
  "post_processor": {"type": "ByteLevel"},
  "model": {"vocab": {"<unk>": 0, "<s>": 1, "</s>": 2, "▁": 3, "▁a": 4, "b": 5, "▁b": 6, "a": 7},
            "merges": ["▁ a", "▁ b"]}
})";

// As in smallConfig, the extra text must start with a comma. The bos token is a string and the eos
// token an object, so both forms are read.
Config llamaConfig(const std::string& extra) {
    return json(R"({"tokenizer_class": "LlamaTokenizerFast", "unk_token": "<unk>", "bos_token": "<s>",
                    "eos_token": {"content": "</s>"})" +
                extra + "}");
}

}  // namespace

TEST(LlamaTokenizer, LegacyFlagAndDerivedTemplate) {
    const Config data = json(kLlamaData);
    // legacy absent: the file's own normalizer and pre-tokenizer.
    const auto legacy = tessar::PreTrainedTokenizerClasses::make(llamaConfig(""), data);
    // make() returns a pointer to the base type, so the cast is what tells which class it built.
    ASSERT_NE(dynamic_cast<tessar::LlamaPreTrainedTokenizer*>(legacy.get()), nullptr);
    // The normalizer turns the text into "a▁b", and the split then isolates the mark, so it never
    // merges with "b".
    EXPECT_EQ(legacy->tokenize("a b"), (Strings{"a", "▁", "b"}));

    const auto modern = tessar::PreTrainedTokenizerClasses::make(llamaConfig(R"(, "legacy": false)"), data);
    // A mark is put in front and marks stay with the word that follows, giving "▁a" and "▁b".
    EXPECT_EQ(modern->tokenize("a b"), (Strings{"▁a", "▁b"}));
    // A mark typed in the text is treated just like a space.
    EXPECT_EQ(modern->tokenize("a▁b"), (Strings{"▁a", "▁b"}));
    // The lone mark before a leading special token goes; the section after it is not the first.
    EXPECT_EQ(modern->tokenize("<s>a"), (Strings{"<s>", "a"}));
    // An empty text gets no mark from this tokenizer, only the pre-tokenizer's prefix.
    EXPECT_EQ(modern->tokenize(""), (Strings{"▁"}));

    const auto withBos = tessar::PreTrainedTokenizerClasses::make(
        llamaConfig(R"(, "legacy": false, "add_bos_token": true)"), data);
    // The file's post-processor is ByteLevel, which adds no <s>; the 1 comes from the template
    // derived from add_bos_token. "▁a" is 4.
    EXPECT_EQ(withBos->encode("a"), (Ids{1, 4}));
    EXPECT_EQ(withBos->encode("a", false), (Ids{4}));
    const auto both = tessar::PreTrainedTokenizerClasses::make(
        llamaConfig(R"(, "legacy": false, "add_bos_token": true, "add_eos_token": true)"), data);
    // Start token, "▁b" and end token: both flags work together.
    EXPECT_EQ(both->encode("b"), (Ids{1, 6, 2}));

    // A template in the file stays whatever add_bos_token says.
    const std::string templated =
        std::string(kLlamaData)
            .replace(std::string(kLlamaData).find(R"({"type": "ByteLevel"})"), 21,
                     R"({"type": "TemplateProcessing", "single": [{"Sequence": {"id": "A"}}], "pair": []})");
    // The text gives "a", "▁" and "b" as in the legacy case, with no 1 in front. The 21 in the
    // replacement above is the length of the ByteLevel object, so the two must change together.
    EXPECT_EQ(
        tessar::PreTrainedTokenizerClasses::make(llamaConfig(R"(, "add_bos_token": true)"), json(templated))
            ->encode("a b"),
        (Ids{7, 3, 5}));

    // Other classes, and class names that are not strings, get the plain tokenizer.
    const auto plain =
        tessar::PreTrainedTokenizerClasses::make(json(R"({"tokenizer_class": "GPT2Tokenizer"})"), data);
    EXPECT_EQ(dynamic_cast<tessar::LlamaPreTrainedTokenizer*>(plain.get()), nullptr);
}

TEST(LlamaTokenizer, MismatchedConfiguration) {
    const Config data = json(kLlamaData);
    // The first case lacks bos_token. The second supplies it, so that the check gets as far as the
    // missing eos_token.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"tokenizer_class": "LlamaTokenizer", "add_bos_token": true})",
         "Tokenizer configuration mismatch: add_bos_token is True but bos_token is nil"},
        {R"({"tokenizer_class": "LlamaTokenizer", "add_bos_token": true, "bos_token": "<s>", "add_eos_token": true})",
         "Tokenizer configuration mismatch: add_eos_token is True but eos_token is nil"},
    };
    for (const auto& [config, message] : cases) {
        try {
            tessar::PreTrainedTokenizerClasses::make(json(config), data);
            ADD_FAILURE() << "no error for " << config;
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Case::mismatchedConfig);
            // The whole message is compared, including the wording "True" and "nil".
            EXPECT_STREQ(e.what(), message);
        }
    }
    // With neither flag set a template is still derived: just the text for a single input, and
    // both texts for a pair.
    const std::optional<Config> derived = tessar::maybeUpdatePostProcessor(json("{}"), Config());
    // An assertion that ends the test, because the lines below dereference the value.
    ASSERT_TRUE(derived);
    EXPECT_EQ((*derived)["single"].array()->size(), 1u);
    EXPECT_EQ((*derived)["pair"].array()->size(), 2u);
    // The second text of a pair is marked with type 1.
    EXPECT_EQ((*derived)["pair"].array()->at(1)["Sequence"]["type_id"].integer(), 1);
}
