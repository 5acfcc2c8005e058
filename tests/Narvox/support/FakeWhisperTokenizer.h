/*
 * Stands in for the real tokenizer with text taken from a fixed id table. Decoding and word
 * splitting both go through textOf, which gives an id missing from the table a generated name, so
 * no id is an error. Encoding has no implementation behind it and returns an empty list, so code
 * that needs ids from text can't be exercised with it.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "Narvox/Core/WhisperTokenizer.h"

namespace narvox::test {

// A tokenizer over a small table of id -> text, for the logic that only decodes and splits.
// Words are split at texts that begin with a space, as the real space split does for plain text.
class FakeWhisperTokenizer : public WhisperTokenizer {
public:
    explicit FakeWhisperTokenizer(std::map<int64_t, std::string> vocabulary = {}) : vocabulary_(std::move(vocabulary)) {}

    std::vector<int64_t> encode(const std::string&) const override { return {}; }
    std::string decode(const std::vector<int64_t>& tokens) const override {
        std::string out;
        for (int64_t t : tokens) out += textOf(t);
        return out;
    }
    // Searches the table in ascending id order, so the lowest id wins when two share a text.
    // Generated names such as "t5" are not found.
    std::optional<int64_t> convertTokenToId(const std::string& token) const override {
        for (const auto& [id, text] : vocabulary_)
            if (text == token) return id;
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(int64_t id) const override { return textOf(id); }
    const SpecialTokens& specialTokens() const override { return special_; }
    const std::set<int64_t>& allLanguageTokens() const override { return languages_; }
    WordTokens splitToWordTokens(const std::vector<int64_t>& ids) const override {
        WordTokens out;
        for (int64_t id : ids) {
            const std::string t = textOf(id);
            const bool special = id >= special_.specialTokenBegin;
            // The empty check comes first because the else branch needs a last word to extend.
            // Texts " he", "llo", " you" give the words " hello" and " you".
            if (out.words.empty() || special || (!t.empty() && t[0] == ' ')) {
                out.words.push_back(t);
                out.wordTokens.push_back({id});
            } else {
                out.words.back() += t;
                out.wordTokens.back().push_back(id);
            }
        }
        return out;
    }

    std::string textOf(int64_t id) const {
        if (auto it = vocabulary_.find(id); it != vocabulary_.end()) return it->second;
        // Tested before the special range, since an id past both bounds must print as a time:
        // timeTokenBegin + 50 gives "<|1.00|>".
        if (id >= special_.timeTokenBegin) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "<|%.2f|>", static_cast<double>(id - special_.timeTokenBegin) * 0.02);
            return buf;
        }
        if (id >= special_.specialTokenBegin) return "<|" + std::to_string(id) + "|>";
        return "t" + std::to_string(id);
    }

    SpecialTokens special_;
    std::set<int64_t> languages_{50259, 50260, 50261};
    std::map<int64_t, std::string> vocabulary_;
};

}  // namespace narvox::test
