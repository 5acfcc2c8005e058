/*
 * Holds the arrays a decoder step works on and rewinds the masks and the cache length.
 */
#include "Narvox/Core/DecodingInputs.h"

#include <algorithm>

namespace narvox {

DecodingInputs::DecodingInputs(std::vector<int64_t> prompt, platform::MLMultiArray ids, platform::MLMultiArray length,
                               platform::MLMultiArray keys, platform::MLMultiArray values,
                               platform::MLMultiArray alignment, platform::MLMultiArray updateMask,
                               platform::MLMultiArray paddingMask)
    : initialPrompt(std::move(prompt)),
      inputIds(std::move(ids)),
      cacheLength(std::move(length)),
      keyCache(std::move(keys)),
      valueCache(std::move(values)),
      alignmentWeights(std::move(alignment)),
      kvCacheUpdateMask(std::move(updateMask)),
      decoderKeyPaddingMask(std::move(paddingMask)) {}

// A mask that is not two-dimensional counts as 0 positions, and reset() then clears only the
// length.
int64_t DecodingInputs::cachePositions() const {
    const auto& shape = kvCacheUpdateMask.shape();
    return shape.size() == 2 ? shape[1] : 0;
}

void DecodingInputs::reset(int64_t maxTokenContext) {
    cacheLength.setScalar({0}, 0);
    // Positions beyond the cache are not touched.
    const int64_t m = std::min(maxTokenContext, cachePositions());
    // With 224 asked for and 448 positions, m is 224 and entries 224 to 447 keep their values.
    if (m < 1) return;
    // The masks use different values: padding has 0 for open and -10000 for closed, the update
    // mask 1 and 0.
    decoderKeyPaddingMask.setScalar({0, 0}, 0);
    kvCacheUpdateMask.setScalar({0, 0}, 1);
    for (int64_t i = 1; i < m; ++i) {
        decoderKeyPaddingMask.setScalar({0, i}, -10000);
        kvCacheUpdateMask.setScalar({0, i}, 0);
    }
}

}  // namespace narvox
