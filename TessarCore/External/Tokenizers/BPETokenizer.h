#pragma once

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TessarCore/External/Tokenizers/TokenTables.h"
#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

// Two adjacent symbols of the merge step.
struct BytePair {
    std::string a;
    std::string b;
    bool operator==(const BytePair&) const = default;
};

struct BytePairHash {
    using is_transparent = void;
    // FNV-1a over both symbols with a separator: symbols are a few bytes, so this beats two calls of
    // the general string hash.
    size_t operator()(std::pair<std::string_view, std::string_view> p) const noexcept {
        uint64_t h = 0xcbf29ce484222325ULL;
        for (char c : p.first) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        h = (h ^ 0xFFu) * 0x100000001b3ULL;
        for (char c : p.second) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        return static_cast<size_t>(h ^ (h >> 29));
    }
    size_t operator()(const BytePair& p) const noexcept {
        return (*this)(std::pair<std::string_view, std::string_view>(p.a, p.b));
    }
};

struct BytePairEqual {
    using is_transparent = void;
    static std::pair<std::string_view, std::string_view> view(const BytePair& p) { return {p.a, p.b}; }
    static std::pair<std::string_view, std::string_view> view(
        std::pair<std::string_view, std::string_view> p) {
        return p;
    }
    template <typename X, typename Y>
    bool operator()(const X& x, const Y& y) const {
        return view(x) == view(y);
    }
};

// Byte-pair encoding: a piece's characters merged into vocabulary tokens by the ranks of the merge
// list; a merged symbol missing from the vocabulary becomes one "<0xNN>" token per UTF-8 byte.
class BPETokenizer : public PreTrainedTokenizerModel {
public:
    // Throws TokenizerError::missingVocab, or a configuration error for missing or malformed merges.
    BPETokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens);

    size_t vocabCount() const { return tokensToIds_.size(); }

    // The largest token id accepted from a file.
    static constexpr int64_t maxTokenId = (int64_t{1} << 24) - 1;

    std::vector<std::string> tokenize(const std::string& text) const override;
    // The merged symbols of one piece, joined by single spaces.
    std::string bpe(const std::string& token) const;
    // One "<0xNN>" token per UTF-8 byte of the text.
    std::vector<std::string> hexaEncode(const std::string& text) const;
    // The text written in the byte alphabet.
    std::string byteEncode(const std::string& text) const;
    std::unordered_set<BytePair, BytePairHash, BytePairEqual> getPairs(
        const std::vector<std::string>& word) const;

    // The merge list of a configuration value: strings split at every space, arrays of strings.
    static std::vector<std::vector<std::string>> mergesFromConfig(const Config& merges);

    std::optional<int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int64_t id) const override { return idsToTokens_.token(id); }
    std::optional<std::string> bosToken() const override { return bosToken_; }
    std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
    std::optional<std::string> unknownToken() const override { return unknownToken_; }
    std::optional<int64_t> unknownTokenId() const override { return unknownTokenId_; }
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

private:
    // Refuses vocabularies that cannot be right (TokenizerError::mismatchedConfig naming the problem).
    void validate(const Config& tokenizerData, const AddedTokens& addedTokens) const;
    std::vector<std::string_view> mergeSymbols(std::string_view token) const;
    std::optional<int64_t> idOf(std::string_view token) const;
    std::vector<std::string> tokenizeUncached(const std::string& text) const;

    // Words repeat in speech, so the tokens of short pieces are remembered. The result of a piece
    // never changes, so the cache only saves work; it is bounded and emptied when full.
    mutable std::shared_mutex cacheMutex_;
    mutable std::unordered_map<std::string, std::vector<std::string>, StringHash, std::equal_to<>> cache_;

    std::unordered_map<BytePair, int64_t, BytePairHash, BytePairEqual> bpeRanks_;
    TokenIds tokensToIds_;
    IdTable idsToTokens_;
    std::optional<std::string> bosToken_;
    std::optional<int64_t> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int64_t> eosTokenId_;
    std::optional<std::string> unknownToken_;
    std::optional<int64_t> unknownTokenId_;
    bool fuseUnknownTokens_ = false;
};

}  // namespace tessar
