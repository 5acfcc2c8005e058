#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "TessarCore/External/Hub/Config.h"
#include "TessarCore/External/Tokenizers/Decoder.h"
#include "TessarCore/External/Tokenizers/Normalizer.h"
#include "TessarCore/External/Tokenizers/PostProcessor.h"
#include "TessarCore/External/Tokenizers/PreTokenizer.h"
#include "TessarCore/External/Tokenizers/Regex.h"
#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

namespace TokenizerModel {
// The vocabulary model that tokenizer_config.json's tokenizer_class (without "Fast") names. An
// unregistered class is an error when strict, otherwise a byte-pair model with a warning line.
std::unique_ptr<TokenizingModel> from(const Config& tokenizerConfig, const Config& tokenizerData,
                                      const AddedTokens& addedTokens, bool strict);
}  // namespace TokenizerModel

// The tokenizer assembled from tokenizer_config.json and tokenizer.json: added tokens split off
// first, then normalizer, pre-tokenizer, vocabulary model and post-processor; back through the decoder
// and a clean-up of spaces. Complete when built; any thread may use it.
class PreTrainedTokenizer : public Tokenizer {
public:
    // Throws TokenizerError, or TessarCoreError for a stage configuration that cannot be built.
    PreTrainedTokenizer(const Config& tokenizerConfig, const Config& tokenizerData, bool strict = true);

    std::vector<std::string> tokenize(const std::string& text) const override;
    std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens = true) const override;
    std::string decode(std::span<const int64_t> tokens, bool skipSpecialTokens = false) const override;

    std::optional<int64_t> convertTokenToId(const std::string& token) const override {
        return model_->convertTokenToId(token);
    }
    std::optional<std::string> convertIdToToken(int64_t id) const override {
        return model_->convertIdToToken(id);
    }

    std::optional<std::string> bosToken() const override { return model_->bosToken(); }
    std::optional<int64_t> bosTokenId() const override { return model_->bosTokenId(); }
    std::optional<std::string> eosToken() const override { return model_->eosToken(); }
    std::optional<int64_t> eosTokenId() const override { return model_->eosTokenId(); }
    std::optional<std::string> unknownToken() const override { return model_->unknownToken(); }
    std::optional<int64_t> unknownTokenId() const override { return model_->unknownTokenId(); }
    bool fuseUnknownTokens() const { return model_->fuseUnknownTokens(); }

    std::vector<std::string> preTokenize(const std::string& text, PreTokenizerOptions options) const;
    std::string normalize(const std::string& text) const;
    std::vector<std::string> postProcess(const std::vector<std::string>& tokens, bool addSpecialTokens) const;
    std::vector<std::string> decodeTokens(const std::vector<std::string>& tokens) const;
    std::string cleanUp(const std::string& text) const;
    std::vector<std::string> fuseUnknown(const std::vector<std::string>& tokens) const;

    const TokenizingModel& model() const { return *model_; }
    const std::unordered_set<std::string>& addedTokens() const { return addedTokens_; }
    const std::unordered_map<std::string, int64_t>& specialTokens() const { return specialTokens_; }
    const Config& tokenizerConfig() const { return tokenizerConfig_; }

private:
    bool isSpecial(int64_t id) const;

    std::unique_ptr<TokenizingModel> model_;
    std::unordered_set<std::string> addedTokens_;
    std::unordered_map<std::string, int64_t> specialTokens_;
    std::vector<bool> isSpecialId_;  // by id, for the decode loop
    std::optional<Regex> addedTokensRegex_;
    std::unique_ptr<PreTokenizer> preTokenizer_;
    std::unique_ptr<Normalizer> normalizer_;
    std::unique_ptr<PostProcessor> postProcessor_;
    std::unique_ptr<Decoder> decoder_;
    Config tokenizerConfig_;
    bool cleanUpTokenizationSpaces_ = true;
};

}  // namespace tessar
