/*
 * Holds the learned scale and shift of a normalization over rows of d floats and writes the result
 * to a buffer of the caller.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/WeightSet.h"

namespace platform::runtime {

class LayerNorm {
public:
    LayerNorm() = default;
    LayerNorm(const WeightSet& w, const std::string& prefix, int64_t d, float eps = 1e-5f);
    void forward(const float* x, int64_t rows, float* y) const;

private:
    std::vector<float> gamma_, beta_;
    int64_t d_ = 0;
    float eps_ = 1e-5f;
};

}  // namespace platform::runtime
