/*
 * Supplies the batch conversions of whole tokenizers and vocabulary models, which loop over the
 * virtual single-item lookups, and reads special-token text from configuration values that may be
 * a string or an object.
 */
#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

std::vector<std::optional<int64_t>> Tokenizer::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
    std::vector<std::optional<int64_t>> ids;
    ids.reserve(tokens.size());
    // Results stay aligned with the input: a token the override cannot convert leaves nullopt in
    // its position instead of being dropped.
    for (const std::string& token : tokens) ids.push_back(convertTokenToId(token));
    return ids;
}

std::vector<std::optional<std::string>> Tokenizer::convertIdsToTokens(std::span<const int64_t> ids) const {
    std::vector<std::optional<std::string>> tokens;
    tokens.reserve(ids.size());
    for (int64_t id : ids) tokens.push_back(convertIdToToken(id));
    return tokens;
}

std::vector<std::optional<int64_t>> TokenizingModel::convertTokensToIds(
    const std::vector<std::string>& tokens) const {
    std::vector<std::optional<int64_t>> ids;
    ids.reserve(tokens.size());
    for (const std::string& token : tokens) ids.push_back(convertTokenToId(token));
    return ids;
}

std::vector<std::optional<std::string>> TokenizingModel::convertIdsToTokens(
    std::span<const int64_t> ids) const {
    std::vector<std::optional<std::string>> tokens;
    tokens.reserve(ids.size());
    for (int64_t id : ids) tokens.push_back(convertIdToToken(id));
    return tokens;
}

std::optional<std::string> addedTokenAsString(const std::optional<Config>& value) {
    if (!value) return std::nullopt;
    if (auto text = value->string()) return text;
    // Reached only when the value is not itself a string; an object without a string `content`
    // gives nullopt.
    return (*value)["content"].string();
}

namespace TokenizerModel {
std::optional<std::string> unknownToken(const Config& tokenizerConfig) {
    const Config& unk = tokenizerConfig["unkToken"];
    // The object form is tried first here, the reverse of addedTokenAsString, and a plain string
    // is the fallback.
    if (auto content = unk["content"].string()) return content;
    return unk.string();
}
}  // namespace TokenizerModel

}  // namespace tessar
