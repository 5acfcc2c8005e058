/*
 * Turns encoded token lists into the final list a model reads, placing special tokens around one
 * text or a pair. PostProcessorFactory picks the class by `type`, and constructors check the
 * required members, so a faulty configuration throws before any tokens arrive. postProcess() then
 * only reads the stored settings and builds a new list. A Sequence chains processors, and the pair
 * goes to the first one alone.
 */
#include "TessarCore/External/Tokenizers/PostProcessor.h"

#include <unicode/uchar.h>

#include "Platform/Foundation/UTF8.h"
#include "TessarCore/External/Tokenizers/UnicodeText.h"
#include "TessarCore/TessarCoreError.h"

namespace tessar {

namespace {

// For tokens a processor cannot work without. The thrown message names the member, for example
// "Missing `sep` processor configuration".
Config::Token specialToken(const Config& config, const char* member) {
    std::optional<Config::Token> token = config[member].token();
    if (!token) {
        throw TessarCoreError::invalidConfiguration(std::string("Missing `") + member +
                                                    "` processor configuration");
    }
    return *token;
}

void append(std::vector<std::string>& out, const std::vector<std::string>& tokens) {
    out.insert(out.end(), tokens.begin(), tokens.end());
}

// Narrower than White_Space: a newline is a control character by category, so it is not blank
// here, while U+00A0 is.
bool isBlank(char32_t c) {
    return c == '\t' || unicode::generalCategory(c) == U_SPACE_SEPARATOR;
}

// Offsets of the scalar starts of a text.
std::vector<size_t> scalarStarts(const std::string& text) {
    std::vector<size_t> starts;
    size_t i = 0;
    while (i < text.size()) {
        starts.push_back(i);
        platform::utf8::next(text, i);
    }
    // The extra entry for the end lets s[k + 1] - s[k] give the byte length of the last scalar
    // too. "aé" gives 0, 1, 3, and an empty text gives a single 0.
    starts.push_back(text.size());
    return starts;
}

// Works in scalar indexes and turns them into byte offsets through `s` only when cutting, so a
// multi-byte character is never split.
std::string trimRoberta(const std::string& token, bool addPrefixSpace) {
    const std::vector<size_t> s = scalarStarts(token);
    const size_t n = s.size() - 1;
    auto scalarAt = [&](size_t k) {
        // A copy, because decoding advances the offset and `s` must keep its values.
        size_t offset = s[k];
        return platform::utf8::next(token, offset);
    };
    if (addPrefixSpace) {
        // Runs of White_Space at either end shrink to one character; a token made only of white space
        // keeps at most one.
        size_t lead = 0;
        while (lead < n && unicode::isWhiteSpace(scalarAt(lead))) ++lead;
        if (lead == n) {
            if (n <= 1) return token;
            return n == 2 ? std::string() : token.substr(s[n - 1], s[n] - s[n - 1]);
        }
        // At least one scalar is not white space from here on, so the two runs cannot overlap.
        size_t trail = 0;
        while (trail < n && unicode::isWhiteSpace(scalarAt(n - 1 - trail))) ++trail;
        // Keeps the innermost white space of each run. Two spaces, "ab" and three spaces make n =
        // 7, lead = 2 and trail = 3, so begin = 1 and end = 5, which leaves " ab ". A run of one
        // is left as it is.
        const size_t begin = lead > 1 ? lead - 1 : 0;
        const size_t end = trail > 1 ? n - trail + 1 : n;
        return token.substr(s[begin], s[end] - s[begin]);
    }
    // Without the prefix space, blanks are removed entirely at both ends. If there is nothing
    // else, `begin` reaches `end` and the result is empty.
    size_t begin = 0;
    size_t end = n;
    while (begin < end && isBlank(scalarAt(begin))) ++begin;
    while (end > begin && isBlank(scalarAt(end - 1))) --end;
    return token.substr(s[begin], s[end] - s[begin]);
}

}  // namespace

std::unique_ptr<PostProcessor> PostProcessorFactory::fromConfig(const Config& config) {
    std::optional<std::string> type = config["type"].string();
    if (!type) return nullptr;
    const std::string& t = *type;
    if (t == "TemplateProcessing") return std::make_unique<TemplateProcessing>(config);
    if (t == "ByteLevel") return std::make_unique<ByteLevelPostProcessor>();
    if (t == "RobertaProcessing") return std::make_unique<RobertaProcessing>(config);
    if (t == "BertProcessing") return std::make_unique<BertProcessing>(config);
    if (t == "Sequence") return std::make_unique<SequenceProcessing>(config);
    throw TessarCoreError::invalidConfiguration("Unsupported PostProcessor type: " + t);
}

TemplateProcessing::TemplateProcessing(const Config& config) {
    const Config::Array* single = config["single"].array();
    // Both templates are required up front, even if no pair is ever passed.
    if (!single) throw TessarCoreError::invalidConfiguration("Missing `single` processor configuration");
    const Config::Array* pair = config["pair"].array();
    if (!pair) throw TessarCoreError::invalidConfiguration("Missing `pair` processor configuration");
    single_ = *single;
    pair_ = *pair;
}

std::vector<std::string> TemplateProcessing::postProcess(
    const std::vector<std::string>& tokens, const std::optional<std::vector<std::string>>& tokensPair,
    bool addSpecialTokens) const {
    // The presence of a pair selects the template, not its content: an empty second list still
    // uses `pair`.
    const Config::Array& items = tokensPair ? pair_ : single_;
    std::vector<std::string> out;
    out.reserve(tokens.size() + items.size() + (tokensPair ? tokensPair->size() : 0));
    for (const Config& item : items) {
        // Special tokens come from the template by their id text. With the items [CLS], A, [SEP]
        // and the tokens x, y the result is [CLS], x, y, [SEP], or just x, y when addSpecialTokens
        // is false.
        if (auto special = item["SpecialToken"]["id"].string()) {
            if (addSpecialTokens) out.push_back(std::move(*special));
            continue;
        }
        const std::optional<std::string> sequence = item["Sequence"]["id"].string();
        // An item that is neither a special token nor a known sequence leaves the optional empty
        // or unmatched and adds nothing. "B" also adds nothing when there is no pair.
        if (sequence == "A") {
            append(out, tokens);
        } else if (sequence == "B" && tokensPair) {
            append(out, *tokensPair);
        }
    }
    return out;
}

RobertaProcessing::RobertaProcessing(const Config& config)
    : sep_(specialToken(config, "sep")),
      cls_(specialToken(config, "cls")),
      trimOffset_(config["trimOffset"].boolean().value_or(true)),
      addPrefixSpace_(config["addPrefixSpace"].boolean().value_or(true)) {}

// Lays out cls, first text, sep and, for a pair, sep, second text, sep. Two separators therefore
// stand between the texts, where BertProcessing puts one.
std::vector<std::string> RobertaProcessing::postProcess(
    const std::vector<std::string>& tokens, const std::optional<std::vector<std::string>>& tokensPair,
    bool) const {
    auto trimmed = [&](const std::vector<std::string>& list) {
        if (!trimOffset_) return list;
        std::vector<std::string> out;
        out.reserve(list.size());
        for (const std::string& token : list) out.push_back(trimRoberta(token, addPrefixSpace_));
        return out;
    };
    std::vector<std::string> out{cls_.text.string()};
    append(out, trimmed(tokens));
    out.push_back(sep_.text.string());
    // An empty second list counts as no pair, so it does not leave stray separators behind.
    if (tokensPair && !tokensPair->empty()) {
        out.push_back(sep_.text.string());
        append(out, trimmed(*tokensPair));
        out.push_back(sep_.text.string());
    }
    return out;
}

BertProcessing::BertProcessing(const Config& config)
    : sep_(specialToken(config, "sep")), cls_(specialToken(config, "cls")) {}

std::vector<std::string> BertProcessing::postProcess(
    const std::vector<std::string>& tokens, const std::optional<std::vector<std::string>>& tokensPair,
    bool addSpecialTokens) const {
    std::vector<std::string> out;
    // Without special tokens the two lists are simply joined, and nothing marks where the second
    // begins.
    if (!addSpecialTokens) {
        out = tokens;
        if (tokensPair) append(out, *tokensPair);
        return out;
    }
    out.push_back(cls_.text.string());
    append(out, tokens);
    out.push_back(sep_.text.string());
    if (tokensPair && !tokensPair->empty()) {
        append(out, *tokensPair);
        out.push_back(sep_.text.string());
    }
    return out;
}

SequenceProcessing::SequenceProcessing(const Config& config) {
    const Config::Array* elements = config["processors"].array();
    if (!elements) throw TessarCoreError::invalidConfiguration("Missing `processors` configuration");
    for (const Config& element : *elements) {
        // The factory returns null for an element without a `type`, and postProcess() dereferences
        // the entries unchecked, so such elements must be filtered out here. An unknown type still
        // throws.
        if (!element.dictionary() || !element["type"].string()) continue;
        processors_.push_back(PostProcessorFactory::fromConfig(element));
    }
}

std::vector<std::string> SequenceProcessing::postProcess(
    const std::vector<std::string>& tokens, const std::optional<std::vector<std::string>>& tokensPair,
    bool addSpecialTokens) const {
    if (processors_.empty()) return tokens;
    // Only the first processor sees the pair. Its output is a single list, so the later ones get
    // no pair; handing it on would let them add the second text again.
    std::vector<std::string> current = (*processors_.front())(tokens, tokensPair, addSpecialTokens);
    for (size_t i = 1; i < processors_.size(); ++i)
        current = (*processors_[i])(current, std::nullopt, addSpecialTokens);
    return current;
}

}  // namespace tessar
