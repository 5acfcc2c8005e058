/*
 * Passes text, token and id conversions straight to one shared tokenizer, reached through a
 * pointer to const. Nothing is cached or changed on the way, so results and exceptions are the
 * tokenizer's own. The pointer given at construction is the only state.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "TessarCore/External/Tokenizers/Tokenizer.h"

namespace tessar {

// The face of a tokenizer to the speech package. The wrapped tokenizer never changes, so copies share
// it and any thread may use them.
class TokenizerWrapper {
public:
    // The pointer must not be null: it is stored unchecked and the forwarding methods dereference
    // it.
    explicit TokenizerWrapper(std::shared_ptr<const Tokenizer> impl) : impl_(std::move(impl)) {}

    // The reference is to the member itself, so copy the pointer to keep the tokenizer beyond this
    // wrapper's life.
    const std::shared_ptr<const Tokenizer>& impl() const { return impl_; }

    std::vector<std::string> tokenize(const std::string& text) const { return impl_->tokenize(text); }
    // Without the flag, the tokenizer's own overload decides about special tokens; no default is
    // set here.
    std::vector<int64_t> encode(const std::string& text) const { return impl_->encode(text); }
    std::vector<int64_t> encode(const std::string& text, bool addSpecialTokens) const {
        return impl_->encode(text, addSpecialTokens);
    }
    // The span only views the caller's ids, which must stay alive until the call returns.
    std::string decode(std::span<const int64_t> tokens) const { return impl_->decode(tokens); }
    std::string decode(std::span<const int64_t> tokens, bool skipSpecialTokens) const {
        return impl_->decode(tokens, skipSpecialTokens);
    }
    // Test the optional itself, not the number in it: an id of 0 is still a value.
    std::optional<int64_t> convertTokenToId(const std::string& token) const {
        return impl_->convertTokenToId(token);
    }
    std::vector<std::optional<int64_t>> convertTokensToIds(const std::vector<std::string>& tokens) const {
        return impl_->convertTokensToIds(tokens);
    }
    std::optional<std::string> convertIdToToken(int64_t id) const { return impl_->convertIdToToken(id); }
    std::vector<std::optional<std::string>> convertIdsToTokens(std::span<const int64_t> ids) const {
        return impl_->convertIdsToTokens(ids);
    }

    std::optional<std::string> bosToken() const { return impl_->bosToken(); }
    std::optional<int64_t> bosTokenId() const { return impl_->bosTokenId(); }
    std::optional<std::string> eosToken() const { return impl_->eosToken(); }
    std::optional<int64_t> eosTokenId() const { return impl_->eosTokenId(); }
    std::optional<std::string> unknownToken() const { return impl_->unknownToken(); }
    std::optional<int64_t> unknownTokenId() const { return impl_->unknownTokenId(); }

private:
    std::shared_ptr<const Tokenizer> impl_;
};

}  // namespace tessar
