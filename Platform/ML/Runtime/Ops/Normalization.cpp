/*
 * Normalises rows of floats and takes their plain or weighted statistics, with the running sums in
 * double and the results stored as float. Layer norm chooses the scalar or AVX2 row routine once
 * per call and spreads the rows over the thread pool. Instance norm runs on the calling thread and
 * gets each channel's mean and variance from the plain statistics routine. The single-weight form
 * of the weighted statistics forwards to the many-weight form, so both share one set of formulas.
 * Nothing is kept between calls.
 */
#include "Platform/ML/Runtime/Ops/Normalization.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "Platform/ML/Runtime/Ops/Kernels.h"
#include "Platform/ML/Runtime/Ops/ThreadPool.h"

#include <immintrin.h>

namespace platform::runtime::ops {
namespace {

// One row of a layer norm: mean and variance summed in double, the row written in float as
// (x - mean) * inverse * gamma + beta.
void layerNormRow(const float* xr, int64_t d, const float* gamma, const float* beta, float eps, float* yr) {
    double mean = 0.0;
    for (int64_t i = 0; i < d; ++i) mean += xr[i];
    mean /= static_cast<double>(d);
    double var = 0.0;
    for (int64_t i = 0; i < d; ++i) {
        const double c = xr[i] - mean;
        var += c * c;
    }
    var /= static_cast<double>(d);
    // With a positive eps the root stays above zero even for a constant row, whose values then all
    // come out close to beta.
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float mu = static_cast<float>(mean);
    // The statistics are finished before the first write and each value is read before its own
    // slot is written, which is what lets yr be xr.
    for (int64_t i = 0; i < d; ++i) yr[i] = (xr[i] - mu) * inv * gamma[i] + beta[i];
}

// The same in vector lanes (eight double sums of each kind, the same float arithmetic per
// value): with one sum each, a window's layer norms took three times as long.
#pragma GCC push_options
#pragma GCC target("avx2,fma")
inline double hsum4(__m256d v) {
    // Folds the upper half onto the lower, then adds the two lanes left: [1, 2, 3, 4] becomes [4,
    // 6], then 10.
    const __m128d s = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(s, _mm_unpackhi_pd(s, s)));
}

void layerNormRowAvx2(const float* xr, int64_t d, const float* gamma, const float* beta, float eps, float* yr) {
    // Whole groups of eight go through the vectors and the rest through scalar tails: d = 20 gives
    // n8 = 16 and a tail of 4, and d below 8 is all tail.
    const int64_t n8 = d / 8 * 8;
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    for (int64_t i = 0; i < n8; i += 8) {
        const __m256 x = _mm256_loadu_ps(xr + i);
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(_mm256_castps256_ps128(x)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)));
    }
    // The lanes add in a different order from the scalar row, so the last bits of the mean and
    // variance may differ between the two.
    double mean = hsum4(_mm256_add_pd(s0, s1));
    for (int64_t i = n8; i < d; ++i) mean += xr[i];
    mean /= static_cast<double>(d);
    const __m256d m = _mm256_set1_pd(mean);
    __m256d v0 = _mm256_setzero_pd(), v1 = v0;
    for (int64_t i = 0; i < n8; i += 8) {
        const __m256 x = _mm256_loadu_ps(xr + i);
        const __m256d c0 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(x)), m);
        const __m256d c1 = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(x, 1)), m);
        v0 = _mm256_add_pd(v0, _mm256_mul_pd(c0, c0));
        v1 = _mm256_add_pd(v1, _mm256_mul_pd(c1, c1));
    }
    double var = hsum4(_mm256_add_pd(v0, v1));
    for (int64_t i = n8; i < d; ++i) {
        const double c = xr[i] - mean;
        var += c * c;
    }
    var /= static_cast<double>(d);
    const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
    const float mu = static_cast<float>(mean);
    const __m256 muv = _mm256_set1_ps(mu), iv = _mm256_set1_ps(inv);
    for (int64_t i = 0; i < n8; i += 8) {
        const __m256 c = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(xr + i), muv), iv), _mm256_loadu_ps(gamma + i));
        _mm256_storeu_ps(yr + i, _mm256_add_ps(c, _mm256_loadu_ps(beta + i)));
    }
    for (int64_t i = n8; i < d; ++i) yr[i] = (xr[i] - mu) * inv * gamma[i] + beta[i];
}
#pragma GCC pop_options

}  // namespace

void layerNorm(const float* x, int64_t rows, int64_t d, const float* gamma, const float* beta, float eps, float* y) {
    // Read once before the rows are split, so a change of path meanwhile cannot mix the two
    // routines within one call.
    const bool avx2 = kernels::avx2Active();
    ThreadPool::parallelFor(static_cast<size_t>(rows), 16, [&](size_t r0, size_t r1) {
        for (size_t r = r0; r < r1; ++r) {
            const float* xr = x + static_cast<int64_t>(r) * d;
            float* yr = y + static_cast<int64_t>(r) * d;
            if (avx2) layerNormRowAvx2(xr, d, gamma, beta, eps, yr);
            else layerNormRow(xr, d, gamma, beta, eps, yr);
        }
    });
}

// Takes two passes, since the deviations need the finished mean: {1, 2, 3} gives mean 2 and
// variance 2/3. n must be positive, as n = 0 divides zero by zero.
std::pair<double, double> meanAndVariance(const float* x, int64_t n) {
    double sum = 0.0, sq = 0.0;
    for (int64_t t = 0; t < n; ++t) sum += x[t];
    const double mean = sum / static_cast<double>(n);
    for (int64_t t = 0; t < n; ++t) {
        const double d = x[t] - mean;
        sq += d * d;
    }
    return {mean, sq / static_cast<double>(n)};
}

void instanceNorm(float* x, int64_t C, int64_t T, const float* gamma, const float* beta, float eps) {
    for (int64_t c = 0; c < C; ++c) {
        float* row = x + c * T;
        const auto [mean, var] = meanAndVariance(row, T);
        // Normalising and gamma/beta fold into one multiply and one add per value. With mean 2,
        // variance 4, negligible eps, gamma 3 and beta 1, scale is 1.5 and shift is -2, so 4 maps
        // to 4, as (4 - 2) / 2 * 3 + 1 does.
        const float scale = static_cast<float>(gamma[c] / std::sqrt(var + eps));
        const float shift = static_cast<float>(beta[c] - mean * scale);
        for (int64_t t = 0; t < T; ++t) row[t] = row[t] * scale + shift;
    }
}

void weightedStats(const float* x, int64_t D, int64_t T, const float* w, float* out) {
    weightedStats(x, D, T, &w, 1, out, 2 * D, 0, D);
}

void weightedStats(const float* x, int64_t D, int64_t T, const float* const* w, int64_t P, float* out, int64_t ldOut, int64_t d0,
                   int64_t d1) {
    std::vector<double> sumW(static_cast<size_t>(P)), denom(static_cast<size_t>(P));
    for (int64_t i = 0; i < P; ++i) {
        double v1 = 0.0, v2 = 0.0;
        for (int64_t t = 0; t < T; ++t) {
            v1 += w[i][t];
            v2 += static_cast<double>(w[i][t]) * w[i][t];
        }
        // Four weights of 1 give a sum of 4 and a denominator of 4 - 4 / 4 = 3, the usual n - 1.
        // The small terms keep both divisors nonzero when all weights are zero; mean and deviation
        // are then 0.
        sumW[i] = v1 + 1e-8;
        denom[i] = sumW[i] - v2 / sumW[i] + 1e-8;
    }
    // The weights as [T][P], so the sums of all P go down the vector lanes together, each in the
    // one-row form's order.
    std::vector<double> wT(static_cast<size_t>(T * P)), sum(static_cast<size_t>(P)), mean(static_cast<size_t>(P));
    // For P = 2 the order is w[0][0], w[1][0], w[0][1], w[1][1], and so on.
    for (int64_t i = 0; i < P; ++i)
        for (int64_t t = 0; t < T; ++t) wT[static_cast<size_t>(t * P + i)] = w[i][t];
    for (int64_t d = d0; d < d1; ++d) {
        const float* row = x + d * T;
        double* __restrict s = sum.data();
        double* __restrict m = mean.data();
        std::fill(s, s + P, 0.0);
        for (int64_t t = 0; t < T; ++t) {
            const double v = row[t];
            const double* __restrict wt = wT.data() + t * P;
            for (int64_t i = 0; i < P; ++i) s[i] += v * wt[i];
        }
        for (int64_t i = 0; i < P; ++i) m[i] = s[i] / sumW[i];
        // The means are complete by now, so the same sums are cleared and reused for the weighted
        // squared deviations.
        std::fill(s, s + P, 0.0);
        for (int64_t t = 0; t < T; ++t) {
            const double v = row[t];
            const double* __restrict wt = wT.data() + t * P;
            for (int64_t i = 0; i < P; ++i) {
                const double dv = v - m[i];
                s[i] += dv * dv * wt[i];
            }
        }
        for (int64_t i = 0; i < P; ++i) {
            // Only columns d and D + d are written, so calls over disjoint row ranges can fill one
            // out. With D = 4, ldOut = 8, i = 1 and d = 2 they are out[10] and out[14].
            out[i * ldOut + d] = static_cast<float>(m[i]);
            // The clamp keeps a negative quotient away from the square root.
            out[i * ldOut + D + d] = static_cast<float>(std::sqrt(std::max(0.0, s[i] / denom[i])));
        }
    }
}

}  // namespace platform::runtime::ops
