/*
 * Applies linear layers to rows of floats, either one layer over many rows or several layers over
 * one row per window.
 */
#include "Platform/ML/Runtime/Layers/Linear.h"

#include <vector>

#include "Platform/ML/Runtime/Ops/Gemm.h"
#include "Platform/ML/Runtime/Ops/Products.h"

namespace platform::runtime {

// Only the weight's address is kept, so the weight must outlive the layer; the bias is the layer's
// own copy.
Linear::Linear(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, bool bias)
    : weight_(&w.get(prefix + ".weight", {out, in})), in_(in), out_(out) {
    if (bias) bias_ = w.vector(prefix + ".bias", out);
}

void Linear::forward(const float* x, int64_t rows, float* y) const { ops::linear(x, rows, in_, *weight_, bias(), y); }

void projectSteps(int64_t B, std::initializer_list<StepProjection> list) {
    std::vector<gemm::StepProduct> packed;
    for (const auto& p : list) {
        const Weight& w = p.linear->weight();
        if (w.packed()) {
            packed.push_back({p.x, &w, p.linear->bias(), p.y, p.gelu, p.residual});
            continue;
        }
        const int64_t in = p.linear->in(), out = p.linear->out();
        for (int64_t b = 0; b < B; ++b) {
            if (p.gelu) ops::linearGelu(p.x + b * in, 1, in, w, p.linear->bias(), p.y + b * out);
            else if (p.residual) ops::linearAdd(p.x + b * in, 1, in, w, p.linear->bias(), p.y + b * out);
            else ops::linear(p.x + b * in, 1, in, w, p.linear->bias(), p.y + b * out);
        }
    }
    // Packed projections wait until here, after the unpacked ones have run, so list order is not
    // execution order and no entry may read another's output.
    gemm::packedSteps(B, packed.data(), packed.size());
}

}  // namespace platform::runtime
