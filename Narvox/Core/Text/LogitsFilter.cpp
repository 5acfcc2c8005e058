/*
 * Edits a row of next-token scores so that the decoder can't pick tokens that break the rules of
 * its output. Each filterLogits compares the tokens so far with its start position where that
 * matters, gets a raw float16 view from halfRow, and suppresses ids through the LogitsMath
 * helpers. When halfRow rejects the array's type or layout, the filter returns it unchanged.
 */
#include "Narvox/Core/Text/LogitsFilter.h"

#include <algorithm>

#include "Narvox/Core/Text/LogitsMath.h"
#include "TessarCore/Logging.h"

namespace narvox {

namespace logits {

std::optional<HalfRow> halfRow(platform::MLMultiArray& logits) {
    if (logits.isPlaceholder() || logits.dataType() != platform::MLMultiArrayDataType::float16) return std::nullopt;
    const auto& shape = logits.shape();
    const auto& strides = logits.strides();
    // Only the last dimension may exceed 1, and it must be dense.
    for (size_t i = 0; i + 1 < shape.size(); ++i)
        if (shape[i] != 1) return std::nullopt;
    // A stride matters only when there is more than one element to step over. Shape {1, 1, 100}
    // with a last stride of 1 gives a row of 100 values. The row borrows the array's memory, so it
    // must not outlive the array.
    if (shape.back() > 1 && strides.back() != 1) return std::nullopt;
    return HalfRow{static_cast<uint16_t*>(logits.dataPointer()), static_cast<size_t>(logits.count())};
}

}  // namespace logits

// MARK: - SuppressTokensFilter

SuppressTokensFilter::SuppressTokensFilter(std::vector<int64_t> tokens) : suppressTokens(std::move(tokens)) {
    // Negative ids only cause this message: they stay in the list and are still passed to
    // logits::suppress.
    if (std::any_of(suppressTokens.begin(), suppressTokens.end(), [](int64_t t) { return t < 0; })) {
        tessar::Logging::debug(
            "SuppressTokensFilter: ignoring negative ids in suppressTokens; the -1 sentinel (suppress default "
            "non-speech tokens) is not supported");
    }
}

platform::MLMultiArray SuppressTokensFilter::filterLogits(platform::MLMultiArray logits, const std::vector<int64_t>&) {
    if (auto row = logits::halfRow(logits)) {
        for (int64_t t : suppressTokens) logits::suppress(row->data, row->count, t);
    }
    return logits;
}

// MARK: - SuppressBlankFilter

SuppressBlankFilter::SuppressBlankFilter(SpecialTokens special, int64_t begin)
    : specialTokens(special), sampleBegin(begin) {}

platform::MLMultiArray SuppressBlankFilter::filterLogits(platform::MLMultiArray logits,
                                                         const std::vector<int64_t>& tokens) {
    // Equality limits this to the first sampled token: with sampleBegin 3 it acts on a list of 3
    // tokens but not of 4, so blanks and the end token are available later.
    if (static_cast<int64_t>(tokens.size()) != sampleBegin) return logits;
    if (auto row = logits::halfRow(logits)) {
        logits::suppress(row->data, row->count, specialTokens.whitespaceToken);
        logits::suppress(row->data, row->count, specialTokens.endToken);
    }
    return logits;
}

// MARK: - TimestampRulesFilter

TimestampRulesFilter::TimestampRulesFilter(SpecialTokens special, int64_t begin, std::optional<int64_t> maxIndex,
                                           bool multilingual)
    : specialTokens(special), sampleBegin(begin), maxInitialTimestampIndex(maxIndex), isModelMultilingual(multilingual) {}

std::optional<int64_t> TimestampRulesFilter::sampleBeginFor(const std::vector<int64_t>& tokens) const {
    if (!isModelMultilingual) return sampleBegin;
    // Sampling starts right after the task token, but never before sampleBegin. A task token at
    // index 2 gives 3, or 4 when sampleBegin is 4. Without one in the first three tokens the
    // result is nullopt, and filterLogits leaves the row alone.
    for (size_t i = 0; i < std::min<size_t>(3, tokens.size()); ++i) {
        if (tokens[i] == specialTokens.transcribeToken || tokens[i] == specialTokens.translateToken) {
            return std::max<int64_t>(sampleBegin, static_cast<int64_t>(i) + 1);
        }
    }
    return std::nullopt;
}

platform::MLMultiArray TimestampRulesFilter::filterLogits(platform::MLMultiArray logits,
                                                          const std::vector<int64_t>& tokens) {
    const auto begin = sampleBeginFor(tokens);
    const auto count = static_cast<int64_t>(tokens.size());
    if (!begin || count < *begin) return logits;
    auto row = logits::halfRow(logits);
    if (!row) return logits;
    const int64_t ttb = specialTokens.timeTokenBegin;
    const auto n = static_cast<int64_t>(row->count);

    logits::suppress(row->data, row->count, specialTokens.noTimestampsToken);

    if (count > *begin) {
        const int64_t last = tokens.back();
        const bool lastWasTimestamp = last >= ttb;
        // A single sampled token counts as following a timestamp, and the short circuit keeps the
        // last prompt token from being read as a sampled one.
        const bool penultimateWasTimestamp = count - *begin == 1 || tokens[tokens.size() - 2] >= ttb;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp) {
                // Two timestamps in a row, or one at the very start, must be followed by something
                // other than a timestamp.
                logits::suppressRange(row->data, row->count, ttb, n);
            } else {
                // A timestamp after text needs a partner, so ids below endToken are barred;
                // endToken itself stays available.
                logits::suppressRange(row->data, row->count, 0, specialTokens.endToken);
            }
        }
        std::optional<int64_t> lastTimestamp;
        for (size_t i = static_cast<size_t>(*begin); i < tokens.size(); ++i)
            if (tokens[i] >= ttb) lastTimestamp = tokens[i];
        if (lastTimestamp) {
            // Timestamps can't go backwards. If the last one is ttb + 50, its partner may repeat
            // it, so suppression stops before ttb + 50; otherwise ttb + 50 is barred too and the
            // next must be later.
            const int64_t upper = (lastWasTimestamp && !penultimateWasTimestamp) ? *lastTimestamp : *lastTimestamp + 1;
            logits::suppressRange(row->data, row->count, ttb, upper);
        }
    }

    // Runs last so that the comparison sees the suppressions made above. The bounds ensure that
    // both the text part and the timestamp part are non-empty.
    if (ttb > 0 && ttb < n && logits::timestampMassAboveText(row->data, row->count, static_cast<size_t>(ttb))) {
        logits::suppressRange(row->data, row->count, 0, ttb);
    }
    return logits;
}

// MARK: - LanguageLogitsFilter

LanguageLogitsFilter::LanguageLogitsFilter(std::set<int64_t> languages, int64_t dim, int64_t begin)
    : allLanguageTokens(std::move(languages)), logitsDim(dim), sampleBegin(begin) {
    // The complement is built once here so that filtering only walks a list: a dim of 10 with
    // languages {3, 4} stores the other eight ids.
    for (int64_t i = 0; i < logitsDim; ++i)
        if (!allLanguageTokens.count(i)) nonLanguageTokenIndexes_.push_back(i);
}

platform::MLMultiArray LanguageLogitsFilter::filterLogits(platform::MLMultiArray logits,
                                                          const std::vector<int64_t>& tokens) {
    // Unlike SuppressBlankFilter, this acts at every length from sampleBegin onwards, not just at
    // the first sampled token.
    if (static_cast<int64_t>(tokens.size()) < sampleBegin) return logits;
    if (auto row = logits::halfRow(logits)) {
        for (int64_t i : nonLanguageTokenIndexes_) logits::suppress(row->data, row->count, i);
    }
    return logits;
}

}  // namespace narvox
