#include "Platform/ML/Runtime/Layers/Linear.h"

#include "Platform/ML/Runtime/Ops/Products.h"

namespace platform::runtime {

Linear::Linear(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, bool bias)
    : weight_(&w.get(prefix + ".weight", {out, in})), in_(in), out_(out) {
    if (bias) bias_ = w.vector(prefix + ".bias", out);
}

void Linear::forward(const float* x, int64_t rows, float* y) const { ops::linear(x, rows, in_, *weight_, bias(), y); }

}  // namespace platform::runtime
