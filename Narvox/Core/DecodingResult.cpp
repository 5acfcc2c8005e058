/*
 * Judges a decoded window by its scores against the optional limits in DecodingOptions, returning
 * at the first test that holds.
 */
#include "Narvox/Core/DecodingResult.h"

namespace narvox {

std::optional<DecodingFallback> DecodingFallback::decide(const DecodingOptions& options,
                                                         bool isFirstTokenLogProbTooLow, float noSpeechProb,
                                                         float compressionRatio, float avgLogProb) {
    if (isFirstTokenLogProbTooLow) return DecodingFallback(true, "firstTokenLogProbThreshold");
    // Tested before the two quality limits, so with the defaults a noSpeechProb of 0.7 ends as
    // silence even at a compression ratio of 3.0.
    if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold) {
        return DecodingFallback(false, "silence");
    }
    if (options.compressionRatioThreshold && compressionRatio > *options.compressionRatioThreshold) {
        return DecodingFallback(true, "compressionRatioThreshold");
    }
    if (options.logProbThreshold && avgLogProb < *options.logProbThreshold) {
        return DecodingFallback(true, "logProbThreshold");
    }
    return std::nullopt;
}

}  // namespace narvox
