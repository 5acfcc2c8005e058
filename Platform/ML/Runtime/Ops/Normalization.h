#pragma once

#include <cstdint>
#include <utility>

// Normalisations and statistics over rows, accumulated in double.
namespace platform::runtime::ops {

// Layer normalisation of each row of x [rows, d] into y (may alias x).
void layerNorm(const float* x, int64_t rows, int64_t d, const float* gamma, const float* beta, float eps, float* y);

// Instance normalisation of each row of x [C, T] in place (biased variance), then gamma/beta.
void instanceNorm(float* x, int64_t C, int64_t T, const float* gamma, const float* beta, float eps);
// Mean and (biased) variance of x[0..n), accumulated in double.
std::pair<double, double> meanAndVariance(const float* x, int64_t n);

// Weighted mean and (unbiased, frequency-weighted) standard deviation of each row of
// x [D, T] with weights w [T]: out = [mean(D), std(D)].
void weightedStats(const float* x, int64_t D, int64_t T, const float* w, float* out);
// The same for P weight rows w[i] at once, rows [d0, d1) of x: the statistics of weights i go
// to out + i * ldOut (means at d, deviations at D + d), each as the one-row form gives them. Each
// row of x is read once for all the weights.
void weightedStats(const float* x, int64_t D, int64_t T, const float* const* w, int64_t P, float* out, int64_t ldOut, int64_t d0,
                   int64_t d1);

}  // namespace platform::runtime::ops
