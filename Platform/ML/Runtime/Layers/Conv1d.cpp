/*
 * Turns a 1-d convolution into a matrix product: each output step's input window becomes one row,
 * and the rows go through the linear kernels.
 */
#include "Platform/ML/Runtime/Layers/Conv1d.h"

#include "Platform/ML/Runtime/Ops/Products.h"

namespace platform::runtime {

Conv1d::Conv1d(const WeightSet& w, const std::string& prefix, int64_t in, int64_t out, int64_t kernel, int64_t stride, int64_t padding)
    : in_(in), kernel_(kernel), stride_(stride), padding_(padding) {
    weight_ = &w.get(prefix + ".weight", {out, in, kernel});
    bias_ = w.vector(prefix + ".bias", out);
    out_ = out;
}

Tensor Conv1d::forward(const Tensor& x, bool gelu) const {
    const int64_t T = x.dim(0);
    const int64_t To = outputLength(T);
    const int64_t cols = in_ * kernel_;
    // Padded positions are skipped below, so the padding relies on a new tensor starting as zeros.
    Tensor col({To, cols});
    for (int64_t t = 0; t < To; ++t) {
        float* row = col.row(t);
        for (int64_t k = 0; k < kernel_; ++k) {
            const int64_t src = t * stride_ + k - padding_;
            if (src < 0 || src >= T) continue;  // zero padding
            const float* xr = x.row(src);
            // Channel first, then tap, as in the weight: with kernel 3, channel 2 at tap 1 goes to
            // column 7.
            for (int64_t c = 0; c < in_; ++c) row[c * kernel_ + k] = xr[c];
        }
    }
    Tensor y({To, out_});
    if (gelu) ops::linearGelu(col.data(), To, cols, *weight_, bias_.data(), y.data());
    else ops::linear(col.data(), To, cols, *weight_, bias_.data(), y.data());
    return y;
}

}  // namespace platform::runtime
