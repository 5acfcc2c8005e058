/*
 * Loads a layer norm's scale and shift, each of length d, and hands them with the epsilon to the
 * shared kernel for every call.
 */
#include "Platform/ML/Runtime/Layers/LayerNorm.h"

#include "Platform/ML/Runtime/Ops/Normalization.h"

namespace platform::runtime {

LayerNorm::LayerNorm(const WeightSet& w, const std::string& prefix, int64_t d, float eps)
    : gamma_(w.vector(prefix + ".weight", d)), beta_(w.vector(prefix + ".bias", d)), d_(d), eps_(eps) {}

void LayerNorm::forward(const float* x, int64_t rows, float* y) const {
    ops::layerNorm(x, rows, d_, gamma_.data(), beta_.data(), eps_, y);
}

}  // namespace platform::runtime
