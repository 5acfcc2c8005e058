#pragma once

#include <cstdint>
#include <initializer_list>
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

// One input row of each of B windows (a decoder step) through a linear layer: y [B, out] =
// x [B, in] W^T + b in one pass over W, through the exact GELU when gelu, added to y when
// residual. Several projections of a list run in one parallel loop. A weight that is not
// packed goes row by row.
struct StepProjection {
    const Linear* linear;
    const float* x;
    float* y;
    bool gelu = false, residual = false;
};
void projectSteps(int64_t B, std::initializer_list<StepProjection> list);

}  // namespace platform::runtime
