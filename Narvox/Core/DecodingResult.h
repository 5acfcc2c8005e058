#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Narvox/Core/DecodingCache.h"
#include "Narvox/Core/DecodingOptions.h"
#include "Narvox/Core/TranscriptionTimings.h"

namespace narvox {

// Whether a window must be decoded again at the next temperature, and which test decided.
struct DecodingFallback {
    bool needsFallback = false;
    std::string fallbackReason;

    DecodingFallback() = default;
    DecodingFallback(bool needsFallback, std::string fallbackReason)
        : needsFallback(needsFallback), fallbackReason(std::move(fallbackReason)) {}

    // The first test that holds decides: a too unlikely first token, silence (no retry), the
    // compression ratio, the average log probability. No value when none holds.
    static std::optional<DecodingFallback> decide(const DecodingOptions& options,
                                                  bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                  float compressionRatio, float avgLogProb);
};

// What the decoding loop produces for one 30-second window.
struct DecodingResult {
    std::string language;
    std::map<std::string, float> languageProbs;
    std::vector<int64_t> tokens;
    std::vector<std::map<int64_t, float>> tokenLogProbs;
    std::string text;
    float avgLogProb = 0;
    float noSpeechProb = 0;
    float temperature = 0;
    float compressionRatio = 0;
    std::optional<DecodingCache> cache;
    std::optional<TranscriptionTimings> timings;
    std::optional<DecodingFallback> fallback;

    static DecodingResult emptyResults() { return DecodingResult{}; }
};

}  // namespace narvox
