/*
 * Checks how the tokenizer wrapper finds special and language tokens and how it splits token ids
 * into words. A table-backed tokenizer stands in where only name lookups matter, which lets a test
 * choose exactly which tokens exist. Word splitting needs real encoding and decoding, so those
 * tests use the real Whisper vocabulary.
 */
#include <gtest/gtest.h>

#include <map>

#include "Narvox/Core/WhisperTokenizerWrapper.h"
#include "tests/Narvox/support/RealWhisperTokenizer.h"

namespace {

using narvox::SpecialTokens;
using narvox::WhisperTokenizerWrapper;

// A vocabulary of a few entries, enough to resolve special tokens from.
class TableTokenizer : public tessar::Tokenizer {
public:
    // Just the two conversions between token and id use the table; the remaining overrides return
    // empty values to satisfy the interface, so this class is no use for encoding or splitting
    // text.
    explicit TableTokenizer(std::map<std::string, int64_t> table) : table_(std::move(table)) {}
    std::vector<std::string> tokenize(const std::string&) const override { return {}; }
    std::vector<int64_t> encode(const std::string&, bool) const override { return {}; }
    std::string decode(std::span<const int64_t>, bool) const override { return {}; }
    std::optional<int64_t> convertTokenToId(const std::string& token) const override {
        auto it = table_.find(token);
        return it == table_.end() ? std::nullopt : std::optional<int64_t>(it->second);
    }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        // A linear scan in key order: if two names share an id, the alphabetically first one is
        // returned.
        for (const auto& [t, i] : table_)
            if (i == id) return t;
        return std::nullopt;
    }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<int64_t> bosTokenId() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<int64_t> eosTokenId() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::optional<int64_t> unknownTokenId() const override { return std::nullopt; }

private:
    std::map<std::string, int64_t> table_;
};

WhisperTokenizerWrapper wrap(std::map<std::string, int64_t> table) {
    return WhisperTokenizerWrapper(tessar::TokenizerWrapper(std::make_shared<TableTokenizer>(std::move(table))),
                                   std::nullopt);
}

TEST(SpecialTokens, ResolvedFromTheVocabularyOrTheirFallbacks) {
    struct Case {
        const char* text;
        // A pointer to member lets one loop check a different field for each row.
        int64_t SpecialTokens::*field;
        int64_t fallback;
    };
    const Case cases[] = {
        {"<|endoftext|>", &SpecialTokens::endToken, 50257},
        {"<|en|>", &SpecialTokens::englishToken, 50259},
        {"<|nospeech|>", &SpecialTokens::noSpeechToken, 50362},
        {"<|notimestamps|>", &SpecialTokens::noTimestampsToken, 50363},
        {"<|endoftext|>", &SpecialTokens::specialTokenBegin, 50257},
        {"<|startofprev|>", &SpecialTokens::startOfPreviousToken, 50361},
        {"<|startoftranscript|>", &SpecialTokens::startOfTranscriptToken, 50258},
        {"<|0.00|>", &SpecialTokens::timeTokenBegin, 50364},
        {"<|transcribe|>", &SpecialTokens::transcribeToken, 50359},
        {"<|translate|>", &SpecialTokens::translateToken, 50358},
        {" ", &SpecialTokens::whitespaceToken, 220},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // An empty vocabulary must give the fallback id. Then a vocabulary holding only this text,
        // mapped to 7, must override it; 7 differs from every fallback, so the two sources cannot
        // be confused.
        EXPECT_EQ(wrap({}).specialTokens().*c.field, c.fallback);
        EXPECT_EQ(wrap({{c.text, 7}}).specialTokens().*c.field, 7);
    }
    // Both fields are resolved from the same text, so they must move together when the vocabulary
    // places it elsewhere.
    const auto tokens = wrap({{"<|endoftext|>", 100}}).specialTokens();
    EXPECT_EQ(tokens.specialTokenBegin, tokens.endToken);
}

TEST(SpecialTokens, LanguageTokensAboveTheSpecialBeginOnly) {
    // englishToken has a fallback id, yet it is not listed here: language tokens must really be in
    // the vocabulary.
    EXPECT_TRUE(wrap({}).allLanguageTokens().empty());
    // "<|fr|>" lies below the special begin and is left out; "english" and "en" share one code.
    const auto w = wrap({{"<|endoftext|>", 1000}, {"<|en|>", 1001}, {"<|de|>", 1002}, {"<|fr|>", 5}});
    EXPECT_EQ(w.allLanguageTokens(), (std::set<int64_t>{1001, 1002}));

    const auto real = narvox::test::realWhisperTokenizer();
    EXPECT_EQ(real->allLanguageTokens().size(), 99u + 1u - 1u);  // the vocabulary's 99 language tokens
    // The set is ordered, so its first element is the lowest language id, the one for "<|en|>".
    EXPECT_EQ(*real->allLanguageTokens().begin(), 50259);
    EXPECT_EQ(real->specialTokens().noSpeechToken, 50362);  // fallback: this vocabulary has no "<|nospeech|>"
    EXPECT_EQ(real->convertTokenToId("<|xx|>"), std::nullopt);
    EXPECT_EQ(real->convertTokenToId("<|de|>"), std::optional<int64_t>(50261));
    EXPECT_EQ(real->specialTokens().timeTokenBegin, 50364);
}

std::vector<std::string> wordsOf(const narvox::WordTokens& split) { return split.words; }

TEST(WordSplit, SpacesPunctuationAndSpecialTokens) {
    const auto tok = narvox::test::realWhisperTokenizer();
    const auto& special = tok->specialTokens();
    std::vector<int64_t> ids = {special.startOfTranscriptToken, special.timeTokenBegin};
    const auto text = tok->tokenizer().encode(" And so, my fellow Americans... ask not", false);
    ids.insert(ids.end(), text.begin(), text.end());
    // Timestamp tokens advance by 0.02 s, so 50 steps past "<|0.00|>" is "<|1.00|>".
    ids.push_back(special.timeTokenBegin + 50);
    const auto split = tok->splitToWordTokens(ids);
    ASSERT_EQ(split.words.size(), split.wordTokens.size());
    // Special tokens each form a word of their own and words keep their leading space. The comma
    // stands alone, while "..." stays attached to the word before it.
    EXPECT_EQ(wordsOf(split), (std::vector<std::string>{"<|startoftranscript|>", "<|0.00|>", " And", " so", ",", " my",
                                                        " fellow", " Americans...", " ask", " not", "<|1.00|>"}));
    // The groups together must hold as many tokens as went in, so none is lost or counted twice.
    size_t count = 0;
    for (const auto& group : split.wordTokens) count += group.size();
    EXPECT_EQ(count, ids.size());
    EXPECT_TRUE(tok->splitToWordTokens({}).words.empty());
}

// These scripts put no spaces between words, so the text has to be split at character boundaries.
// One character may take several tokens, which must stay in one group: decoded apart, they would
// give the replacement character U+FFFD searched for below.
TEST(WordSplit, CharacterGroupsForChineseAndJapanese) {
    const auto tok = narvox::test::realWhisperTokenizer();
    for (const std::string text : {"我们今天去公园", "これはペンです"}) {
        const auto ids = tok->tokenizer().encode(text, false);
        const auto split = tok->splitToWordTokens(ids);
        std::string joined;
        for (const auto& w : split.words) {
            joined += w;
            EXPECT_EQ(w.find("\xEF\xBF\xBD"), std::string::npos) << w;  // no broken character
        }
        // Joining the pieces must restore the text exactly, and more than one piece rules out
        // returning it unsplit.
        EXPECT_EQ(joined, text);
        EXPECT_GT(split.words.size(), 1u);
    }
    EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("hello world"), std::optional<std::string>("en"));
    EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("สวัสดี"), std::optional<std::string>("th"));
    // Digits and punctuation belong to no language, so there is no answer instead of a default
    // one.
    EXPECT_EQ(WhisperTokenizerWrapper::dominantLanguage("123 ..."), std::nullopt);
}

}  // namespace
