#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/Runtime/Layers/WeightSet.h"

namespace platform::runtime {

// y = x W^T + b over rows; W stays as loaded.
class Linear {
public:
    Linear() = default;
    Linear(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, bool bias = true);
    void forward(const float* x, int64_t rows, float* y) const;
    int64_t in() const { return in_; }
    int64_t out() const { return out_; }
    const Weight& weight() const { return *weight_; }
    const float* bias() const { return bias_.empty() ? nullptr : bias_.data(); }

private:
    const Weight* weight_ = nullptr;
    std::vector<float> bias_;
    int64_t in_ = 0, out_ = 0;
};

}  // namespace platform::runtime
