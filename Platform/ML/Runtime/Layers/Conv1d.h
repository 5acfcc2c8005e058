#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/WeightSet.h"

namespace platform::runtime {

// 1-d convolution with "same"-style zero padding, as im2col + one product.
class Conv1d {
public:
    Conv1d() = default;
    Conv1d(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding);
    // x is [T, in] (time-major); returns [T_out, out], through the exact GELU when gelu.
    Tensor forward(const Tensor& x, bool gelu = false) const;
    int64_t outputLength(int64_t t) const { return (t + 2 * padding_ - kernel_) / stride_ + 1; }

private:
    const Weight* weight_ = nullptr;  // [out, in, kernel], read as the matrix [out, in*kernel]
    std::vector<float> bias_;
    int64_t in_ = 0, out_ = 0, kernel_ = 1, stride_ = 1, padding_ = 0;
};

}  // namespace platform::runtime
