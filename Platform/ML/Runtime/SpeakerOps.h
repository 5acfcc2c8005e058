#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// Ops of the speaker networks. Convolutions are tiled im2col + one single-threaded sgemm per
// tile, so the column buffer of a tile stays in cache and tiles run on the pool; element-wise
// parts are plain loops the compiler vectorises (-march=native).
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

// Instance normalisation of each row of x [C, T] in place (biased variance), then gamma/beta.
void instanceNorm(float* x, int64_t C, int64_t T, const float* gamma, const float* beta, float eps);
// Mean and (biased) variance of x[0..n), accumulated in double.
std::pair<double, double> meanAndVariance(const float* x, int64_t n);

void leakyRelu(float* x, size_t n, float slope);
void absInPlace(float* x, size_t n);

// The recurrent weight whh [4H, H] in the layout lstmDirection reads: with AVX-512 and H a
// multiple of 8, panels of 32 gate columns [4H / 32][H][32]; otherwise whh as it is.
std::vector<float> packRecurrent(const float* whh, int64_t H);

// One direction of an LSTM layer over B sequences of T steps (gates i, f, g, o).
// gates [B, T, 4H] holds x W_ih^T + b_ih + b_hh on entry and is overwritten; `packed` is
// packRecurrent(whh). h of step t goes to out[(b * T + t) * outStride + j]. Each step is one
// product of the B sequences' states with the recurrent weight.
void lstmDirection(float* gates, int64_t B, int64_t T, int64_t H, const float* packed, bool reverse, float* out,
                   int64_t outStride);

// The LSTM cell update of one row: gates [4H] (i, f, g, o pre-activations) and the cell c [H]
// -> c, h [H]. Vectorised sigmoid and tanh with AVX-512.
void lstmCell(const float* gates, int64_t H, float* c, float* h);

// Weighted mean and (unbiased, frequency-weighted) standard deviation of each row of
// x [D, T] with weights w [T]: out = [mean(D), std(D)].
void weightedStats(const float* x, int64_t D, int64_t T, const float* w, float* out);

}  // namespace platform::runtime::ops
