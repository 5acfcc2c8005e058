#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Narvox/Core/WhisperTokenizer.h"
#include "TessarCore/TokenizerWrapper.h"

namespace narvox {

// The Whisper tokenizer: a general tokenizer plus the special ids, resolved once from its own
// vocabulary (with Whisper's ids where it lacks a token), the language tokens and the word split.
class WhisperTokenizerWrapper : public WhisperTokenizer {
public:
    WhisperTokenizerWrapper(tessar::TokenizerWrapper tokenizer, std::optional<std::filesystem::path> tokenizerFolder);

    std::vector<int64_t> encode(const std::string& text) const override;
    std::string decode(const std::vector<int64_t>& tokens) const override;
    std::optional<int64_t> convertTokenToId(const std::string& token) const override;
    std::optional<std::string> convertIdToToken(int64_t id) const override;
    const SpecialTokens& specialTokens() const override { return specialTokens_; }
    const std::set<int64_t>& allLanguageTokens() const override { return allLanguageTokens_; }

    // Words of the ids: per complete character group for text in Chinese, Japanese, Thai, Lao,
    // Burmese or Cantonese scripts, otherwise on spaces.
    WordTokens splitToWordTokens(const std::vector<int64_t>& tokenIds) const override;
    virtual WordTokens splitTokensOnUnicode(const std::vector<int64_t>& tokens) const;
    virtual WordTokens splitTokensOnSpaces(const std::vector<int64_t>& tokens) const;

    const tessar::TokenizerWrapper& tokenizer() const { return tokenizer_; }
    const std::optional<std::filesystem::path>& tokenizerFolder() const { return tokenizerFolder_; }

    // The dominant language of a text as a two- or three-letter code, from its scripts; nothing
    // when it holds no letters.
    static std::optional<std::string> dominantLanguage(const std::string& text);

private:
    tessar::TokenizerWrapper tokenizer_;
    std::optional<std::filesystem::path> tokenizerFolder_;
    SpecialTokens specialTokens_;
    std::set<int64_t> allLanguageTokens_;
};

}  // namespace narvox
