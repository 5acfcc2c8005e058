#pragma once

#include <memory>

namespace platform {
class MLMultiArray;
}

namespace narvox {

// The text decoder's key cache, value cache and alignment weights, carried with a window's result.
struct DecodingCache {
    std::shared_ptr<platform::MLMultiArray> keyCache;
    std::shared_ptr<platform::MLMultiArray> valueCache;
    std::shared_ptr<platform::MLMultiArray> alignmentWeights;
};

}  // namespace narvox
