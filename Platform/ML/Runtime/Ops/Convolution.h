#pragma once

#include <cstdint>

// Convolutions as tiled im2col + one single-threaded sgemm per tile, so the column buffer of a
// tile stays in cache and tiles run on the pool (PackedConv.h has the packed direct form), and
// pooling.
namespace platform::runtime::ops {

// 1-d convolution without padding, one sequence, single-threaded: x [cin, T] -> y [cout, Tout],
// Tout = (T - k) / stride + 1; w [cout, cin * k]; bias may be null.
void conv1d(const float* x, int64_t cin, int64_t T, const float* w, const float* bias, int64_t cout,
            int64_t k, int64_t stride, float* y);

// 2-d convolution, square kernel, zero padding, on the pool: x [cin, H, W] -> y [cout, Ho, Wo];
// w [cout, cin * k * k]. Then y = relu?(y + bias[c] + residual) with bias/residual optional.
void conv2d(const float* x, int64_t cin, int64_t H, int64_t W, const float* w, int64_t cout, int64_t k,
            int64_t stride, int64_t pad, const float* bias, const float* residual, bool relu, float* y);

// Max pooling of each row of x [C, T] with window k and step `stride`, no padding.
void maxPool1d(const float* x, int64_t C, int64_t T, int64_t k, int64_t stride, float* y);

}  // namespace platform::runtime::ops
