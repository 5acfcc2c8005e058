#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Narvox/Core/DecodingCache.h"
#include "Platform/ML/MLMultiArray.h"

namespace narvox {

// The decoder's state between token steps: the forced prompt, the one-token inputs, the key and
// value caches [1, E, 1, S], the alignment matrix [S, W] and the two masks [1, S]. One instance
// serves every window of a transcription run; it is not locked.
class DecodingInputs {
public:
    DecodingInputs(std::vector<int64_t> initialPrompt, platform::MLMultiArray inputIds,
                   platform::MLMultiArray cacheLength, platform::MLMultiArray keyCache,
                   platform::MLMultiArray valueCache, platform::MLMultiArray alignmentWeights,
                   platform::MLMultiArray kvCacheUpdateMask, platform::MLMultiArray decoderKeyPaddingMask);

    // Reopens position 0 and closes positions 1 ... maxTokenContext - 1 of the masks, and sets the
    // cache length to 0. Caches, alignment weights, input ids and the prompt keep their contents.
    void reset(int64_t maxTokenContext);

    // The number of cache positions (S).
    int64_t cachePositions() const;

    std::vector<int64_t> initialPrompt;
    platform::MLMultiArray inputIds;
    platform::MLMultiArray cacheLength;
    platform::MLMultiArray keyCache;
    platform::MLMultiArray valueCache;
    platform::MLMultiArray alignmentWeights;
    platform::MLMultiArray kvCacheUpdateMask;
    platform::MLMultiArray decoderKeyPaddingMask;
};

// One decoder step's inputs, shared with the decoding state rather than copied.
struct TextDecoderMLMultiArrayInputType {
    platform::MLMultiArray inputIds;
    platform::MLMultiArray cacheLength;
    platform::MLMultiArray keyCache;
    platform::MLMultiArray valueCache;
    platform::MLMultiArray kvCacheUpdateMask;
    platform::MLMultiArray encoderOutputEmbeds;
    platform::MLMultiArray decoderKeyPaddingMask;
};

// One decoder step's outputs: the next-token logits and this position's cache updates.
struct TextDecoderMLMultiArrayOutputType {
    std::optional<platform::MLMultiArray> logits;
    std::optional<DecodingCache> cache;
};

}  // namespace narvox
