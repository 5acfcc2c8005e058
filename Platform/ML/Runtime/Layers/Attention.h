#pragma once

#include <cstdint>
#include <string>

#include "Platform/ML/Runtime/Layers/Linear.h"

namespace platform::runtime {

// Query/key/value/output projections of one attention (key without bias, as Whisper has it).
struct AttentionWeights {
    AttentionWeights() = default;
    AttentionWeights(const WeightSet& w, const std::string& prefix, int64_t d);
    Linear q, k, v, out;
};

}  // namespace platform::runtime
