/*
 * Declares a subword model assembled from two helpers, one that cuts text into words and one that
 * cuts a word into vocabulary pieces. The model owns the token-to-id table and the reverse table,
 * while the subword helper holds just a pointer to a table. That pointer ties their lifetimes
 * together, which is why member order and copying matter here.
 */
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "TessarCore/External/Tokenizers/TokenTables.h"
#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

// The basic split before WordPiece: accent folding and lower-casing, whitespace and punctuation.
class BasicTokenizer {
public:
    explicit BasicTokenizer(bool doLowerCase) : doLowerCase_(doLowerCase) {}
    std::vector<std::string> tokenize(const std::string& text) const;

    bool doLowerCase() const { return doLowerCase_; }
    const std::vector<std::string>& neverSplit() const { return neverSplit_; }

private:
    bool doLowerCase_;
    std::vector<std::string> neverSplit_{"[UNK]", "[SEP]", "[PAD]", "[CLS]", "[MASK]"};
};

// Greedy longest-match subword split with the "##" continuation prefix.
class WordpieceTokenizer {
public:
    // Keeps the address of `vocab`, not a copy. The table must outlive this object, so a temporary
    // must not be passed.
    explicit WordpieceTokenizer(const TokenIds& vocab) : vocab_(&vocab) {}
    std::vector<std::string> tokenize(const std::string& word) const;

    const std::string& unkToken() const { return unkToken_; }
    int maxInputCharsPerWord() const { return 100; }

private:
    const TokenIds* vocab_;
    std::string unkToken_ = "[UNK]";
};

// The WordPiece model.
class BertTokenizer : public PreTrainedTokenizerModel {
public:
    BertTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens& addedTokens);
    BertTokenizer(TokenIds vocab, const std::optional<std::vector<std::string>>& merges,
                  bool tokenizeChineseChars, std::optional<std::string> bosToken,
                  std::optional<std::string> eosToken, bool fuseUnknownTokens, bool doLowerCase);
    // A memberwise copy would duplicate the raw pointer inside wordpieceTokenizer_, leaving the
    // copy tied to the source's table. Declaring these as deleted also suppresses the implicit
    // moves.
    BertTokenizer(const BertTokenizer&) = delete;
    BertTokenizer& operator=(const BertTokenizer&) = delete;

    std::vector<std::string> tokenize(const std::string& text) const override;

    std::optional<int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int64_t id) const override { return idsToTokens_.token(id); }
    std::optional<std::string> bosToken() const override { return bosToken_; }
    std::optional<int64_t> bosTokenId() const override { return bosTokenId_; }
    std::optional<std::string> eosToken() const override { return eosToken_; }
    std::optional<int64_t> eosTokenId() const override { return eosTokenId_; }
    // Taken from the subword helper so that the model and the helper report the same unknown
    // token.
    std::optional<std::string> unknownToken() const override { return wordpieceTokenizer_.unkToken(); }
    std::optional<int64_t> unknownTokenId() const override;
    bool fuseUnknownTokens() const override { return fuseUnknownTokens_; }

    int maxLen() const { return 512; }

private:
    // Members are initialised in declaration order, so this table exists before
    // wordpieceTokenizer_ is built and can be given its address. Keep it above that member.
    TokenIds vocab_;
    IdTable idsToTokens_;
    BasicTokenizer basicTokenizer_;
    WordpieceTokenizer wordpieceTokenizer_;
    bool tokenizeChineseChars_;
    std::optional<std::string> bosToken_;
    std::optional<int64_t> bosTokenId_;
    std::optional<std::string> eosToken_;
    std::optional<int64_t> eosTokenId_;
    bool fuseUnknownTokens_;
};

}  // namespace tessar
