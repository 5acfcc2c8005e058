#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "TessarCore/External/Hub/Config.h"

namespace tessar {

// A whole tokenizer: text to tokens and ids, ids back to text. Complete when built and only read
// afterwards, so any thread may use it.
class Tokenizer {
public:
    virtual ~Tokenizer() = default;

    // The token strings of a text, before special tokens are added.
    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    // The ids of a text; the post-processor's special tokens only when asked.
    virtual std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens = true) const = 0;
    std::vector<int64_t> operator()(const std::string& text, bool addSpecialTokens = true) const {
        return encode(text, addSpecialTokens);
    }
    // The text of a list of ids, leaving out special tokens when asked.
    virtual std::string decode(std::span<const int64_t> tokens, bool skipSpecialTokens = false) const = 0;

    virtual std::optional<int64_t> convertTokenToId(const std::string& token) const = 0;
    std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
    std::vector<std::optional<std::string>> convertIdsToTokens(std::span<const int64_t> ids) const;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int64_t> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int64_t> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int64_t> unknownTokenId() const = 0;
};

// The vocabulary model inside a tokenizer (byte-pair, WordPiece or Unigram).
class TokenizingModel {
public:
    virtual ~TokenizingModel() = default;

    // The token strings of one pre-tokenized piece.
    virtual std::vector<std::string> tokenize(const std::string& text) const = 0;
    std::vector<std::string> operator()(const std::string& text) const { return tokenize(text); }

    virtual std::optional<int64_t> convertTokenToId(const std::string& token) const = 0;
    std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const;
    virtual std::optional<std::string> convertIdToToken(int64_t id) const = 0;
    std::vector<std::optional<std::string>> convertIdsToTokens(std::span<const int64_t> ids) const;

    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<int64_t> bosTokenId() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<int64_t> eosTokenId() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    virtual std::optional<int64_t> unknownTokenId() const = 0;
    // Whether runs of unknown tokens are fused into one.
    virtual bool fuseUnknownTokens() const = 0;
};

// Added-token contents to ids, as the pre-trained tokenizer gathered them.
using AddedTokens = std::unordered_map<std::string, int64_t>;

// A model built from tokenizer_config.json, tokenizer.json and the added tokens. Each such model has a
// constructor (const Config& tokenizerConfig, const Config& tokenizerData, const AddedTokens&) that
// may throw.
class PreTrainedTokenizerModel : public TokenizingModel {};

// A tokenizer_config.json value such as bos_token as text: a string itself, or an added-token
// object's string `content`.
std::optional<std::string> addedTokenAsString(const std::optional<Config>& value);

namespace TokenizerModel {
// The unknown token of tokenizer_config.json (unk_token as an object's `content` or as a string).
std::optional<std::string> unknownToken(const Config& tokenizerConfig);
}  // namespace TokenizerModel

}  // namespace tessar
