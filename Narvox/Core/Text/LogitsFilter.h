#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "Narvox/Core/WhisperTokenizer.h"
#include "Platform/ML/MLMultiArray.h"

namespace narvox {

// Writes -inf into the logits of tokens that must not be chosen at the next position.
// Logits are a [1, 1, V] array of 16-bit floats, changed in place; the same handle is returned.
class LogitsFiltering {
public:
    virtual ~LogitsFiltering() = default;
    virtual platform::MLMultiArray filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>& tokens) = 0;
};

// A fixed list of ids, suppressed at every position. Negative ids and ids past the vocabulary
// suppress nothing.
class SuppressTokensFilter : public LogitsFiltering {
public:
    explicit SuppressTokensFilter(std::vector<int64_t> suppressTokens);
    platform::MLMultiArray filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>& tokens) override;

    const std::vector<int64_t> suppressTokens;
};

// Blank and end-of-text are not allowed as the first sampled token.
class SuppressBlankFilter : public LogitsFiltering {
public:
    SuppressBlankFilter(SpecialTokens specialTokens, int64_t sampleBegin);
    platform::MLMultiArray filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>& tokens) override;

    const SpecialTokens specialTokens;
    const int64_t sampleBegin;
};

// Whisper's timestamp rules: timestamps come in pairs, never decrease, and win when their total
// probability beats every single text token.
class TimestampRulesFilter : public LogitsFiltering {
public:
    TimestampRulesFilter(SpecialTokens specialTokens, int64_t sampleBegin, std::optional<int64_t> maxInitialTimestampIndex,
                         bool isModelMultilingual);
    platform::MLMultiArray filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>& tokens) override;

    const SpecialTokens specialTokens;
    const int64_t sampleBegin;
    // Kept with the filter; no rule reads it.
    const std::optional<int64_t> maxInitialTimestampIndex;
    const bool isModelMultilingual;

private:
    std::optional<int64_t> sampleBeginFor(const std::vector<int64_t>& tokens) const;
};

// Language detection: only language tokens keep their logits.
class LanguageLogitsFilter : public LogitsFiltering {
public:
    LanguageLogitsFilter(std::set<int64_t> allLanguageTokens, int64_t logitsDim, int64_t sampleBegin);
    platform::MLMultiArray filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>& tokens) override;

    const std::set<int64_t> allLanguageTokens;
    const int64_t logitsDim;
    const int64_t sampleBegin;
    // Every id below logitsDim that is not a language token, ascending.
    const std::vector<int64_t>& nonLanguageTokenIndexes() const { return nonLanguageTokenIndexes_; }

private:
    std::vector<int64_t> nonLanguageTokenIndexes_;
};

namespace logits {

// The logits row of a [1, 1, V] float16 array: its first element and length. Nothing when the
// array is not float16 or its last dimension is not contiguous.
struct HalfRow {
    uint16_t* data = nullptr;
    size_t count = 0;
};
std::optional<HalfRow> halfRow(platform::MLMultiArray& logits);

}  // namespace logits

}  // namespace narvox
